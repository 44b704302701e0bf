// Base64 and hexadecimal decoding, the public key text and the signature check on any bytes.
// Properties: what decodes encodes to a text that decodes to the same bytes (hexadecimal: to
// the input in lower case); an accepted key text is 32 bytes; a signature made with a key from
// the input verifies over the signed bytes and over nothing else.
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);

  if (auto bytes = crypto::Base64Decode(input); bytes.ok()) {
    auto back = crypto::Base64Decode(crypto::Base64Encode(*bytes));
    FUZZ_CHECK(back.ok() && *back == *bytes);
  }
  if (auto bytes = crypto::HexDecode(input); bytes.ok()) {
    std::string lower(input);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    FUZZ_CHECK(crypto::HexLower(*bytes) == lower);
  }
  if (auto key = manifest::ParsePublicKey(input); key.ok()) {
    FUZZ_CHECK(key->size() == 32);
  }

  // The first 32 bytes as a key, the rest as the signature document and then as the manifest.
  if (size < 32) return 0;
  const std::span<const uint8_t> key(data, 32);
  const std::string_view rest = input.substr(32);
  (void)manifest::Verify(key, rest, rest);

  auto pair = crypto::Ed25519FromSeed(key);
  FUZZ_CHECK(pair.ok());
  auto sig = crypto::Ed25519Sign(key, std::span(data + 32, size - 32));
  FUZZ_CHECK(sig.ok());
  const std::string document = crypto::Base64Encode(*sig) + "\r\n";
  FUZZ_CHECK(!manifest::Verify(pair->public_key, rest, document));
  FUZZ_CHECK(manifest::Verify(pair->public_key, std::string(rest) + "\n", document));
  return 0;
}
