// The chunk path end to end: a large file whose entry names a chunk index is rebuilt from the
// installed copy and a few ranges, byte for byte, and every fault of the way (a server without
// ranges, a damaged or foreign index, content that does not add up) ends in the whole download
// that today's launcher makes, after one line that names the file and the cause.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/chunk/chunk.h"
#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"
#include "internal/testing/badserver.h"
#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"

namespace updater {
namespace {

using testhelp::Sha256Hex;

// Small chunks, so that a file of a few hundred KiB has about a hundred of them.
constexpr chunk::Params kParams{1024, 4096, 16384};
constexpr int64_t kSize = 512 * 1024;

// Bytes without repeats, the same for a seed on every run.
std::string noise(uint64_t seed, size_t size) {
  std::string s(size, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The index of content, as zelka-publish writes it.
std::string indexOf(const std::string& content, const std::string& described) {
  chunk::Index index;
  index.params = kParams;
  index.file_size = static_cast<int64_t>(described.size());
  index.file_sha256 = crypto::Sha256Of(described);
  chunk::Chunker chunker(kParams);
  chunker.Update(content, index.chunks);
  chunker.Finish(index.chunks);
  return chunk::Encode(index);
}

using testhelp::Counter;

// An install folder and a server publishing /patch/files/<path> and the indexes beside them.
struct Shard {
  ztest::TempDir dir;
  std::string root = dir.Path("game");
  ztest::BadServer srv;
  testhelp::Lines log;
  int releases = 0;

  // A release of one file, "big.mul", published with its index (index, when given, is served in
  // its place and listed with its own size and digest).
  manifest::Manifest Release(const std::string& content, std::optional<std::string> index = {}) {
    manifest::Manifest m;
    m.Format = 1;
    m.Version = "v" + std::to_string(++releases);
    manifest::File f = testhelp::FileEntry("big.mul", content);
    const std::string body = index ? *index : indexOf(content, content);
    f.Chunks = manifest::ChunkIndex{"files/" + f.SHA256 + ".chunks1",
                                    static_cast<int64_t>(body.size()), Sha256Hex(body)};
    srv.Put("/patch/files/big.mul", content, "\"" + f.SHA256.substr(0, 16) + "\"");
    srv.Put("/patch/files/" + f.SHA256 + ".chunks1", body);
    m.Files.push_back(f);
    return m;
  }

  Updater Make(std::shared_ptr<DownloadProgress> progress = nullptr) {
    return testhelp::TestUpdater(srv.URL("/patch/manifest.json"), root, &log, std::move(progress));
  }

  ApplyOutcome Apply(const manifest::Manifest& m,
                     std::shared_ptr<DownloadProgress> progress = nullptr,
                     const base::Context& ctx = base::Context::Background()) {
    log.lines.clear();
    return Make(std::move(progress)).Apply(ctx, m);
  }

  std::string Read() const { return ztest::ReadFileOrDie(root + "/big.mul"); }
  bool PartExists() const {
    return platform::fs::StatIfExists(root + "/big.mul.part").value().has_value();
  }
  // The Range headers of the requests for the file itself, in order.
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const std::string& head : srv.Heads()) {
      if (head.find("GET /patch/files/big.mul ") == 0)
        out.push_back(ztest::BadServer::HeaderOf(head, "Range"));
    }
    return out;
  }
};

std::string wholeLine(const std::string& content) {
  return "indiriliyor: big.mul (" + std::to_string(content.size()) + " bayt)";
}

// Checks that line says the chunk path of big.mul fell back for cause, the English error
// holding detail.
void expectFallback(const std::string& line, const std::string& cause, const std::string& detail) {
  const std::string head =
      "parcali guncelleme yapilamadi, dosyanin tamami indiriliyor: big.mul: " + cause + " (";
  EXPECT_TRUE(line.starts_with(head) && line.ends_with(")")) << line;
  EXPECT_NE(line.find(detail, head.size()), std::string::npos) << line;
}

TEST(ChunkPath, FetchesOnlyTheChunksAroundAnEdit) {
  const std::string old = noise(1, kSize);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    int64_t most;  // bytes of the file that may travel: the chunks around the edit
  };
  const std::vector<Case> cases = {
      {"a few bytes changed in the middle",
       [](std::string s) {
         for (int i = 0; i < 40; ++i) s[kSize / 2 + i] ^= 0x5a;
         return s;
       },
       2 * kParams.max},
      {"bytes inserted near the start",
       [](std::string s) { return s.insert(3000, noise(2, 10000)); }, 10000 + 2 * kParams.max},
      {"bytes removed near the end", [](std::string s) { return s.erase(kSize - 20000, 7000); },
       2 * kParams.max},
      {"edits in ten places, several ranges at once",
       [](std::string s) {
         for (int i = 0; i < 10; ++i) s[20000 + i * 49000] ^= 0x11;
         return s;
       },
       10 * 2 * kParams.max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shard s;
    ASSERT_TRUE(s.Apply(s.Release(old)).err.ok());
    const std::string next = c.edit(old);
    const manifest::Manifest m = s.Release(next);
    const int64_t index_size = m.Files[0].Chunks->Size;
    const int64_t sent = s.srv.BodyBytesSent();
    auto counter = std::make_shared<Counter>();

    ApplyOutcome out = s.Apply(m, counter);

    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_TRUE(s.Read() == next);
    EXPECT_FALSE(s.PartExists());
    const int64_t fetched = s.srv.BodyBytesSent() - sent - index_size;
    EXPECT_GT(fetched, 0);
    EXPECT_LE(fetched, c.most);
    // The first request was the first install's whole download; the others ask for ranges.
    std::vector<std::string> ranges = s.Ranges();
    ASSERT_GE(ranges.size(), 2u);
    for (size_t i = 1; i < ranges.size(); ++i) {
      EXPECT_TRUE(ranges[i].starts_with("bytes=") && ranges[i].back() != '-') << ranges[i];
    }
    EXPECT_EQ(out.result->Reused, static_cast<int64_t>(next.size()) - fetched);
    EXPECT_EQ(out.result->Downloaded, static_cast<int64_t>(next.size()));
    EXPECT_EQ(counter->reused, out.result->Reused);
    EXPECT_EQ(counter->bytes, fetched);
    // A pipe hears of the file as of any download, and of nothing more.
    EXPECT_EQ(s.log.lines, std::vector<std::string>{wholeLine(next)});
  }
}

// Digests in capitals (as some tools print them) decode in lower case: the index listed so is
// taken, the file is built from chunks, and the next run finds it up to date.
TEST(ChunkPath, AnIndexListedInCapitalsIsUsed) {
  const std::string old = noise(7, kSize);
  std::string next = old;
  for (int i = 0; i < 40; ++i) next[kSize / 3 + i] ^= 0x5a;
  Shard s;
  ASSERT_TRUE(s.Apply(s.Release(old)).err.ok());
  const std::string doc = testhelp::InCapitals(s.Release(next));
  ASSERT_NE(doc.find(testhelp::Capitals(Sha256Hex(next))), std::string::npos) << doc;
  auto m = manifest::Parse(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();

  ApplyOutcome out = s.Apply(*m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(s.Read() == next);
  EXPECT_GT(out.result->Reused, 0);
  const std::vector<std::string> ranges = s.Ranges();
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];

  ApplyOutcome again = s.Apply(*m);
  ASSERT_TRUE(again.err.ok()) << again.err.message();
  EXPECT_EQ(again.result->UpToDate, 1);
  EXPECT_TRUE(again.result->Updated.empty());
}

TEST(ChunkPath, RangesAskForTheStoredBytes) {
  // A server that compresses whatever a request accepts (nginx with `gzip_types *`) answers a
  // range that accepts gzip with the whole file, compressed. Ranges accept only the stored bytes,
  // so they stay ranges there; the other requests still accept gzip.
  Shard s;
  s.srv.SetCompression(ztest::BadServer::Compression::kWhenAccepted);
  const std::string old = noise(8, kSize);
  ASSERT_TRUE(s.Apply(s.Release(old)).err.ok());
  std::string next = old;
  for (int i = 0; i < 10; ++i) next[20000 + i * 49000] ^= 0x11;
  const manifest::Manifest m = s.Release(next);
  const size_t before = s.srv.Heads().size();

  ApplyOutcome out = s.Apply(m);

  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(s.Read() == next);
  EXPECT_GT(out.result->Reused, static_cast<int64_t>(next.size()) / 2);
  EXPECT_EQ(s.log.lines, std::vector<std::string>{wholeLine(next)}) << "no fallback";
  const std::vector<std::string> heads = s.srv.Heads();
  size_t ranges = 0;
  for (size_t i = before; i < heads.size(); ++i) {
    const bool ranged = !ztest::BadServer::HeaderOf(heads[i], "Range").empty();
    ranges += ranged ? 1 : 0;
    EXPECT_EQ(ztest::BadServer::HeaderOf(heads[i], "Accept-Encoding"), ranged ? "identity" : "gzip")
        << heads[i];
  }
  EXPECT_GE(ranges, 2u);
  EXPECT_EQ(ranges + 1, heads.size() - before) << "the index and the ranges, nothing whole";
}

TEST(ChunkPath, AnyFaultEndsInTheWholeDownload) {
  const std::string old = noise(3, kSize);
  std::string next = old;
  for (int i = 0; i < 100; ++i) next[200000 + i] ^= 0x33;
  const std::string unrelated = noise(33, kSize);
  struct Case {
    const char* name;
    std::function<manifest::Manifest(Shard&)> release;
    const std::string& want;  // the content listed
    const char* cause;        // in the line about the fallback
    std::string detail;       // of the English error after it
  };
  const std::vector<Case> cases = {
      {"a server that ignores Range",
       [&](Shard& s) {
         s.srv.SetRangeMode(ztest::BadServer::RangeMode::kIgnore);
         return s.Release(next);
       },
       next, "sunucu aralik isteklerini (Range) desteklemiyor", ": 200 OK for bytes="},
      {"a server that compresses every answer, ranges too",
       [&](Shard& s) {
         s.srv.SetCompression(ztest::BadServer::Compression::kAlways);
         return s.Release(next);
       },
       next, "sunucu araligi sikistirarak gonderdi", " in Content-Encoding gzip"},
      {"a range that starts elsewhere",
       [&](Shard& s) {
         s.srv.SetRangeMode(ztest::BadServer::RangeMode::kWrongStart);
         return s.Release(next);
       },
       next, "sunucu istenenden baska bir aralik gonderdi", " (bytes 0-"},
      {"a range cut short",
       [&](Shard& s) {
         // The index comes whole; the first range closes before its first byte.
         s.srv.CutNext({{int64_t{1} << 40, false}, {0, false}});
         return s.Release(next);
       },
       next, "bir aralik indirilemedi", "/patch/files/big.mul: "},
      {"an index that is not the listed one",
       [&](Shard& s) {
         manifest::Manifest m = s.Release(next);
         m.Files[0].Chunks->SHA256 = Sha256Hex("something else");
         return m;
       },
       next, "parca listesi gecersiz", ": not the listed size and digest"},
      {"an index that does not decode",
       [&](Shard& s) {
         std::string bad = indexOf(next, next);
         bad[4] = 9;  // another version
         return s.Release(next, bad);
       },
       next, "parca listesi gecersiz", "chunk index "},
      {"an index of other content",
       [&](Shard& s) {
         // Its chunks are sound and most are in the installed copy, but they make other bytes
         // than the file the manifest lists: only the whole-file digest can tell.
         std::string other = old;
         other[kSize - 5] ^= 1;
         return s.Release(next, indexOf(other, next));
       },
       next, "parcalardan kurulan dosya dogrulanamadi", "sha256 mismatch: assembled from chunks"},
      {"no index on the server",
       [&](Shard& s) {
         manifest::Manifest m = s.Release(next);
         m.Files[0].Chunks->URL = "files/missing.chunks1";
         return m;
       },
       next, "parca listesi indirilemedi", "/patch/files/missing.chunks1: 404 Not Found"},
      {"an installed copy with no chunk of the new content",
       [&](Shard& s) { return s.Release(unrelated); }, unrelated,
       "kurulu dosyada yeni surumun hicbir parcasi yok", "big.mul has no chunk of the new content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shard s;
    ASSERT_TRUE(s.Apply(s.Release(old)).err.ok());
    const manifest::Manifest m = c.release(s);
    auto counter = std::make_shared<Counter>();

    ApplyOutcome out = s.Apply(m, counter);

    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_TRUE(s.Read() == c.want);
    EXPECT_FALSE(s.PartExists());
    EXPECT_EQ(s.Ranges().back(), "") << "the last request is the whole download";
    EXPECT_EQ(out.result->Reused, 0);
    EXPECT_EQ(counter->reused, 0);
    EXPECT_EQ(counter->bytes, static_cast<int64_t>(c.want.size()));
    // One line says why, on the file's own lines: a pipe hears of it too.
    ASSERT_EQ(s.log.lines.size(), 2u);
    EXPECT_EQ(s.log.lines[0], wholeLine(c.want));
    expectFallback(s.log.lines[1], c.cause, c.detail);
  }
}

TEST(ChunkPath, ContentTheManifestDoesNotListIsNeverInstalled) {
  // The server's file changed behind the manifest: the chunks do not add up, and the whole
  // download that follows fails as it always has.
  Shard s;
  const std::string old = noise(4, kSize);
  ASSERT_TRUE(s.Apply(s.Release(old)).err.ok());
  std::string next = old;
  next[200000] ^= 1;
  const manifest::Manifest m = s.Release(next);
  std::string served = next;
  served[200001] ^= 1;
  s.srv.Put("/patch/files/big.mul", served, "\"other\"");

  ApplyOutcome out = s.Apply(m);

  EXPECT_TRUE(out.err.Is(ErrSHA256Mismatch)) << out.err.message();
  EXPECT_TRUE(s.Read() == old);
  EXPECT_FALSE(s.PartExists());
  ASSERT_EQ(s.log.lines.size(), 2u);
  expectFallback(s.log.lines[1], "parcalardan kurulan dosya dogrulanamadi",
                 "sha256 mismatch: assembled from chunks: got ");
}

TEST(ChunkPath, AFileThatChangesBetweenRangesIsFetchedWhole) {
  // A server that honours every range, If-Range or not, but names another version of the file
  // in each answer.
  const std::string old = noise(7, kSize);
  std::string next = old;
  for (int i = 0; i < 10; ++i) next[20000 + i * 49000] ^= 0x11;
  const std::string index = indexOf(next, next);
  ztest::TempDir dir;
  ztest::HttpServer srv;
  testhelp::Requests requests;
  std::mutex mu;
  std::string served = old;
  int answers = 0;
  srv.server().Get("/patch/files/big.mul",
                   [&](const httplib::Request& req, httplib::Response& res) {
                     requests.Add(req);
                     std::lock_guard<std::mutex> lock(mu);
                     res.set_header("ETag", "\"v" + std::to_string(++answers) + "\"");
                     res.set_content(served, "application/octet-stream");
                   });
  srv.server().Get("/patch/files/index", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(index, "application/octet-stream");
  });
  srv.Start();
  testhelp::Lines log;
  const Updater u = testhelp::TestUpdater(srv.URL("/patch/manifest.json"), dir.Path("game"), &log);
  manifest::Manifest m;
  m.Format = 1;
  m.Files.push_back(testhelp::FileEntry("big.mul", old));
  ASSERT_TRUE(u.Apply(base::Context::Background(), m).err.ok());
  {
    std::lock_guard<std::mutex> lock(mu);
    served = next;
  }
  m.Files[0] = testhelp::FileEntry("big.mul", next);
  m.Files[0].Chunks =
      manifest::ChunkIndex{"files/index", static_cast<int64_t>(index.size()), Sha256Hex(index)};

  log.lines.clear();
  ApplyOutcome out = u.Apply(base::Context::Background(), m);

  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(ztest::ReadFileOrDie(dir.Path("game/big.mul")) == next);
  EXPECT_EQ(out.result->Reused, 0);
  ASSERT_EQ(log.lines.size(), 2u);
  expectFallback(log.lines[1], "dosya sunucuda yanitlar arasinda degisti",
                 "/patch/files/big.mul: the file changed between ranges");
  const std::vector<std::string> ranges = requests.Ranges("/patch/files/big.mul");
  ASSERT_GE(ranges.size(), 4u) << "the first install, at least two ranges, the whole download";
  EXPECT_NE(ranges[1], "");
  EXPECT_EQ(ranges.back(), "");
}

TEST(ChunkPath, StoppedMidwayTheNextRunCompletesIt) {
  Shard s;
  const std::string old = noise(5, kSize);
  ASSERT_TRUE(s.Apply(s.Release(old)).err.ok());
  std::string next = old;
  for (int i = 0; i < 3000; ++i) next[300000 + i] ^= 0x77;
  const manifest::Manifest m = s.Release(next);
  // The index comes whole; the first range goes silent after a few bytes.
  const size_t heads = s.srv.Heads().size();
  s.srv.CutNext({{int64_t{1} << 40, false}, {300100, true}});
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread stopper([&] {
    testhelp::WaitFor([&] { return s.srv.Heads().size() >= heads + 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  ApplyOutcome out = s.Apply(m, nullptr, ctx);
  stopper.join();
  ASSERT_FALSE(out.err.ok());
  EXPECT_TRUE(s.Read() == old) << "nothing installed changed";

  ApplyOutcome again = s.Apply(m);
  ASSERT_TRUE(again.err.ok()) << again.err.message();
  EXPECT_TRUE(s.Read() == next);
  EXPECT_FALSE(s.PartExists());
}

TEST(ChunkPath, AStagingFileLeftByAKilledRunIsNotTakenForAKeptBeginning) {
  // A run killed in the chunk path leaves a staging file of the whole size with holes: the next
  // run finds it does not match and builds the file afresh.
  Shard s;
  const std::string old = noise(6, kSize);
  ASSERT_TRUE(s.Apply(s.Release(old)).err.ok());
  std::string next = old;
  next[1000] ^= 1;
  const manifest::Manifest m = s.Release(next);
  std::string torn = next;
  std::fill(torn.begin() + 100000, torn.end(), '\0');
  s.dir.Write("game/big.mul.part", torn);

  ApplyOutcome out = s.Apply(m);

  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(s.Read() == next);
  EXPECT_GT(out.result->Reused, 0);
}

}  // namespace
}  // namespace updater
