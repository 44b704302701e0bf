// The download phase of an update. The files of the plan go in lanes, several at once, whose
// number and clients follow from how far the server is; their log lines are handed on in plan
// order. Each file is one verified download with retries: one attempt continues whatever an
// earlier attempt left in the staging file; the loop around it tries again after transport and
// status failures, counting only failures in a row that did not bring the file meaningfully
// further, and gives up at once on a full disk and on wrong content, unless that content was
// pieced together from more than one response: then one fresh, whole attempt decides.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The downloads under way at once, unless Transfers says otherwise, and how they share the line.
// A request waits a round trip and the server's own time for its first byte; while it waits, the
// line carries other downloads. How long the manifest's requests waited tells the two cases apart:
// - a near server (less than FarWait, 5 ms): 8 at once, each with a connection of its own that
//   speaks HTTP/1.1 (its framing costs less than HTTP/2's), each moved by its own thread, so
//   that the decryption, hashing and writing of the files spread over the cores. Over a 20 ms
//   round trip 10,000 small and middling files (1 GiB) took 32 s this way;
// - a far one: 64 at once, as streams of the one HTTP/2 connection the manifest came over (to a
//   server that speaks HTTP/1.1 only, at most 8 connections; the other requests wait for one),
//   each body written straight into its staging file by one thread that moves every transfer.
//   The same 10,000 files came in 8.1 s over the 20 ms round trip; on loopback this way took
//   7.7 s against 4.5 s the near way, since the one thread does all the decrypting and hashing,
//   and libcurl looks at every stream each time data comes.
constexpr int64_t kNearTransfers = 8;
constexpr int64_t kFarTransfers = 64;

// The lines of the download phase, handed to the log in plan order whatever order the downloads
// run in: a file's lines go out once every earlier file has ended well, and none of the files
// after the first that failed, so the log reads as if the files had been downloaded one after
// another. The log is called under the lock, from one thread at a time.
class orderedLog {
 public:
  orderedLog(const LogFunc& out, size_t files) : out_(out), held_(files), ended_(files) {}

  void Add(size_t i, std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (i == head_) {
      if (out_) out_(line);
    } else {
      held_[i].push_back(std::move(line));
    }
  }

  // File i has no more lines.
  void Finish(size_t i, bool failed) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_[i] = failed ? kFailed : kDone;
    while (head_ < ended_.size() && ended_[head_] == kDone) {
      if (++head_ == held_.size()) break;
      for (const std::string& line : held_[head_]) {
        if (out_) out_(line);
      }
      held_[head_] = {};
    }
  }

 private:
  enum Ended : uint8_t { kRunning, kDone, kFailed };
  const LogFunc& out_;
  std::mutex mu_;
  size_t head_ = 0;  // the first file that has not ended well: its lines go out as they come
  std::vector<std::vector<std::string>> held_;
  std::vector<Ended> ended_;
};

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

base::Error downloadAll(const Updater& u, const base::Context& ctx, std::vector<pending>& plan) {
  std::vector<pending*> todo;
  int64_t total = 0;
  int64_t done = 0;
  for (pending& p : plan) {
    if (p.ready) continue;
    todo.push_back(&p);
    total = saturatingAdd(total, p.file.Size);
    done = saturatingAdd(done, p.kept);
  }
  if (todo.empty()) return {};
  if (u.Progress) u.Progress->Start(static_cast<int64_t>(todo.size()), total, done);

  // Each lane is a thread with a client of its own (the first one runs here, with the record's
  // client), so that many requests are under way at once; each download's body goes straight
  // into its staging file as it arrives. The lanes take the files in plan order. The first
  // lane's client is the record's, which keeps the connection the manifest came over. To a far
  // server, the other lanes' clients are its siblings, so over HTTP/2 every download is a stream
  // of that connection and the phase needs no handshake at all; the pool's own thread moves every
  // transfer, and the lanes only wait for their own. To a near one, they are clients of their own
  // that speak HTTP/1.1.
  http::Client& first = u.http();
  const bool far = first.LastWait() >= u.FarWait;
  const int64_t transfers = u.Transfers > 0 ? u.Transfers : far ? kFarTransfers : kNearTransfers;
  const size_t lanes = std::min(todo.size(), static_cast<size_t>(transfers));
  // The copies share the record's client: HTTPClient, or the one the record made for first.
  std::vector<Updater> crews(lanes, u);
  http::Settings own = first.settings();
  own.http2 = false;
  for (size_t id = 1; id < lanes; ++id) {
    if (far) {
      crews[id].HTTPClient = first.NewSibling();
    } else {
      crews[id].HTTPClient = std::make_shared<http::Client>(own);
    }
  }

  orderedLog lines(u.Logf, todo.size());
  std::mutex mu;
  size_t next = 0;            // the next file to begin
  size_t stop = todo.size();  // a file that failed: no later one is begun, those running stop
  std::vector<base::Error> errors(todo.size());
  std::vector<std::optional<std::pair<size_t, base::Context>>> running(lanes);
  auto lane = [&](size_t id) {
    Updater& crew = crews[id];
    for (;;) {
      const base::Context file_ctx = base::Context::WithCancel(ctx);
      size_t i = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next >= stop) return;
        i = next++;
        running[id].emplace(i, file_ctx);
        if (u.Progress) {
          u.Progress->File(static_cast<int64_t>(i) + 1, todo[i]->file.Path, todo[i]->file.Size);
        }
      }
      pending& p = *todo[i];
      crew.Logf = [&lines, i](std::string_view line) { lines.Add(i, std::string(line)); };
      // A file that an installed one already holds is copied from it. When the copy fails, the
      // file is downloaded as if there had been none, and nothing is said of it.
      base::Error err;
      if (!p.from.empty() &&
          !fillFromLocal(file_ctx, p.from, p.from_mtime, p.part, p.file.Size, p.file.SHA256)) {
        p.reused = p.file.Size;
        if (u.Progress) u.Progress->Reused(p.file.Size);
      } else {
        crew.logf("indiriliyor: %s (%lld bayt)", p.file.Path, static_cast<long long>(p.file.Size));
        std::string url = manifest::ResolveURL(u.ManifestURL, p.file.URL);
        err = fetchFile(crew, file_ctx, p, url, [&crew, far, &own] {
          return far ? crew.http().NewSibling() : std::make_unique<http::Client>(own);
        });
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        running[id].reset();
        if (!err && u.Progress) u.Progress->Done(static_cast<int64_t>(i) + 1);
        if (err) {
          errors[i] = err.Wrap(p.file.Path);
          // Files after a failed one would not have been begun one after another: they stop
          // and keep what arrived, as any broken download does. Earlier ones go on, since one
          // of them may fail too, and the first failure in plan order is the one reported.
          if (i < stop) {
            stop = i;
            for (const auto& r : running) {
              if (r && r->first > i) r->second.Cancel();
            }
          }
        }
      }
      lines.Finish(i, static_cast<bool>(err));
    }
  };
  std::vector<std::thread> threads;
  for (size_t id = 1; id < lanes; ++id) {
    try {
      threads.emplace_back(lane, id);
    } catch (const std::system_error&) {
      break;  // fewer lanes: the ones running take every file
    }
  }
  lane(0);
  for (std::thread& t : threads) t.join();

  if (u.Progress) u.Progress->Finish();
  for (base::Error& err : errors) {
    if (err) return std::move(err);
  }
  return {};
}

}  // namespace updater
