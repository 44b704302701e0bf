// The chunk path: a large file whose installed copy differs is rebuilt from the chunks that copy
// still has, and only the missing ones are fetched, as byte ranges of the file's own URL. The
// file's chunk index, named and vouched for by its manifest entry, says which chunks the new
// content is made of; the installed copy is cut with the same parameters and its chunks are
// looked up by digest and length. The staging file is then checked against the entry's size
// and digest like any download: a chunk that matched by its 16 digest bytes but holds other
// bytes, a server that changed the file between two ranges, an index of other content, all
// end in a mismatch, never in an installed file the manifest does not vouch for. Any failure
// of the chunk path falls back to the whole download of the file (fill.cc), once, after a line
// that names the file and the cause (chunkFallbackText): an operator whose server ignores ranges
// or compresses them learns it from the first player who reports the line.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/base/thread_annotations.h"
#include "internal/chunk/chunk.h"
#include "internal/crypto/crypto.h"
#include "internal/download/download.h"
#include "internal/http/http.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// The ranges of one file under way at once. Each missing run of chunks is one request, and an
// edit of a large file leaves a run around it, so a file with many scattered edits asks for
// many small ranges: with one at a time each would cost a round trip of an idle line. Four keep
// the line busy while small ranges come and go (at 100 Mbit/s a range of 100 KiB takes less time
// than a 20 ms round trip), and bound the connections a file takes from a near server, where
// every client beyond the lane's is a connection of its own.
constexpr size_t kRangesInFlight = 4;

// The kinds of fault that end the chunk path, each wrapped by the errors of its kind so that
// the line about the fallback can name the cause. A fault of no kind here (a staging file that
// cannot be written) keeps its own error, and whatever it wraps.
const base::Error errIndexUnavailable = base::Error::New("chunk index not fetched");
const base::Error errBadIndex = base::Error::New("bad chunk index");
const base::Error errCopyUnreadable = base::Error::New("installed copy not readable");
const base::Error errNothingShared = base::Error::New("no chunk in common");
const base::Error errRangesIgnored = base::Error::New("range answered whole");
const base::Error errRangeEncoded = base::Error::New("range answered encoded");
const base::Error errFileChanged = base::Error::New("file changed between ranges");
const base::Error errOtherRange = base::Error::New("another range answered");
const base::Error errRangeLength = base::Error::New("range of another length");
const base::Error errRangeFailed = base::Error::New("range not fetched");

// err, now of the kind fault, its text as it is; the end of the context stays what it is.
base::Error ofKind(const base::Error& err, const base::Error& fault) {
  if (err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) return err;
  return base::Error::WrapText(err.message(), fault);
}

// What the player reads of each kind, and of a mismatch of the file built.
struct fallbackCause {
  const base::Error* fault;
  const char* text;
};
const fallbackCause kFallbackCauses[] = {
    {&errRangesIgnored, "sunucu aralik isteklerini (Range) desteklemiyor"},
    {&errRangeEncoded, "sunucu araligi sikistirarak gonderdi"},
    {&errFileChanged, "dosya sunucuda yanitlar arasinda degisti"},
    {&errOtherRange, "sunucu istenenden baska bir aralik gonderdi"},
    {&errRangeLength, "sunucu araligi eksik ya da fazla gonderdi"},
    {&errRangeFailed, "bir aralik indirilemedi"},
    {&errIndexUnavailable, "parca listesi indirilemedi"},
    {&errBadIndex, "parca listesi gecersiz"},
    {&errCopyUnreadable, "kurulu dosya okunamadi"},
    {&errNothingShared, "kurulu dosyada yeni surumun hicbir parcasi yok"},
    {&ErrSHA256Mismatch, "parcalardan kurulan dosya dogrulanamadi"},
};

// One piece of the new file, in order: bytes of the installed copy (from src) or a range to
// fetch.
struct piece {
  int64_t at = 0;
  int64_t length = 0;
  int64_t src = -1;  // offset in the installed copy; -1: fetched
};

struct digestHash {
  size_t operator()(const chunk::ChunkDigest& d) const {
    uint64_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return static_cast<size_t>(h);
  }
};

// The pieces of the file want describes, given the chunks of the installed copy: a chunk the
// copy has (same digest and length) is copied from it, and runs of them that follow each other
// there too are one piece; each run of missing chunks is one range. *reused: the bytes copied.
std::vector<piece> planPieces(const chunk::Index& want, const std::vector<chunk::Chunk>& have,
                              int64_t* reused) {
  std::unordered_map<chunk::ChunkDigest, std::pair<int64_t, uint32_t>, digestHash> where;
  where.reserve(have.size());
  int64_t offset = 0;
  for (const chunk::Chunk& c : have) {
    where.try_emplace(c.sha256, offset, c.length);
    offset += c.length;
  }
  std::vector<piece> pieces;
  *reused = 0;
  int64_t at = 0;
  for (const chunk::Chunk& c : want.chunks) {
    auto it = where.find(c.sha256);
    const int64_t src = it != where.end() && it->second.second == c.length ? it->second.first : -1;
    if (src >= 0) *reused += c.length;
    piece* last = pieces.empty() ? nullptr : &pieces.back();
    const bool joins =
        last != nullptr &&
        (src < 0 ? last->src < 0 : last->src >= 0 && last->src + last->length == src);
    if (joins) {
      last->length += c.length;
    } else {
      pieces.push_back({at, c.length, src});
    }
    at += c.length;
  }
  return pieces;
}

// The index f names, fetched with u's client: of the size and digest the entry gives, decoded,
// and describing f's content.
base::Result<chunk::Index> fetchIndex(const Updater& u, const base::Context& ctx,
                                      const manifest::File& f) {
  const manifest::ChunkIndex& ref = *f.Chunks;
  const std::string url = manifest::ResolveURL(u.ManifestURL, ref.URL);
  base::Result<std::string> body =
      download::Body(ctx, u.http(), url, {}, std::min(ref.Size, chunk::kMaxIndexSize));
  if (!body.ok()) return ofKind(body.error(), errIndexUnavailable);
  if (static_cast<int64_t>(body->size()) != ref.Size ||
      crypto::HexLower(crypto::Sha256Of(*body)) != ref.SHA256) {
    return base::Error::WrapText(base::Format("chunk index %s: not the listed size and digest",
                                              http::RedactURL(url).c_str()),
                                 errBadIndex);
  }
  base::Result<chunk::Index> index = chunk::Decode(*body);
  if (!index.ok()) {
    return ofKind(index.error().Wrap("chunk index " + http::RedactURL(url)), errBadIndex);
  }
  if (index->file_size != f.Size || crypto::HexLower(index->file_sha256) != f.SHA256) {
    return base::Error::WrapText(
        base::Format("chunk index %s describes other content", http::RedactURL(url).c_str()),
        errBadIndex);
  }
  return index;
}

// The missing ranges of one file, fetched by a few threads at once, each into the staging file
// at its offset. The first failure ends them all; the caller waits for each range in order.
class rangeFetch {
 public:
  rangeFetch(const base::Context& ctx, std::string url, std::string part, int64_t size,
             std::vector<const piece*> ranges, std::function<void(int64_t)> on_bytes)
      : ctx_(base::Context::WithCancel(ctx)),
        url_(std::move(url)),
        part_(std::move(part)),
        size_(size),
        ranges_(std::move(ranges)),
        done_(ranges_.size(), false),
        on_bytes_(std::move(on_bytes)) {}

  // Takes ranges, in order, until none is left or one has failed.
  void Work(http::Client& client) EXCLUDES(mu_) {
    for (;;) {
      size_t i = 0;
      {
        base::MutexLock lock(mu_);
        if (err_ || next_ >= ranges_.size()) return;
        i = next_++;
      }
      base::Error err = fetch(client, *ranges_[i]);
      bool failed = false;
      {
        base::MutexLock lock(mu_);
        if (err && !err_) err_ = std::move(err);
        failed = static_cast<bool>(err_);
        if (!failed) done_[i] = true;
      }
      if (failed) ctx_.Cancel();
      changed_.SignalAll();
    }
  }

  // Waits until range i is in the staging file; the first failure when one came first.
  base::Error Wait(size_t i) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (!done_[i] && !err_) changed_.Wait(mu_);
    return err_;
  }

  // Ends the ranges under way and begins no more, with err as the failure unless one came first.
  void Stop(base::Error err) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (!err_) err_ = std::move(err);
    }
    ctx_.Cancel();
    changed_.SignalAll();
  }

 private:
  base::Error fetch(http::Client& client, const piece& r) EXCLUDES(mu_);

  const base::Context ctx_;  // Cancel may come from any thread
  const std::string url_;
  const std::string part_;
  const int64_t size_;
  const std::vector<const piece*> ranges_;
  base::Mutex mu_;
  base::CondVar changed_;
  size_t next_ GUARDED_BY(mu_) = 0;
  std::vector<bool> done_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
  std::optional<std::string> validator_ GUARDED_BY(mu_);  // of the first answer
  // Called from every worker's transfer at once: it must take calls from several threads.
  const std::function<void(int64_t)> on_bytes_;
};

base::Error rangeFetch::fetch(http::Client& client, const piece& r) {
  const int64_t last = r.at + r.length - 1;
  std::vector<std::pair<std::string, std::string>> headers{
      {"Range", base::Format("bytes=%lld-%lld", static_cast<long long>(r.at),
                             static_cast<long long>(last))}};
  {
    base::MutexLock lock(mu_);
    if (validator_ && !validator_->empty()) headers.emplace_back("If-Range", *validator_);
  }
  // The pieces are the stored bytes of the file: a server that compresses what it may would
  // otherwise answer with the whole file, compressed.
  base::Result<http::Response> resp = client.Get(ctx_, url_, headers, http::Encoding::kIdentity);
  if (!resp.ok()) return ofKind(resp.error(), errRangeFailed);
  const std::string shown = http::RedactURL(url_);
  // A whole answer, a range other than the one asked for, or bytes re-encoded on the way are
  // not pieces of the file; each says why.
  auto refused = [&](const std::string& why, const base::Error& fault) {
    return base::Error::WrapText(
        base::Format("GET %s: %s for bytes=%lld-%lld%s", shown.c_str(), resp->status_text().c_str(),
                     static_cast<long long>(r.at), static_cast<long long>(last), why.c_str()),
        fault);
  };
  const std::string encoding = resp->Header("Content-Encoding");
  if (!encoding.empty()) return refused(" in Content-Encoding " + encoding, errRangeEncoded);
  const std::string v = download::ValidatorOf(*resp);
  std::optional<std::string> first;
  {
    base::MutexLock lock(mu_);
    first = validator_;
  }
  // Every answer must come from the same version of the file. A whole answer to If-Range is the
  // server's way to say that the file changed; one that names the same version ignores ranges.
  const bool changed = first && *first != v;
  if (changed && (resp->status() == 200 || resp->status() == 206)) {
    return base::Error::WrapText(
        base::Format("GET %s: the file changed between ranges", shown.c_str()), errFileChanged);
  }
  if (resp->status() == 200) return refused("", errRangesIgnored);
  if (resp->status() != 206) return refused("", errRangeFailed);
  const std::string content_range = resp->Header("Content-Range");
  std::optional<download::ContentRange> got = download::ParseContentRange(content_range);
  if (!got || got->first != r.at || got->last != last || got->length != size_) {
    return refused(" (" + content_range + ")", errOtherRange);
  }
  {
    base::MutexLock lock(mu_);
    if (!validator_) validator_ = v;
    if (*validator_ != v) {
      return base::Error::WrapText(
          base::Format("GET %s: the file changed between ranges", shown.c_str()), errFileChanged);
    }
  }
  base::Result<fs::File> file = fs::File::OpenReadWrite(part_);
  if (!file.ok()) return file.error();
  base::Error err = file->Seek(r.at);
  int64_t copied = 0;
  bool longer = false;
  if (!err) {
    base::Error write_err;
    err = resp->Stream([&](std::span<const char> data) -> size_t {
      const size_t take = static_cast<size_t>(
          std::min<int64_t>(r.length - copied, static_cast<int64_t>(data.size())));
      if (take < data.size()) longer = true;
      if (take == 0) return 0;
      if (base::Error e = file->Write(std::string_view(data.data(), take))) {
        write_err = std::move(e);
        return 0;
      }
      copied += static_cast<int64_t>(take);
      if (on_bytes_) on_bytes_(static_cast<int64_t>(take));
      return take;
    });
    if (write_err) {
      err = std::move(write_err);
    } else if (err) {
      err = ofKind(err, errRangeFailed);
    }
  }
  base::Error closed = file->Close();
  if (!err) err = std::move(closed);
  if (!err && (copied != r.length || longer)) {
    err = base::Error::WrapText(
        base::Format("GET %s: %s%lld bytes for a range of %lld", shown.c_str(),
                     longer ? "more than " : "", static_cast<long long>(copied),
                     static_cast<long long>(r.length)),
        errRangeLength);
  }
  return err;
}

// Builds the staging file from pieces: the installed copy's bytes copied in order by this
// thread while the ranges come in beside them, and every byte, copied or fetched, fed in order
// to the digest that decides.
base::Error assemble(const Updater& u, const base::Context& ctx, pending& p, const std::string& url,
                     const std::vector<piece>& pieces, const clientMaker& more,
                     std::atomic<int64_t>& fetched) {
  base::Result<fs::File> src = fs::File::Open(p.target);
  if (!src.ok()) return ofKind(src.error(), errCopyUnreadable);
  if (base::Error err = fs::MkdirAll(fs::Dir(p.part), 0755)) return err;
  // The staging file has its whole size from the start: should the process end here, it is
  // never taken for the kept beginning of a download, only for a whole file that does not
  // match, which the next run removes.
  {
    base::Result<fs::File> made = fs::File::Create(p.part, 0644);
    if (!made.ok()) return made.error();
    base::Error err = made->Truncate(p.file.Size);
    base::Error closed = made->Close();
    if (err || closed) return err ? err : closed;
  }
  base::Result<fs::File> out = fs::File::OpenReadWrite(p.part);
  if (!out.ok()) return out.error();

  std::vector<const piece*> ranges;
  for (const piece& pc : pieces) {
    if (pc.src < 0) ranges.push_back(&pc);
  }
  std::function<void(int64_t)> on_bytes = [&fetched, watch = u.Progress.get()](int64_t n) {
    fetched += n;
    if (watch != nullptr) watch->Bytes(n);
  };
  rangeFetch work(ctx, url, p.part, p.file.Size, ranges, std::move(on_bytes));
  // The clients are all made here, before any thread uses the lane's.
  const size_t workers = std::min(ranges.size(), kRangesInFlight);
  std::vector<std::unique_ptr<http::Client>> clients;
  for (size_t i = 1; i < workers; ++i) clients.push_back(more());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i) {
    http::Client& client = i == 0 ? u.http() : *clients[i - 1];
    try {
      threads.emplace_back([&work, &client] { work.Work(client); });
    } catch (const std::system_error&) {
      break;  // fewer at once
    }
  }
  if (threads.empty() && !ranges.empty()) work.Work(u.http());

  crypto::Sha256 digest;
  base::Error err;
  size_t next_range = 0;
  for (const piece& pc : pieces) {
    if (pc.src >= 0) {
      err = src->Seek(pc.src);
      if (!err) err = out->Seek(pc.at);
      if (!err) err = appendLocal(ctx, *src, pc.length, &*out, digest);
      if (err) break;
      p.reused += pc.length;
      if (u.Progress) u.Progress->Reused(pc.length);
    } else {
      err = work.Wait(next_range++);
      if (!err) err = out->Seek(pc.at);
      if (!err) err = appendLocal(ctx, *out, pc.length, nullptr, digest);
      if (err) break;
    }
  }
  work.Stop(err ? err : base::Error{});
  for (std::thread& t : threads) t.join();
  base::Error closed = out->Close();
  if (!err) err = std::move(closed);
  if (err) return err;
  const std::string got = crypto::HexLower(digest.Finish());
  if (got != p.file.SHA256) {
    return base::Error::WrapText(base::Format("%s: assembled from chunks: got %s",
                                              ErrSHA256Mismatch.message().c_str(), got.c_str()),
                                 ErrSHA256Mismatch);
  }
  return {};
}

}  // namespace

base::Error fillFromChunks(const Updater& u, const base::Context& ctx, pending& p,
                           const std::string& url, const clientMaker& more) {
  base::Result<chunk::Index> index = fetchIndex(u, ctx, p.file);
  if (!index.ok()) return index.error();
  base::Result<chunk::Index> installed = chunk::IndexFile(p.target, index->params);
  if (!installed.ok()) return ofKind(installed.error(), errCopyUnreadable);
  int64_t reusable = 0;
  const std::vector<piece> pieces = planPieces(*index, installed->chunks, &reusable);
  if (reusable == 0) {
    return base::Error::WrapText(
        base::Format("%s has no chunk of the new content", p.target.c_str()), errNothingShared);
  }
  std::atomic<int64_t> fetched{0};
  base::Error err = assemble(u, ctx, p, url, pieces, more, fetched);
  if (err) {
    // Nothing of it stays: neither the bytes nor the count of them.
    (void)fs::Remove(p.part);
    if (u.Progress) {
      u.Progress->Bytes(-fetched.load());
      u.Progress->Reused(-p.reused);
    }
    p.reused = 0;
  }
  return err;
}

const char* chunkFallbackText(const base::Error& err) {
  for (const fallbackCause& c : kFallbackCauses) {
    if (err.Is(*c.fault)) return c.text;
  }
  return "parcali guncelleme tamamlanamadi";
}

}  // namespace updater
