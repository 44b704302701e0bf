// Retrieval and authentication of the signed manifest: what a launcher accepts.

#include <algorithm>
#include <thread>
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

// The two documents, each under its size limit; the signature only once the manifest is in hand.
base::Result<std::pair<std::string, std::string>> fetchPair(const base::Context& ctx,
                                                            http::Client& client,
                                                            const std::string& url) {
  const std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-cache"}};
  base::Result<std::string> document = download::Body(ctx, client, url, headers, kManifestLimit);
  if (!document.ok()) return document.error().Wrap("manifest");
  base::Result<std::string> signature =
      download::Body(ctx, client, url + ".sig", headers, kSignatureLimit);
  if (!signature.ok()) return signature.error().Wrap("manifest signature");
  return std::make_pair(std::move(*document), std::move(*signature));
}

// Waits for pause, or less when ctx ends first.
void pauseFor(const base::Context& ctx, std::chrono::milliseconds pause) {
  constexpr std::chrono::milliseconds kStep{20};
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, until - now));
  }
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
                           std::span<const uint8_t> public_key,
                           std::chrono::milliseconds refetch_pause) {
  base::Result<std::pair<std::string, std::string>> pair = fetchPair(ctx, client, url);
  if (!pair.ok()) return pair.error();
  base::Error mismatch = Verify(public_key, pair->first, pair->second);
  // A key of the wrong length fails every pair alike; only a signature can be caught mid-upload.
  if (mismatch && public_key.size() == 32) {
    pauseFor(ctx, refetch_pause);
    pair = fetchPair(ctx, client, url);
    if (!pair.ok()) return pair.error();
    mismatch = Verify(public_key, pair->first, pair->second);
  }
  if (mismatch) return untrusted(mismatch);
  base::Result<Manifest> m = Parse(pair->first);
  if (!m.ok()) return untrusted(m.error());
  return Signed{std::move(*m), std::move(pair->first)};
}

}  // namespace manifest
