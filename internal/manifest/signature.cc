// The signature check over the exact bytes of a manifest (Verify: by the one key, or by the
// online keys of the key document), and the reading of the public key text a launcher is built
// with (ParsePublicKey).

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/trust/trust.h"

namespace manifest {

const base::Error ErrUntrustedManifest = base::Error::New("untrusted manifest");

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

base::Error Verify(std::span<const uint8_t> public_key, std::string_view document,
                   std::string_view signature_document) {
  if (public_key.size() != 32) return base::Error::New("no valid public key embedded");
  base::Result<crypto::Bytes> sig = crypto::Base64Decode(base::TrimSpace(signature_document));
  if (!sig.ok()) return base::Error::Wrap("signature is not base64", sig.error());
  if (!crypto::Ed25519Verify(public_key, bytesOf(document), *sig)) {
    return base::Error::New("manifest signature is invalid");
  }
  return {};
}

base::Error Verify(const Signers& signers, std::string_view document,
                   std::string_view signature_document) {
  if (signers.online.empty()) return Verify(signers.key, document, signature_document);
  return trust::SignedByOneOf(signers.online, document, signature_document,
                              "an online key of the key document");
}

base::Result<std::vector<uint8_t>> ParsePublicKey(std::string_view text) {
  base::Result<crypto::Bytes> key = crypto::HexDecode(base::TrimSpace(text));
  if (!key.ok() || key->size() != 32) {
    return base::Error::New("public key must be 64 hex characters");
  }
  return std::move(key).value();
}

}  // namespace manifest
