// Downloads: a whole body read into memory under a size limit, and verified downloads: one GET
// streamed into a staging file and a SHA-256 digest at once, bounded by the expected size, flushed
// to stable storage (unless the caller flushes later), then checked against the expected size
// and digest. The file updater and the
// launcher self-update both download this way; each keeps its own client settings, file mode,
// retries and messages. An attempt may also continue a staging file that an earlier attempt left
// partly written, asking the server only for the rest; the digest still covers the whole file.
// Before a download, CheckFreeSpace tells whether it fits.
//
// Touches only the staging file it is given; the target itself is the caller's to replace.
//
// Threads. Fetch and FetchPartial push the body into the staging file through a sink they hand
// http::Response::Stream. The sink runs where the client moves its transfers: for a client that
// shares its connections (http::Client::NewSibling), on the pool's owner thread, never the
// caller's; for a client alone, on the caller's own thread, inside the call. It runs under no
// lock of the http package, one chunk at a time, and never after the call has returned. It
// touches only the staging file and the digest, which the calling thread leaves alone until
// Stream returns, and Request::on_bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/crypto/crypto.h"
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

// "GET <url>: <status text>" (the URL without its password) for a response whose status is not
// 200; empty for 200.
base::Error StatusError(const http::Response& resp, const std::string& url);

// The body of an open response, read to its end under the same limit and with the same error
// as Body's; the status is the caller's to have checked.
base::Result<std::string> ReadBody(http::Response& resp, const std::string& url, int64_t limit);

// A Content-Range header "bytes <first>-<last>/<length>", its length -1 for "*".
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t length = -1;
};
// The range the header names, when it reads so in full: decimal numbers, last not before first
// and, with a known length, before it.
std::optional<ContentRange> ParseContentRange(std::string_view header);

// What names a response's content for an If-Range: its strong ETag, else its Last-Modified
// (a weak ETag may not be used there); empty when it has neither.
std::string ValidatorOf(const http::Response& resp);

struct Request {
  std::string url;       // requested as it is
  std::string path;      // the staging file: created or truncated; its folder must exist
  uint32_t mode = 0644;  // permission bits of a new staging file, less the umask
  int64_t size = 0;      // the expected size; at most one byte more of the body is read
  std::string sha256;    // the expected digest, compared exactly with 64 lower-case hex digits
  // Told the byte count of every chunk of body as it reaches the staging file; may be empty.
  // Called from the sink, so on its thread (see the top of this file): it must be short, since
  // every transfer of a shared pool waits while it runs; it must call nothing of the http client
  // or the response it serves (no Read, Stream, Get or close, no other request) and must never
  // wait for another download to move on, which may need that same thread.
  std::function<void(int64_t)> on_bytes;
  // Whether the staging file is flushed to stable storage before it is closed. A caller that
  // downloads many files may leave it out and flush them all at once (platform::fs::SyncFiles)
  // before it moves any of them into place.
  bool sync = true;
};

// How far earlier attempts got with one staging file.
struct Partial {
  int64_t have = 0;       // bytes of the body already in the staging file
  std::string validator;  // the strong ETag, else the Last-Modified, of the response they came
                          // from; empty when unknown (a file kept from an earlier run)
  // The digest of those bytes as they were written, so that continuing does not read them back;
  // empty for a file this process did not write, whose bytes are read and hashed again.
  std::shared_ptr<crypto::Sha256> digest;
};

// What arrived when the transfer itself worked.
struct Received {
  enum class Mismatch { kNone, kSize, kDigest };
  Mismatch mismatch = Mismatch::kNone;  // the size is checked before the digest
  int64_t size = 0;                     // bytes in the staging file
  std::string sha256;                   // their digest, lower-case hex
  bool resumed = false;                 // the file was continued from an earlier attempt's bytes
  bool ok() const { return mismatch == Mismatch::kNone; }
};

// GETs req.url with client into req.path. A status other than 200 is the error
// "GET <url>: <status text>" (the URL without its password) and creates no file. Transport,
// file and flush errors are returned as they are. Once created, the staging file is removed again
// on every failure and on a mismatch; only a download that matches stays at req.path, flushed
// (when req.sync) and closed.
base::Result<Received> Fetch(const base::Context& ctx, http::Client& client, const Request& req);

// One attempt that continues from partial where it can. With 0 < partial.have < req.size the
// request carries "Range: bytes=<have>-", "Accept-Encoding: identity" and, when partial has a
// validator, "If-Range" with it.
// A 206 whose Content-Range starts at have (and whose body is not re-encoded) continues the
// staging file, its kept bytes hashed again unless partial carries their digest; a 200 starts
// the file over. Any other status,
// a 206 that starts elsewhere included, is "GET <url>: <status text>"; the staging file is left
// as it was, except that after a 206 that does not fit it is dropped so that the next attempt
// asks for the whole file. When the transfer fails, the staging file keeps what arrived and
// partial says how much. On a mismatch the staging file is removed and partial emptied; on a
// match partial.have is the whole size.
base::Result<Received> FetchPartial(const base::Context& ctx, http::Client& client,
                                    const Request& req, Partial& partial);

// Room CheckFreeSpace leaves beside a download, for the state file, folders and whatever else
// writes meanwhile.
inline constexpr int64_t kSpaceMargin = 16 * 1024 * 1024;

// Whether need more bytes, plus kSpaceMargin, fit on the file system that holds folder,
// counting reclaim bytes (files about to be removed there) as free. The error, for the player, is
// "yetersiz disk alani: <needed> gerekli, <free> bos" with both amounts in units a player reads.
// When the free space cannot be told, or need is not positive, nothing is checked.
base::Error CheckFreeSpace(const std::string& folder, int64_t need, int64_t reclaim = 0);

}  // namespace download
