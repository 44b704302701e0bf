// The second stage of an update: every staging file of the plan that is not ready is filled and
// verified. The files go in lanes, several at once, whose number and clients follow from how far
// the server is; their log lines are handed on in plan order. fillFile is the one place that
// picks where a file's bytes come from: a local copy (local.cc), else chunks of its installed
// copy (chunked.cc), else a download (download.cc), each falling back to the next.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/thread_annotations.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// The files filled at once, unless Transfers says otherwise, and how they share the line. A
// request waits a round trip and the server's own time for its first byte; while it waits, the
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

// The lines of the fill, handed to the log in plan order whatever order the files are filled
// in: a file's lines go out once every earlier file has ended well, and none of the files after
// the first that failed, so the log reads as if the files had been filled one after another.
class orderedLog {
 public:
  orderedLog(const LogFunc& out, size_t files) : out_(out), held_(files), ended_(files) {}

  void Add(size_t i, std::string line) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (i == head_) {
      if (out_) out_(line);
    } else {
      held_[i].push_back(std::move(line));
    }
  }

  // File i has no more lines.
  void Finish(size_t i, bool failed) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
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
  // Called with mu_ held: from one thread at a time, in plan order.
  const LogFunc& out_;
  base::Mutex mu_;
  size_t head_ GUARDED_BY(mu_) = 0;  // the first file that has not ended well: its lines go out
  std::vector<std::vector<std::string>> held_ GUARDED_BY(mu_);
  std::vector<Ended> ended_ GUARDED_BY(mu_);
};

// Fills p's staging file from the first source that works, on crew's client, with more for
// further clients of the lane.
base::Error fillFile(const Updater& crew, const base::Context& ctx, pending& p,
                     const clientMaker& more) {
  // A file that an installed one already holds is copied from it. When the copy fails, the
  // file is fetched as if there had been none, and nothing is said of it.
  if (!p.from.empty() &&
      !fillFromLocal(ctx, p.from, p.from_mtime, p.part, p.file.Size, p.file.SHA256)) {
    p.reused = p.file.Size;
    if (crew.Progress) crew.Progress->Reused(p.file.Size);
    return {};
  }
  crew.logf("indiriliyor: %s (%lld bayt)", p.file.Path, static_cast<long long>(p.file.Size));
  const std::string url = manifest::ResolveURL(crew.ManifestURL, p.file.URL);
  if (p.chunks) {
    base::Error err = fillFromChunks(crew, ctx, p, url, more);
    // A stopped update and a full disk end the file here; anything else was the chunk path's
    // own failure, and the whole download decides, after a line that says why.
    if (!err || ctx.Done() || err.Is(fs::ErrNoSpace)) return err;
    crew.logf("parcali guncelleme yapilamadi, dosyanin tamami indiriliyor: %s: %s (%s)",
              p.file.Path, chunkFallbackText(err), err.message());
  }
  return download(crew, ctx, url, p.part, p.file.Size, p.file.SHA256, p.kept);
}

// A lane of the fill: a copy of the record with a client of its own, whose Logf goes to the
// ordered log. Made by the thread that starts the fill, then used by the lane's thread alone.
struct lane {
  base::ThreadRole owner{"a lane of the update's fill"};
  Updater crew GUARDED_BY(owner);
};

// The lanes of one fill and what they share: the next file to begin, the files running, and the
// failures, so that no file after the first failure in plan order is begun and those running stop.
class fillLanes {
 public:
  fillLanes(const Updater& u, const base::Context& ctx, std::vector<pending*> todo)
      : u_(u), ctx_(ctx), todo_(std::move(todo)), lines_(u.Logf, todo_.size()) {
    // Each lane is a thread with a client of its own (the first one runs on the caller's thread,
    // with the record's client), so that many requests are under way at once; each download's
    // body goes straight into its staging file as it arrives. The lanes take the files in plan
    // order. The first lane's client is the record's, which keeps the connection the manifest
    // came over. To a far server, the other lanes' clients are its siblings, so over HTTP/2
    // every download is a stream of that connection and the fill needs no handshake at all; the
    // pool's own thread moves every transfer, and the lanes only wait for their own. To a near
    // one, they are clients of their own that speak HTTP/1.1. All are made here, on the thread
    // that owns the record's client, before any lane uses it.
    http::Client& first = u.http();
    far_ = first.LastWait() >= u.FarWait;
    const int64_t transfers = u.Transfers > 0 ? u.Transfers : far_ ? kFarTransfers : kNearTransfers;
    own_ = first.settings();
    own_.http2 = false;
    lanes_ = std::vector<lane>(std::min(todo_.size(), static_cast<size_t>(transfers)));
    for (size_t id = 0; id < lanes_.size(); ++id) {
      lane& l = lanes_[id];
      base::RoleScope hold(l.owner);
      // The copies share the record's client: HTTPClient, or the one the record made for first.
      l.crew = u;
      if (id == 0) continue;
      l.crew.HTTPClient = far_ ? first.NewSibling() : std::make_shared<http::Client>(own_);
    }
    stop_ = todo_.size();
    errors_.resize(todo_.size());
    running_.resize(lanes_.size());
  }

  size_t size() const { return lanes_.size(); }

  // Lane id's loop, on its own thread: fills files until none is left to begin.
  void Run(size_t id) EXCLUDES(mu_) {
    lane& l = lanes_[id];
    base::RoleScope hold(l.owner);
    Updater& crew = l.crew;
    // Called by the chunk path on this lane's thread, before its range fetches begin.
    const clientMaker more = [this, &l]() -> std::unique_ptr<http::Client> {
      l.owner.Assert();
      return far_ ? l.crew.http().NewSibling() : std::make_unique<http::Client>(own_);
    };
    for (;;) {
      const base::Context file_ctx = base::Context::WithCancel(ctx_);
      const std::optional<size_t> i = begin(id, file_ctx);
      if (!i) return;
      crew.Logf = [this, i = *i](std::string_view line) { lines_.Add(i, std::string(line)); };
      base::Error err = fillFile(crew, file_ctx, *todo_[*i], more);
      end(id, *i, err);
      lines_.Finish(*i, static_cast<bool>(err));
    }
  }

  // The error of the first file in plan order that failed; empty when none did.
  base::Error Failure() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (base::Error& err : errors_) {
      if (err) return std::move(err);
    }
    return {};
  }

 private:
  // The next file, in plan order, for lane id, which fills it under file_ctx; none once every
  // file has begun, or one has failed.
  std::optional<size_t> begin(size_t id, const base::Context& file_ctx) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (next_ >= stop_) return std::nullopt;
    const size_t i = next_++;
    running_[id].emplace(i, file_ctx);
    if (u_.Progress) {
      u_.Progress->File(static_cast<int64_t>(i) + 1, todo_[i]->file.Path, todo_[i]->file.Size);
    }
    return i;
  }

  // Lane id is done with file i, which failed with err when err is set.
  void end(size_t id, size_t i, const base::Error& err) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    running_[id].reset();
    if (!err) {
      if (u_.Progress) u_.Progress->Done(static_cast<int64_t>(i) + 1);
      return;
    }
    errors_[i] = err.Wrap(todo_[i]->file.Path);
    // Files after a failed one would not have been begun one after another: they stop and keep
    // what arrived, as any broken download does. Earlier ones go on, since one of them may fail
    // too, and the first failure in plan order is the one reported.
    if (i < stop_) {
      stop_ = i;
      for (const auto& r : running_) {
        if (r && r->first > i) r->second.Cancel();
      }
    }
  }

  const Updater& u_;
  const base::Context& ctx_;
  // Each file is filled by the one lane that began it, and read by others once the fill is over.
  const std::vector<pending*> todo_;
  bool far_ = false;
  http::Settings own_;  // a near lane's further clients: the record's settings, over HTTP/1.1
  std::vector<lane> lanes_;
  orderedLog lines_;
  base::Mutex mu_;
  size_t next_ GUARDED_BY(mu_) = 0;  // the next file to begin
  size_t stop_ GUARDED_BY(mu_) = 0;  // a file that failed: no later one is begun
  std::vector<base::Error> errors_ GUARDED_BY(mu_);
  // Per lane, the file it fills and that file's context.
  std::vector<std::optional<std::pair<size_t, base::Context>>> running_ GUARDED_BY(mu_);
};

}  // namespace

base::Error fill(const Updater& u, const base::Context& ctx, std::vector<pending>& files) {
  std::vector<pending*> todo;
  int64_t total = 0;
  int64_t done = 0;
  for (pending& p : files) {
    if (p.ready) continue;
    todo.push_back(&p);
    total = saturatingAdd(total, p.file.Size);
    done = saturatingAdd(done, p.kept);
  }
  if (todo.empty()) return {};
  if (u.Progress) u.Progress->Start(static_cast<int64_t>(todo.size()), total, done);

  fillLanes lanes(u, ctx, std::move(todo));
  std::vector<std::thread> threads;
  for (size_t id = 1; id < lanes.size(); ++id) {
    try {
      threads.emplace_back([&lanes, id] { lanes.Run(id); });
    } catch (const std::system_error&) {
      break;  // fewer lanes: the ones running take every file
    }
  }
  lanes.Run(0);
  for (std::thread& t : threads) t.join();

  if (u.Progress) u.Progress->Finish();
  return lanes.Failure();
}

}  // namespace updater
