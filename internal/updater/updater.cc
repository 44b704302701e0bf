// The Updater record's client and log hook, the bounded GET and the retrieval of the signed
// manifest.

#include "internal/updater/updater.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "internal/base/strings.h"

namespace updater {

const base::Error ErrUntrustedManifest = base::Error::New("untrusted manifest");
const base::Error ErrSHA256Mismatch = base::Error::New("sha256 mismatch");

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// A trust failure: the cause is kept as text only, so callers can identify the untrusted
// manifest but never the decoding or signature error behind it.
base::Error untrusted(const base::Error& cause) {
  return base::Error::WrapText(ErrUntrustedManifest.message() + ": " + cause.message(),
                               ErrUntrustedManifest);
}

}  // namespace

http::Client& Updater::http() const {
  if (HTTPClient) return *HTTPClient;
  if (!own_client_) {
    own_client_ = std::make_shared<http::Client>(http::UpdaterSettings());
  }
  return *own_client_;
}

void Updater::logf(const char* format, ...) const {
  if (!Logf) return;
  va_list args;
  va_start(args, format);
  std::string line = base::VFormat(format, args);
  va_end(args);
  Logf(line);
}

base::Result<std::string> Updater::get(const base::Context& ctx, const std::string& url,
                                       int64_t limit) const {
  auto resp = http().Get(ctx, url, {{"Cache-Control", "no-cache"}});
  if (!resp.ok()) return resp.error();
  if (resp->status() != 200) {
    return base::Error::New(base::Format("GET %s: %s", http::RedactURL(url).c_str(),
                                         resp->status_text().c_str()));
  }
  // Read at most limit + 1 bytes: one byte past the limit is enough to tell that the body is
  // too large, and a server that never stops sending costs no more than that. The bound (up to
  // the manifest's) is reserved at once, which takes address space but no memory until data is
  // written there, so the body is neither moved as it grows nor zero-filled ahead of the data;
  // each read goes into a fixed chunk that is appended to it.
  const int64_t bound = limit < 0 ? 0 : limit + 1;
  std::string body;
  body.reserve(static_cast<size_t>(std::min<int64_t>(bound, kManifestLimit + 1)));
  std::vector<char> chunk(kReadChunk);
  while (static_cast<int64_t>(body.size()) < bound) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(bound - static_cast<int64_t>(body.size()), kReadChunk));
    auto n = resp->Read(std::span<char>(chunk.data(), want));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  if (static_cast<int64_t>(body.size()) > limit) {
    return base::Error::New(
        base::Format("GET %s: response too large", http::RedactURL(url).c_str()));
  }
  return body;
}

base::Result<Fetched> Updater::FetchManifest(const base::Context& ctx) const {
  auto document = get(ctx, ManifestURL, kManifestLimit);
  if (!document.ok()) return document.error().Wrap("manifest");
  // The signature is asked for only once the manifest is in hand.
  auto signature = get(ctx, ManifestURL + ".sig", kSignatureLimit);
  if (!signature.ok()) return signature.error().Wrap("manifest signature");

  // Nothing of the document is decoded before its signature has been checked.
  if (auto err = manifest::Verify(PublicKey, *document, *signature)) return untrusted(err);
  auto parsed = manifest::Parse(*document);
  if (!parsed.ok()) return untrusted(parsed.error());
  return Fetched{std::move(*parsed), std::move(*document)};
}

}  // namespace updater
