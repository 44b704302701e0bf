#include "internal/download/download.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/crypto/file.h"
#include "internal/platform/fs.h"

namespace download {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The most a body read whole reserves ahead of its data: the size limit of a manifest, plus one.
constexpr int64_t kMaxReserve = 8388608 + 1;

}  // namespace

base::Error StatusError(const http::Response& resp, const std::string& url) {
  if (resp.status() == 200) return {};
  return base::Error::New(
      base::Format("GET %s: %s", http::RedactURL(url).c_str(), resp.status_text().c_str()));
}

namespace {

// Streams at most bound bytes of body into file and digest; copied counts what reached the file.
// The body is pushed rather than read, so that a transfer that shares its connection with
// others never makes them wait for this thread to come and read it. The sink runs on the
// client's transfer thread (see download.h): file, digest and copied are this call's alone
// until Stream returns.
base::Error copyBounded(http::Response& body, platform::fs::File& file, crypto::Sha256& digest,
                        int64_t bound, int64_t& copied,
                        const std::function<void(int64_t)>& on_bytes) {
  if (copied >= bound) return {};
  base::Error write_err;
  base::Error err = body.Stream([&](std::span<const char> chunk) -> size_t {
    const size_t take =
        static_cast<size_t>(std::min<int64_t>(bound - copied, static_cast<int64_t>(chunk.size())));
    if (take == 0) return 0;
    if (base::Error e = file.Write(std::string_view(chunk.data(), take))) {
      write_err = std::move(e);
      return 0;
    }
    digest.Update(chunk.data(), take);
    copied += static_cast<int64_t>(take);
    if (on_bytes) on_bytes(static_cast<int64_t>(take));
    return take;
  });
  return write_err ? write_err : err;
}

// Feeds the first have bytes of the open file into digest and leaves the file at that length,
// its offset at the end, ready for the rest.
base::Error rehashPrefix(platform::fs::File& file, crypto::Sha256& digest, int64_t have) {
  base::Result<int64_t> done = crypto::HashFrom(base::Context::Background(), file, have, digest);
  if (!done.ok()) return done.error();
  if (*done < have) {
    return base::Error::New(base::Format("read %s: %lld bytes kept, %lld expected",
                                         file.path().c_str(), static_cast<long long>(*done),
                                         static_cast<long long>(have)));
  }
  return file.Truncate(have);
}

// Copies the body into the open staging file after its first start bytes (already in digest),
// flushes and closes it, and checks what arrived. copied counts the bytes of this body written.
base::Result<Received> receive(http::Response& body, platform::fs::File& file, const Request& req,
                               crypto::Sha256& digest, int64_t start, int64_t& copied) {
  // One byte past the expected size is read at most, which is enough to tell a body that is
  // too long and caps what a misbehaving server can write to disk. A negative size reads nothing.
  const int64_t bound =
      (req.size < std::numeric_limits<int64_t>::max() ? req.size + 1 : req.size) - start;
  base::Error err = copyBounded(body, file, digest, bound, copied, req.on_bytes);
  // Flushed before the caller can move it into place, here or by the caller's own flush of
  // every file it downloaded: a file torn by a power loss after the rename would stand where a
  // good one was.
  if (!err && req.sync) err = file.Sync();
  base::Error close_err = file.Close();
  if (!err) err = close_err;
  if (err) return err;
  Received got;
  got.size = start + copied;
  got.sha256 = crypto::HexLower(digest.Finish());
  if (got.size != req.size) {
    got.mismatch = Received::Mismatch::kSize;
  } else if (got.sha256 != req.sha256) {
    got.mismatch = Received::Mismatch::kDigest;
  }
  return got;
}

// A decimal number of 1 to 18 digits (so that it fits an int64_t), and nothing else.
std::optional<int64_t> decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view header) {
  constexpr std::string_view kUnit = "bytes ";
  if (!header.starts_with(kUnit)) return std::nullopt;
  header.remove_prefix(kUnit.size());
  const size_t dash = header.find('-');
  const size_t slash = header.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  std::optional<int64_t> first = decimal(header.substr(0, dash));
  std::optional<int64_t> last = decimal(header.substr(dash + 1, slash - dash - 1));
  std::string_view total = header.substr(slash + 1);
  std::optional<int64_t> length = total == "*" ? std::optional<int64_t>(-1) : decimal(total);
  if (!first || !last || !length || *last < *first || (*length >= 0 && *last >= *length)) {
    return std::nullopt;
  }
  return ContentRange{*first, *last, *length};
}

std::string ValidatorOf(const http::Response& resp) {
  std::string etag = resp.Header("ETag");
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return resp.Header("Last-Modified");
}

base::Result<std::string> Body(const base::Context& ctx, http::Client& client,
                               const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               int64_t limit) {
  base::Result<http::Response> resp = client.Get(ctx, url, headers);
  if (!resp.ok()) return resp.error();
  if (base::Error err = StatusError(*resp, url)) return err;
  return ReadBody(*resp, url, limit);
}

base::Result<std::string> ReadBody(http::Response& resp, const std::string& url, int64_t limit) {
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
    base::Result<size_t> n = resp.Read(std::span<char>(chunk.data(), want));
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
  // A whole download is a partial one that starts from nothing and keeps nothing it broke off:
  // a transfer that failed after the staging file was made leaves its digest in `fresh`.
  Partial fresh;
  base::Result<Received> got = FetchPartial(ctx, client, req, fresh);
  if (!got.ok() && fresh.digest) (void)platform::fs::Remove(req.path);
  return got;
}

base::Result<Received> FetchPartial(const base::Context& ctx, http::Client& client,
                                    const Request& req, Partial& partial) {
  const bool ask_rest = partial.have > 0 && partial.have < req.size;
  std::vector<std::pair<std::string, std::string>> headers;
  if (ask_rest) {
    headers.emplace_back("Range",
                         base::Format("bytes=%lld-", static_cast<long long>(partial.have)));
    if (!partial.validator.empty()) headers.emplace_back("If-Range", partial.validator);
  }
  // The rest of the file is asked for in the stored bytes: a server that may compress answers a
  // range of its compressed body, or the whole body, and neither continues the file.
  base::Result<http::Response> resp = client.Get(
      ctx, req.url, headers, ask_rest ? http::Encoding::kIdentity : http::Encoding::kGzip);
  if (!resp.ok()) return resp.error();

  bool resumed = false;
  if (ask_rest && resp->status() == 206) {
    // Only the very bytes asked for continue the file; a range of an encoded body would not.
    std::optional<ContentRange> range = ParseContentRange(resp->Header("Content-Range"));
    if (!range || range->first != partial.have || !resp->Header("Content-Encoding").empty()) {
      (void)platform::fs::Remove(req.path);
      partial = Partial{};
      return StatusError(*resp, req.url);
    }
    resumed = true;
  } else if (resp->status() != 200) {
    return StatusError(*resp, req.url);
  }

  base::Result<platform::fs::File> file = resumed ? platform::fs::File::OpenReadWrite(req.path)
                                                  : platform::fs::File::Create(req.path, req.mode);
  if (!file.ok()) {
    if (resumed) partial = Partial{};
    return file.error();
  }
  const int64_t start = resumed ? partial.have : 0;
  std::shared_ptr<crypto::Sha256> digest = resumed ? partial.digest : nullptr;
  if (resumed && digest) {
    // The bytes this process wrote itself, and anything after them that a failed write left.
    base::Error err = file->Truncate(start);
    if (!err) err = file->Seek(start);
    if (err) return err;
  } else if (resumed) {
    digest = std::make_shared<crypto::Sha256>();
    if (base::Error err = rehashPrefix(*file, *digest, start)) {
      (void)file->Close();
      (void)platform::fs::Remove(req.path);
      partial = Partial{};
      return err;
    }
  } else {
    digest = std::make_shared<crypto::Sha256>();
    partial = Partial{0, ValidatorOf(*resp), nullptr};
  }

  int64_t copied = 0;
  base::Result<Received> got = receive(*resp, *file, req, *digest, start, copied);
  partial.have = start + copied;
  // A failed transfer leaves the digest at exactly the bytes written; a finished one used it up.
  partial.digest = got.ok() ? nullptr : digest;
  if (!got.ok()) return got.error();
  got->resumed = resumed;
  if (!got->ok()) {
    (void)platform::fs::Remove(req.path);
    partial = Partial{};
  }
  return got;
}

base::Error CheckFreeSpace(const std::string& folder, int64_t need, int64_t reclaim) {
  if (need <= 0) return {};
  base::Result<int64_t> free = platform::fs::FreeSpace(folder);
  if (!free.ok()) return {};
  const int64_t wanted = std::min(need, std::numeric_limits<int64_t>::max() - kSpaceMargin) +
                         kSpaceMargin - std::clamp<int64_t>(reclaim, 0, need);
  if (wanted <= *free) return {};
  // The need is rounded up and the free space down, so the two never read as equal.
  return base::Error::New(base::Format("yetersiz disk alani: %s gerekli, %s bos",
                                       base::FormatSize(wanted, base::Rounding::kUp).c_str(),
                                       base::FormatSize(*free, base::Rounding::kDown).c_str()));
}

}  // namespace download
