// Verified downloads of installed files: one attempt is one verified download, and the retry
// loop around it gives up at once on wrong content.

#include <chrono>
#include <thread>

#include "internal/base/strings.h"
#include "internal/download/download.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"

namespace updater {

namespace fs = platform::fs;

namespace {

constexpr int64_t kDefaultAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{500};

}  // namespace

base::Error Updater::downloadOnce(const base::Context& ctx, const std::string& url,
                                  const std::string& part, int64_t size,
                                  const std::string& sha256) const {
  if (auto err = fs::MkdirAll(fs::Dir(part), 0755)) return err;
  base::Result<download::Received> got = download::Fetch(
      ctx, http(), {.url = url, .path = part, .mode = 0644, .size = size, .sha256 = sha256});
  if (!got.ok()) return got.error();
  switch (got->mismatch) {
    case download::Received::Mismatch::kNone:
      return {};
    case download::Received::Mismatch::kSize:
      return base::Error::WrapText(
          base::Format("%s: size %lld, want %lld", ErrSHA256Mismatch.message().c_str(),
                       static_cast<long long>(got->size), static_cast<long long>(size)),
          ErrSHA256Mismatch);
    case download::Received::Mismatch::kDigest:
      break;
  }
  return base::Error::WrapText(
      base::Format("%s: got %s", ErrSHA256Mismatch.message().c_str(), got->sha256.c_str()),
      ErrSHA256Mismatch);
}

base::Error Updater::download(const base::Context& ctx, const std::string& url,
                              const std::string& part, int64_t size,
                              const std::string& sha256) const {
  const int64_t attempts = Retries > 0 ? Retries : kDefaultAttempts;
  base::Error err;
  for (int64_t n = 1; n <= attempts; ++n) {
    err = downloadOnce(ctx, url, part, size, sha256);
    if (!err) return {};
    // A transfer that ended normally with the wrong content would only bring it again.
    if (err.Is(ErrSHA256Mismatch)) break;
    if (ctx.Done()) break;
    if (n < attempts) {
      logf("tekrar deneniyor (%lld/%lld): %s", static_cast<long long>(n),
           static_cast<long long>(attempts), err.message());
      // A plain wait: when ctx ends meanwhile, the next attempt fails at once and ends the loop.
      std::this_thread::sleep_for(kRetryStep * n);
    }
  }
  (void)fs::Remove(part);
  return err;
}

}  // namespace updater
