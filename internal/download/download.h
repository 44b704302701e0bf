// Downloads: a whole body read into memory under a size limit, and verified downloads: one GET
// streamed into a staging file and a SHA-256 digest at once, bounded by the expected size, flushed
// to stable storage, then checked against the expected size and digest. The file updater and the
// launcher self-update both download this way; each keeps its own client settings, file mode,
// retries and messages.
//
// Touches only the staging file it is given; the target itself is the caller's to replace.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"

namespace download {

// GETs url with client and the extra headers, and returns the body of a 200 response. A
// status other than 200 is the error "GET <url>: <status text>"; a body of more than limit
// bytes is "GET <url>: response too large" (the URL without its password), and at most one
// byte past the limit is read. Transport errors are returned as they are.
base::Result<std::string> Body(const base::Context& ctx, http::Client& client,
                               const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               int64_t limit);

struct Request {
  std::string url;       // requested as it is
  std::string path;      // the staging file: created or truncated; its folder must exist
  uint32_t mode = 0644;  // permission bits of a new staging file, less the umask
  int64_t size = 0;      // the expected size; at most one byte more of the body is read
  std::string sha256;    // the expected digest, compared exactly with 64 lower-case hex digits
};

// What arrived when the transfer itself worked.
struct Received {
  enum class Mismatch { kNone, kSize, kDigest };
  Mismatch mismatch = Mismatch::kNone;  // the size is checked before the digest
  int64_t size = 0;                     // bytes written to the staging file
  std::string sha256;                   // their digest, lower-case hex
  bool ok() const { return mismatch == Mismatch::kNone; }
};

// GETs req.url with client into req.path. A status other than 200 is the error
// "GET <url>: <status text>" (the URL without its password) and creates no file. Transport,
// file and flush errors are returned as they are. Once created, the staging file is removed again
// on every failure and on a mismatch; only a download that matches stays at req.path, flushed
// and closed.
base::Result<Received> Fetch(const base::Context& ctx, http::Client& client, const Request& req);

}  // namespace download
