#include "internal/download/download.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"

namespace download {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// The most a body read whole reserves ahead of its data: the size limit of a manifest, plus one.
constexpr int64_t kMaxReserve = 8388608 + 1;

// The status line of a response that is not 200 OK, as an error; empty for 200.
base::Error statusError(const http::Response& resp, const std::string& url) {
  if (resp.status() == 200) return {};
  return base::Error::New(
      base::Format("GET %s: %s", http::RedactURL(url).c_str(), resp.status_text().c_str()));
}

// Streams at most bound bytes of body into file and digest; copied counts what reached the file.
base::Error copyBounded(http::Response& body, platform::fs::File& file, crypto::Sha256& digest,
                        int64_t bound, int64_t& copied) {
  std::vector<char> buf(kCopyBuffer);
  while (copied < bound) {
    size_t want = static_cast<size_t>(std::min<int64_t>(bound - copied, kCopyBuffer));
    base::Result<size_t> n = body.Read(std::span<char>(buf.data(), want));
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (base::Error err = file.Write(std::string_view(buf.data(), *n))) return err;
    digest.Update(buf.data(), *n);
    copied += static_cast<int64_t>(*n);
  }
  return {};
}

// Copies the body into the open staging file, flushes and closes it, and checks what arrived.
base::Result<Received> receive(http::Response& body, platform::fs::File& file, const Request& req) {
  // One byte past the expected size is read at most, which is enough to tell a body that is
  // too long and caps what a misbehaving server can write to disk. A negative size reads nothing.
  const int64_t bound = req.size < std::numeric_limits<int64_t>::max() ? req.size + 1 : req.size;
  crypto::Sha256 digest;
  Received got;
  base::Error err = copyBounded(body, file, digest, bound, got.size);
  // Flushed before the caller can move it into place: a file torn by a power loss after the
  // rename would stand where a good one was.
  if (!err) err = file.Sync();
  base::Error close_err = file.Close();
  if (!err) err = close_err;
  if (err) return err;
  got.sha256 = crypto::HexLower(digest.Finish());
  if (got.size != req.size) {
    got.mismatch = Received::Mismatch::kSize;
  } else if (got.sha256 != req.sha256) {
    got.mismatch = Received::Mismatch::kDigest;
  }
  return got;
}

}  // namespace

base::Result<std::string> Body(const base::Context& ctx, http::Client& client,
                               const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               int64_t limit) {
  base::Result<http::Response> resp = client.Get(ctx, url, headers);
  if (!resp.ok()) return resp.error();
  if (base::Error err = statusError(*resp, url)) return err;
  // Read at most limit + 1 bytes: one byte past the limit is enough to tell that the body is
  // too large, and a server that never stops sending costs no more than that. The bound (up to
  // the manifest's) is reserved at once, which takes address space but no memory until data is
  // written there, so the body is neither moved as it grows nor zero-filled ahead of the data;
  // each read goes into a fixed chunk that is appended to it.
  const int64_t bound = limit < 0 ? 0 : limit + 1;
  std::string body;
  body.reserve(static_cast<size_t>(std::min<int64_t>(bound, kMaxReserve)));
  std::vector<char> chunk(kReadChunk);
  while (static_cast<int64_t>(body.size()) < bound) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(bound - static_cast<int64_t>(body.size()), kReadChunk));
    base::Result<size_t> n = resp->Read(std::span<char>(chunk.data(), want));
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

base::Result<Received> Fetch(const base::Context& ctx, http::Client& client, const Request& req) {
  base::Result<http::Response> resp = client.Get(ctx, req.url);
  if (!resp.ok()) return resp.error();
  // The status comes first: a failed request never creates a staging file.
  if (base::Error err = statusError(*resp, req.url)) return err;
  base::Result<platform::fs::File> file = platform::fs::File::Create(req.path, req.mode);
  if (!file.ok()) return file.error();
  base::Result<Received> got = receive(*resp, *file, req);
  if (!got.ok() || !got->ok()) (void)platform::fs::Remove(req.path);
  return got;
}

}  // namespace download
