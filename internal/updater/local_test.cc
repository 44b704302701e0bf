// Local copies: files moved, duplicated or swapped between paths are filled from the installed
// files that hold their content, and fetched after all when such a file is not what the state
// cache remembers.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

using testhelp::Sha256Hex;

// Content that spans several pieces of the copy buffer and whose every piece differs.
std::string bigContent(char seed, size_t size = 600 * 1024 + 7) {
  // The default size is 614407 bytes, the number the download log line below expects.
  std::string s(size, '\0');
  // The pattern repeats every 251 bytes, a prime, so a piece whose length is a power of two starts
  // at another point of the cycle than the piece before it. Pieces copied twice, skipped or out of
  // order therefore change the digest.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// An install folder and a server that publishes /patch/files/<path> for every file a manifest
// of it lists, recording the requests.
struct Shard {
  ztest::TempDir dir;
  // Initialised from dir, so dir has to stay declared above it.
  std::string root = dir.Path("game");
  ztest::HttpServer srv;
  testhelp::Requests requests;
  std::mutex mu;
  // Keyed by the full request path, as in "/patch/files/a.mul". Guarded by mu, since the handler
  // reads it on the server's threads.
  std::map<std::string, std::string> served;
  testhelp::Lines log;

  Shard() {
    srv.server().Get(R"(/patch/files/(.+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       // Recorded before the lookup, so a request that ends in 404 counts too.
                       requests.Add(req);
                       std::lock_guard<std::mutex> lock(mu);
                       auto it = served.find(req.path);
                       if (it == served.end()) {
                         res.status = 404;
                         return;
                       }
                       res.set_content(it->second, "application/octet-stream");
                     });
    srv.Start();
  }

  // A manifest of the given paths and contents, each published.
  manifest::Manifest Release(const std::vector<std::pair<std::string, std::string>>& files) {
    manifest::Manifest m;
    m.Format = 1;
    m.Version = "v" + std::to_string(++releases);
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [path, content] : files) {
      m.Files.push_back(testhelp::FileEntry(path, content));
      // Paths of earlier releases stay published. A needless download would thus succeed quietly,
      // which is why the tests count requests instead of relying on a failure.
      served["/patch/files/" + path] = content;
    }
    return m;
  }

  // Every run gets a new Updater, so what one run knows of the previous one comes from the install
  // folder. The manifest URL has no handler here; the tests hand their manifests straight to
  // Apply.
  Updater Make(std::shared_ptr<DownloadProgress> progress = nullptr) {
    return testhelp::TestUpdater(srv.URL("/patch/manifest.json"), root, &log, std::move(progress));
  }

  // Applies m and requires it to work.
  Result Apply(const manifest::Manifest& m, std::shared_ptr<DownloadProgress> progress = nullptr) {
    ApplyOutcome out = Make(std::move(progress)).Apply(base::Context::Background(), m);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns a Result.
    EXPECT_TRUE(out.err.ok()) << out.err.message();
    return out.result ? *out.result : Result{};
  }

  std::string Read(const std::string& rel) const { return ztest::ReadFileOrDie(root + "/" + rel); }
  int Gets(const std::string& rel) const { return requests.Count("/patch/files/" + rel); }

  int releases = 0;
};

using testhelp::Counter;

TEST(LocalCopy, MovedFileIsCopiedBeforeItsOldPathIsRemoved) {
  Shard s;
  const std::string map = bigContent('m');
  s.Apply(s.Release({{"maps/map0.mul", map}, {"keep.txt", "keep"}}));
  ASSERT_EQ(s.Gets("maps/map0.mul"), 1);

  manifest::Manifest next = s.Release({{"data/map0.mul", map}, {"keep.txt", "keep"}});
  // The same Apply that needs the old file as its source also removes it. Removing before copying
  // would leave nothing to copy and force a download.
  next.Removals.push_back({"maps/map0.mul", Sha256Hex(map)});
  auto counter = std::make_shared<Counter>();
  // Drops the lines of the first install, so that the check for an empty log covers the second run
  // alone.
  s.log.lines.clear();
  Result r = s.Apply(next, counter);

  EXPECT_EQ(s.Gets("data/map0.mul"), 0) << "the moved file is not fetched";
  EXPECT_EQ(s.Read("data/map0.mul"), map);
  EXPECT_FALSE(platform::fs::StatIfExists(s.root + "/maps/map0.mul").value());
  EXPECT_FALSE(platform::fs::StatIfExists(s.root + "/data/map0.mul.part").value());
  EXPECT_EQ(r.Updated, std::vector<std::string>{"data/map0.mul"});
  EXPECT_EQ(r.Removed, 1);
  // Downloaded includes the copied bytes, so it equals Reused here, while the progress counter's
  // bytes stay 0 because nothing came over the network.
  EXPECT_EQ(r.Downloaded, static_cast<int64_t>(map.size()));
  EXPECT_EQ(r.Reused, static_cast<int64_t>(map.size()));
  EXPECT_TRUE(s.log.lines.empty()) << s.log.lines.front();
  EXPECT_EQ(counter->total, static_cast<int64_t>(map.size()));
  EXPECT_EQ(counter->reused, static_cast<int64_t>(map.size()));
  EXPECT_EQ(counter->bytes, 0);
  // The state remembers the new path, so the next run reads nothing.
  const state st = s.Make().loadState();
  ASSERT_EQ(st.Files.count("data/map0.mul"), 1u);
  EXPECT_EQ(st.Files.at("data/map0.mul").SHA256, Sha256Hex(map));
  EXPECT_EQ(st.Files.count("maps/map0.mul"), 0u);
}

TEST(LocalCopy, SwappedFilesAreCopiedFromEachOtherBeforeEitherIsReplaced) {
  Shard s;
  const std::string a = bigContent('a');
  const std::string b = bigContent('b');
  s.Apply(s.Release({{"a.mul", a}, {"b.mul", b}}));
  const int before = s.requests.Total();

  // Each file's new content exists at the other's path alone. Replacing a.mul first would destroy
  // the source of b.mul, so both copies must be finished before either goes into place.
  Result r = s.Apply(s.Release({{"a.mul", b}, {"b.mul", a}}));
  EXPECT_EQ(s.requests.Total(), before);
  EXPECT_EQ(s.Read("a.mul"), b);
  EXPECT_EQ(s.Read("b.mul"), a);
  EXPECT_EQ(r.Reused, static_cast<int64_t>(a.size() + b.size()));
}

TEST(LocalCopy, DuplicateListedTwice) {
  Shard s;
  const std::string art = bigContent('x', 70000);
  s.Apply(s.Release({{"art.mul", art}}));

  Result r = s.Apply(s.Release({{"art.mul", art}, {"a/art.mul", art}, {"b/art.mul", art}}));
  EXPECT_EQ(s.Gets("a/art.mul"), 0);
  EXPECT_EQ(s.Gets("b/art.mul"), 0);
  EXPECT_EQ(s.Gets("art.mul"), 1) << "only the first install fetched it";
  EXPECT_EQ(s.Read("a/art.mul"), art);
  EXPECT_EQ(s.Read("b/art.mul"), art);
  EXPECT_EQ(r.UpToDate, 1);
  // Two copies of 70000 bytes give 140000; the unchanged art.mul counts as up to date and adds
  // nothing.
  EXPECT_EQ(r.Reused, static_cast<int64_t>(2 * art.size()));
}

// A source the state cache no longer describes, or whose content changed while its size and
// modification time stayed, gives the file by download, with the same lines as any download.
TEST(LocalCopy, SourceNotAsTheCacheSaysFallsBackToDownload) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
  };
  const std::string sound = bigContent('s');
  std::string other = sound;
  // Flips one bit in the middle, so the size stays the same and the digest differs.
  other[other.size() / 2] ^= 1;
  const std::vector<Case> cases = {
      {"content changed behind the cache's back",
       [&](const std::string& path) {
         std::error_code ec;
         const auto mtime = std::filesystem::last_write_time(path, ec);
         ASSERT_FALSE(ec) << ec.message();
         ASSERT_TRUE(platform::fs::WriteFile(path, other, 0644).ok());
         // With size and modification time both as the cache remembers them, the source passes the
         // first look and the copy is made. The digest of the copied bytes is what rejects it.
         std::filesystem::last_write_time(path, mtime, ec);
         ASSERT_FALSE(ec) << ec.message();
       }},
      {"touched",
       [&](const std::string& path) {
         // Same size again, but the modification time is not put back, so the source can be
         // refused before any copying.
         ASSERT_TRUE(platform::fs::WriteFile(path, other, 0644).ok());
       }},
      {"gone", [&](const std::string& path) { ASSERT_TRUE(platform::fs::Remove(path).ok()); }},
      {"a folder now",
       [&](const std::string& path) {
         ASSERT_TRUE(platform::fs::Remove(path).ok());
         ASSERT_TRUE(platform::fs::MkdirAll(path, 0755).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shard s;
    s.Apply(s.Release({{"sound.mul", sound}}));
    c.spoil(s.root + "/sound.mul");

    manifest::Manifest next = s.Release({{"audio/sound.mul", sound}});
    s.log.lines.clear();
    Result r = s.Apply(next);
    EXPECT_EQ(s.Gets("audio/sound.mul"), 1);
    EXPECT_EQ(s.Read("audio/sound.mul"), sound);
    EXPECT_EQ(r.Reused, 0);
    // The whole log is compared, so a failed copy must not add a line of its own to the usual
    // download line.
    EXPECT_EQ(s.log.lines, std::vector<std::string>{"indiriliyor: audio/sound.mul (614407 bayt)"});
  }
}

// The copy itself checks what it copied: a source that is not what its caller was told gives
// no staging file.
TEST(LocalCopy, FillFromLocalChecksWhatItCopied) {
  ztest::TempDir dir;
  const std::string content = bigContent('f');
  const std::string from = dir.Write("from.bin", content);
  auto info = platform::fs::Stat(from);
  ASSERT_TRUE(info.ok());
  const std::string part = dir.Path("to/file.bin.part");
  const int64_t size = static_cast<int64_t>(content.size());
  const base::Context ctx = base::Context::Background();

  // The folder "to" does not exist yet; fillFromLocal creates it.
  EXPECT_TRUE(fillFromLocal(ctx, from, info->mtime_ns, part, size, Sha256Hex(content)).ok());
  EXPECT_EQ(ztest::ReadFileOrDie(part), content);

  // The staging file of the successful call above is still there. The failed copy writes to the
  // same path and must leave it removed, not restored.
  base::Error err = fillFromLocal(ctx, from, info->mtime_ns, part, size, Sha256Hex("other"));
  EXPECT_TRUE(err.Is(ErrSHA256Mismatch)) << err.message();
  EXPECT_FALSE(platform::fs::StatIfExists(part).value());
  // The digest is right in this call and the next, so the refusal comes from comparing time and
  // size, before the staging file is created.
  EXPECT_FALSE(fillFromLocal(ctx, from, info->mtime_ns + 1, part, size, Sha256Hex(content)).ok());
  EXPECT_FALSE(fillFromLocal(ctx, from, info->mtime_ns, part, size + 1, Sha256Hex(content)).ok());
  EXPECT_FALSE(platform::fs::StatIfExists(part).value());
  const base::Context canceled = base::Context::WithCancel(ctx);
  canceled.Cancel();
  err = fillFromLocal(canceled, from, info->mtime_ns, part, size, Sha256Hex(content));
  // Cancellation keeps its own identity instead of turning into a mismatch, so a caller can tell a
  // stopped run from a bad source.
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.message();
  EXPECT_FALSE(platform::fs::StatIfExists(part).value());
}

}  // namespace
}  // namespace updater
