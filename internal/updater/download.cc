// A source of the fill: the verified download of a whole file, with retries. One attempt
// continues whatever an earlier attempt (or an earlier run) left in the staging file; the loop
// around it tries again after transport and status failures, counting only failures in a row
// that did not bring the file meaningfully further, and gives up at once on a full disk and on
// wrong content, unless that content was pieced together from more than one response: then one
// fresh, whole attempt decides.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/download/download.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

constexpr int64_t kDefaultAttempts = 3;
constexpr std::chrono::milliseconds kFirstPause{500};
constexpr std::chrono::milliseconds kLongestPause{30000};
// An attempt that failed counts as progress, and is tried again without using up an attempt,
// only when it brought at least this much (or the rest of the file). Any new byte would not do:
// a server or middlebox that answers every request with one byte and closes would never use up
// the attempts, and the run would spend its whole deadline on a file at a byte per attempt.
// 64 KiB is far more than such a trickle brings and far less than what a real line carries
// between two drops (a line that drops every 512 KiB still moves a file of any size along), and
// it bounds the number of attempts for a file to its size / 64 KiB.
constexpr int64_t kMeaningfulProgress = 64 * 1024;

// The pause after the n-th failure in a row: 500 ms, 1 s, 2 s, ... at most 30 s.
std::chrono::milliseconds pauseAfter(int64_t n) {
  std::chrono::milliseconds pause = kFirstPause;
  for (int64_t i = 1; i < n && pause < kLongestPause; ++i) pause *= 2;
  return std::min(pause, kLongestPause);
}

}  // namespace

base::Error downloadOnce(const Updater& u, const base::Context& ctx, const std::string& url,
                         const std::string& part, int64_t size, const std::string& sha256,
                         download::Partial& partial, bool* resumed, int64_t* written) {
  if (auto err = fs::MkdirAll(fs::Dir(part), 0755)) return err;
  int64_t arrived = 0;
  std::function<void(int64_t)> on_bytes;
  if (u.Progress) {
    on_bytes = [watch = u.Progress.get(), &arrived](int64_t n) {
      arrived += n;
      watch->Bytes(n);
    };
  }
  base::Result<download::Received> got = download::FetchPartial(ctx, u.http(),
                                                                {.url = url,
                                                                 .path = part,
                                                                 .mode = 0644,
                                                                 .size = size,
                                                                 .sha256 = sha256,
                                                                 .on_bytes = std::move(on_bytes),
                                                                 .sync = false},
                                                                partial);
  if (written != nullptr) *written = arrived;
  if (!got.ok()) return got.error();
  if (resumed != nullptr) *resumed = got->resumed;
  switch (got->mismatch) {
    case download::Received::Mismatch::kNone: return {};
    case download::Received::Mismatch::kSize:
      return base::Error::WrapText(
          base::Format("%s: size %lld, want %lld", ErrSHA256Mismatch.message().c_str(),
                       static_cast<long long>(got->size), static_cast<long long>(size)),
          ErrSHA256Mismatch);
    case download::Received::Mismatch::kDigest: break;
  }
  return base::Error::WrapText(
      base::Format("%s: got %s", ErrSHA256Mismatch.message().c_str(), got->sha256.c_str()),
      ErrSHA256Mismatch);
}

base::Error download(const Updater& u, const base::Context& ctx, const std::string& url,
                     const std::string& part, int64_t size, const std::string& sha256,
                     int64_t kept) {
  const int64_t attempts = u.Retries > 0 ? u.Retries : kDefaultAttempts;
  download::Partial partial{.have = kept, .validator = {}, .digest = nullptr};
  bool whole_retry_done = false;
  int64_t failures = 0;  // in a row, without meaningful progress
  base::Error err;
  for (;;) {
    const int64_t had = partial.have;
    int64_t written = 0;
    bool resumed = false;
    err = downloadOnce(u, ctx, url, part, size, sha256, partial, &resumed, &written);
    // Bytes that an attempt dropped (it started the file over, or the content was wrong) no
    // longer count as done.
    if (u.Progress && partial.have != had + written)
      u.Progress->Bytes(partial.have - had - written);
    if (!err) return {};
    if (err.Is(ErrSHA256Mismatch)) {
      // A file pieced together from two responses may have mixed two versions of it; only a
      // whole download tells a real mismatch. Content that arrived whole and wrong would only
      // arrive again.
      if (resumed && !whole_retry_done && !ctx.Done()) {
        whole_retry_done = true;
        continue;
      }
      return err;
    }
    // A full disk stays full for the next attempt; what to keep is the caller's to decide.
    if (ctx.Done() || err.Is(fs::ErrNoSpace)) break;
    // What the attempt added to the file; an attempt that started the file over counts only
    // what it brought beyond what was there before.
    const int64_t wanted = std::clamp<int64_t>(size - had, 1, kMeaningfulProgress);
    if (partial.have - had >= wanted) {
      // Progress starts a fresh run of attempts, and says so in a line of its own: the counter
      // of the retry line never shows the same number twice in a row.
      failures = 0;
      u.logf("kaldigi yerden devam ediliyor: %s", err.message());
      base::Sleep(ctx, kFirstPause);
      continue;
    }
    if (++failures >= attempts) break;
    u.logf("tekrar deneniyor (%lld/%lld): %s", static_cast<long long>(failures),
           static_cast<long long>(attempts), err.message());
    // When ctx ends meanwhile, the wait ends with it and the next attempt fails at once, which
    // ends the loop: a download that is stopped does not sit out its pause.
    base::Sleep(ctx, pauseAfter(failures));
  }
  // What arrived stays for the next attempt, in a later run; an empty file is worth nothing.
  if (partial.have == 0) (void)fs::Remove(part);
  return err;
}

}  // namespace updater
