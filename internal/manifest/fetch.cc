// Retrieval and authentication of the signed manifest: what a launcher accepts.

#include <utility>

#include "internal/download/download.h"
#include "internal/manifest/manifest.h"

namespace manifest {

namespace {

// A trust failure: the cause is kept as text only, so callers can identify the untrusted
// manifest but never the decoding or signature error behind it.
base::Error untrusted(const base::Error& cause) {
  return base::Error::WrapText(ErrUntrustedManifest.message() + ": " + cause.message(),
                               ErrUntrustedManifest);
}

}  // namespace

base::Result<Manifest> Authenticate(std::span<const uint8_t> public_key, std::string_view document,
                                    std::string_view signature_document) {
  if (base::Error err = Verify(public_key, document, signature_document)) return untrusted(err);
  base::Result<Manifest> parsed = Parse(document);
  if (!parsed.ok()) return untrusted(parsed.error());
  return parsed;
}

base::Result<Signed> Fetch(const base::Context& ctx, http::Client& client, const std::string& url,
                           std::span<const uint8_t> public_key) {
  const std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-cache"}};
  base::Result<std::string> document = download::Body(ctx, client, url, headers, kManifestLimit);
  if (!document.ok()) return document.error().Wrap("manifest");
  // The signature is asked for only once the manifest is in hand.
  base::Result<std::string> signature =
      download::Body(ctx, client, url + ".sig", headers, kSignatureLimit);
  if (!signature.ok()) return signature.error().Wrap("manifest signature");
  base::Result<Manifest> m = Authenticate(public_key, *document, *signature);
  if (!m.ok()) return m.error();
  return Signed{std::move(*m), std::move(*document)};
}

}  // namespace manifest
