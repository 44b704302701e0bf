#include "internal/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "internal/base/strings.h"

namespace crypto {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// The one place where OpenSSL's error queue becomes an Error: "<what>: <library text>". The
// queue is emptied so that a later, unrelated call does not report a stale entry.
base::Error opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error::New(base::Format("%s: failed", what));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return base::Error::New(base::Format("%s: %s", what, text));
}

// OpenSSL takes a pointer for every buffer; an empty span may carry none.
const uint8_t* dataOrEmpty(std::span<const uint8_t> s) {
  static const uint8_t kNothing = 0;
  return s.data() != nullptr ? s.data() : &kNothing;
}

void mustSucceed(int rc) {
  // Only allocation can make these calls fail; treat it like a failed operator new.
  if (rc != 1) std::abort();
}

}  // namespace

struct Sha256::Impl {
  MdCtxPtr ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!impl_->ctx) std::abort();
  mustSucceed(EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t size) {
  if (size == 0) return;
  mustSucceed(EVP_DigestUpdate(impl_->ctx.get(), data, size));
}

Digest Sha256::Finish() {
  Digest out{};
  unsigned int n = 0;
  mustSucceed(EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &n));
  // Start over, so that a further use hashes new input instead of failing.
  mustSucceed(EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr));
  return out;
}

Digest Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.Finish();
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a code point: "U+0067 'g'", with the character shown only when it is printable
// (the space included; other white space, controls, U+00A0 and U+00AD are not).
base::Error invalidHexByte(unsigned char c) {
  std::string text = base::Format("encoding/hex: invalid byte: U+%04X", c);
  bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
  if (printable) {
    text += " '";
    base::AppendRune(text, c);
    text += "'";
  }
  return base::Error::New(std::move(text));
}

}  // namespace

base::Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    unsigned char p = static_cast<unsigned char>(text[j - 1]);
    unsigned char q = static_cast<unsigned char>(text[j]);
    int a = hexValue(p);
    int b = hexValue(q);
    if (a < 0) return invalidHexByte(p);
    if (b < 0) return invalidHexByte(q);
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (text.size() % 2 == 1) {
    // A bad last character is the earlier fault, so it is reported before the odd length.
    unsigned char last = static_cast<unsigned char>(text[j - 1]);
    if (hexValue(last) < 0) return invalidHexByte(last);
    return base::Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Error corruptBase64(size_t offset) {
  return base::Error::New(base::Format("illegal base64 data at input byte %zu", offset));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// Decodes one group of four characters at a time, skipping line breaks. The offsets in the
// errors are the ones the widely used Go decoder reports, so a message names the same byte
// whichever tool produced it; the offset of a group cut short is counted back from the end by
// the number of characters the group had, line breaks not subtracted.
base::Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  const size_t n = text.size();
  while (si < n) {
    uint32_t group[4] = {0, 0, 0, 0};
    size_t len = 4;  // characters of the group that carry data
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return out;
        return corruptBase64(si - static_cast<size_t>(j));
      }
      char in = text[si++];
      int v = base64Value(static_cast<unsigned char>(in));
      if (v >= 0) {
        group[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (isLineBreak(in)) {
        --j;  // the loop's increment brings j back to the same slot
        continue;
      }
      if (in != '=') return corruptBase64(si - 1);
      // Padding: the group ends here and nothing but line breaks may follow it.
      if (j < 2) return corruptBase64(si - 1);
      if (j == 2) {
        while (si < n && isLineBreak(text[si])) ++si;
        if (si == n) return corruptBase64(n);
        if (text[si] != '=') return corruptBase64(si - 1);
        ++si;
      }
      while (si < n && isLineBreak(text[si])) ++si;
      if (si < n) return corruptBase64(si);
      len = static_cast<size_t>(j);
      end = true;
      break;
    }
    uint32_t v = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (len >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (len == 4) out.push_back(static_cast<uint8_t>(v));
    if (end) break;
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// OpenSSL's Ed25519 is the pure scheme with the cofactorless equation; it rejects an S that
// is not below the group order and a key that does not decode to a point.
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> sig) {
  if (public_key.size() != kKeySize || sig.size() != kSignatureSize) return false;
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), dataOrEmpty(message), message.size()) ==
          1;
  // A rejected signature leaves entries on the thread's error queue; they are not news.
  ERR_clear_error();
  return ok;
}

namespace {

base::Result<Ed25519KeyPair> keyPairOf(EVP_PKEY* key) {
  Ed25519KeyPair pair{};
  size_t seed_len = pair.seed.size();
  size_t pub_len = pair.public_key.size();
  if (EVP_PKEY_get_raw_private_key(key, pair.seed.data(), &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key, pair.public_key.data(), &pub_len) != 1) {
    return opensslError("ed25519 key");
  }
  if (seed_len != kKeySize || pub_len != kKeySize) {
    return base::Error::New("ed25519 key: unexpected key length");
  }
  return pair;
}

base::Result<PkeyPtr> privateKeyFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kKeySize) {
    return base::Error::New(base::Format("ed25519: bad seed length: %zu", seed.size()));
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return opensslError("ed25519 key");
  return key;
}

}  // namespace

base::Result<Ed25519KeyPair> Ed25519Generate() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return opensslError("ed25519 keygen");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return opensslError("ed25519 keygen");
  PkeyPtr key(raw);
  return keyPairOf(key.get());
}

base::Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const uint8_t> seed) {
  auto key = privateKeyFromSeed(seed);
  if (!key.ok()) return key.error();
  return keyPairOf(key->get());
}

base::Result<std::array<uint8_t, 64>> Ed25519Sign(std::span<const uint8_t> seed,
                                                  std::span<const uint8_t> message) {
  auto key = privateKeyFromSeed(seed);
  if (!key.ok()) return key.error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return opensslError("ed25519 sign");
  }
  std::array<uint8_t, 64> sig{};
  size_t sig_len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &sig_len, dataOrEmpty(message), message.size()) != 1) {
    return opensslError("ed25519 sign");
  }
  if (sig_len != sig.size()) return base::Error::New("ed25519 sign: unexpected signature length");
  return sig;
}

}  // namespace crypto
