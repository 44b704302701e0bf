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

base::Result<Received> Fetch(const base::Context& ctx, http::Client& client, const Request& req) {
  base::Result<http::Response> resp = client.Get(ctx, req.url);
  if (!resp.ok()) return resp.error();
  // The status comes first: a failed request never creates a staging file.
  if (resp->status() != 200) {
    return base::Error::New(base::Format("GET %s: %s", http::RedactURL(req.url).c_str(),
                                         resp->status_text().c_str()));
  }
  base::Result<platform::fs::File> file = platform::fs::File::Create(req.path, req.mode);
  if (!file.ok()) return file.error();
  base::Result<Received> got = receive(*resp, *file, req);
  if (!got.ok() || !got->ok()) (void)platform::fs::Remove(req.path);
  return got;
}

}  // namespace download
