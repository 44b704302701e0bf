// Application of an update: planning, downloads into staging files and the moves into place,
// with the install folder checked on disk after every outcome.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/platform/fs.h"
#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"

namespace updater {
namespace {

namespace stdfs = std::filesystem;
using testhelp::Requests;
using testhelp::Sha256Hex;

const char kPlatform[] = "test-os";

// Serves /patch/<name> from a table that tests may change between runs; a hook may run before
// a file is served.
class Site {
 public:
  Site() {
    srv_.server().Get(R"(/patch/(.+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        requests.Add(req);
                        std::function<void()> hook;
                        std::optional<std::string> body;
                        {
                          std::lock_guard<std::mutex> lock(mu_);
                          if (auto it = hooks_.find(req.path); it != hooks_.end())
                            hook = it->second;
                          if (auto it = files_.find(req.path); it != files_.end())
                            body = it->second;
                        }
                        if (hook) hook();
                        if (!body) {
                          res.status = 404;
                          return;
                        }
                        res.set_content(*body, "application/octet-stream");
                      });
    srv_.Start();
  }

  void Put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(body);
  }
  void Before(const std::string& path, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hooks_[path] = std::move(hook);
  }
  std::string URL(const std::string& path) const { return srv_.URL(path); }

  // A manifest entry for content published at /patch/files/<name>.
  manifest::File Entry(const std::string& path, const std::string& content,
                       const std::string& platform, const std::string& name, bool exec = false) {
    Put("/patch/files/" + name, content);
    manifest::File f;
    f.Path = path;
    f.Platform = platform;
    f.Size = static_cast<int64_t>(content.size());
    f.SHA256 = Sha256Hex(content);
    f.URL = "files/" + name;
    f.Exec = exec;
    return f;
  }

  Updater Make(const std::string& root, testhelp::Lines* log) const {
    Updater u;
    u.ManifestURL = srv_.URL("/patch/manifest.json");
    u.Root = root;
    u.Platform = kPlatform;
    u.Retries = 1;
    if (log) u.Logf = log->Func();
    return u;
  }

  Requests requests;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::function<void()>> hooks_;
  ztest::HttpServer srv_;
};

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> partFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".part") out.push_back(e.path().string());
  }
  return out;
}

TEST(Apply, FreshInstallThenNothingThenOneChange) {
  Site site;
  ztest::TempDir dir;
  const std::string root = dir.Path("games/zelka");
  // An older copy with other bits, and a file the manifest does not list.
  dir.Write("games/zelka/data/art.mul", "old art");
  stdfs::permissions(root + "/data/art.mul", stdfs::perms::owner_all);
  dir.Write("games/zelka/saves/mine.txt", "keep me");

  manifest::Manifest m;
  m.Format = 1;
  m.Version = "v1";
  m.Files.push_back(site.Entry("client/cuo", "#!/bin/sh\n", kPlatform, "cuo", true));
  m.Files.push_back(site.Entry("data/art.mul", "new art data", "all", "art.mul"));
  m.Files.back().URL = "/files/art.mul";  // one leading "/" stays below the manifest's folder
  m.Files.push_back(site.Entry("readme.txt", "hi", "", "readme.txt"));
  m.Files.back().URL = site.URL("/patch/files/readme.txt");
  m.Files.push_back(site.Entry("other.bin", "not for us", "other-os", "other.bin"));

  testhelp::Lines log;
  Updater u = site.Make(root, &log);
  ApplyOutcome first = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(first.err.ok()) << first.err.message();
  ASSERT_TRUE(first.result);
  EXPECT_EQ(first.result->Manifest, &m);
  EXPECT_TRUE(first.result->Raw.empty());
  EXPECT_EQ(first.result->Updated,
            (std::vector<std::string>{"client/cuo", "data/art.mul", "readme.txt"}));
  EXPECT_EQ(first.result->UpToDate, 0);
  EXPECT_EQ(first.result->Downloaded, 10 + 12 + 2);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"indiriliyor: client/cuo (10 bayt)",
                                                 "indiriliyor: data/art.mul (12 bayt)",
                                                 "indiriliyor: readme.txt (2 bayt)"}));

  EXPECT_EQ(ztest::ReadFileOrDie(root + "/client/cuo"), "#!/bin/sh\n");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/data/art.mul"), "new art data");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/readme.txt"), "hi");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/saves/mine.txt"), "keep me");
  EXPECT_FALSE(stdfs::exists(root + "/other.bin"));
  EXPECT_EQ(site.requests.Count("/patch/files/other.bin"), 0);
  EXPECT_EQ(modeOf(root + "/client/cuo"), 0755u);
  EXPECT_EQ(modeOf(root + "/data/art.mul"), 0644u);
  EXPECT_EQ(modeOf(root + "/readme.txt"), 0644u);
  EXPECT_TRUE(partFiles(root).empty());

  state saved = u.loadState();
  EXPECT_EQ(saved.Version, "v1");
  ASSERT_EQ(saved.Files.size(), 3u);
  for (const auto& f : {m.Files[0], m.Files[1], m.Files[2]}) {
    SCOPED_TRACE(f.Path);
    auto info = platform::fs::Stat(root + "/" + f.Path);
    ASSERT_TRUE(info.ok());
    const cacheEntry& e = saved.Files[f.Path];
    EXPECT_EQ(e.Size, f.Size);
    EXPECT_EQ(e.ModTime, info->mtime_ns);
    EXPECT_EQ(e.SHA256, f.SHA256);
  }

  // Nothing to do: judged from the cache, nothing requested, the state still saved.
  const int requests = site.requests.Total();
  log.lines.clear();
  m.Version = "v2";
  ApplyOutcome second = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(second.err.ok()) << second.err.message();
  EXPECT_EQ(second.result->UpToDate, 3);
  EXPECT_TRUE(second.result->Updated.empty());
  EXPECT_EQ(second.result->Downloaded, 0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(site.requests.Total(), requests);
  EXPECT_EQ(u.loadState().Version, "v2");

  // One listed file changes: only that one is fetched.
  m.Files[2] = site.Entry("readme.txt", "hello", "", "readme2.txt");
  ApplyOutcome third = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(third.err.ok()) << third.err.message();
  EXPECT_EQ(third.result->Updated, std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(third.result->UpToDate, 2);
  EXPECT_EQ(third.result->Downloaded, 5);
  EXPECT_EQ(log.lines, std::vector<std::string>{"indiriliyor: readme.txt (5 bayt)"});
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/readme.txt"), "hello");
  EXPECT_EQ(site.requests.Total(), requests + 1);
}

// The state file is replaced (a new inode) only when the run learned something, or when the
// file did not load as it was.
TEST(Apply, RunThatChangesNothingLeavesTheStateFileAlone) {
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto edit = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string text = ztest::ReadFileOrDie(path);
    text.replace(text.find(from), from.size(), to);
    ASSERT_TRUE(platform::fs::WriteFile(path, text, 0644).ok());
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& root, manifest::Manifest& m)> change;
    bool want_saved;
  } cases[] = {
      {"nothing changed", [](const std::string&, manifest::Manifest&) {}, false},
      {"another version", [](const std::string&, manifest::Manifest& m) { m.Version = "v2"; },
       true},
      {"a higher serial", [](const std::string&, manifest::Manifest& m) { m.Serial = 8; }, true},
      {"a file touched",
       [](const std::string& root, manifest::Manifest&) {
         stdfs::last_write_time(root + "/a.bin",
                                stdfs::last_write_time(root + "/a.bin") + std::chrono::seconds(5));
       },
       true},
      {"an entry that vouches for nothing",
       [&](const std::string& root, manifest::Manifest&) {
         edit(root + "/.zelka-state.json", "\"files\": {", "\"files\": {\"0\": {},");
       },
       true},
      {"a value of the wrong type",
       [&](const std::string& root, manifest::Manifest&) {
         edit(root + "/.zelka-state.json", "\"files\": {",
              "\"files\": {\"gone\": {\"size\": \"1\", \"mtime\": 2, \"sha256\": \"ab\"},");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    ztest::TempDir dir;
    manifest::Manifest m;
    m.Version = "v1";
    m.Serial = 7;
    m.Files.push_back(site.Entry("a.bin", "a", "all", "a.bin"));
    Updater u = site.Make(dir.path(), nullptr);
    ASSERT_TRUE(u.Apply(base::Context::Background(), m).err.ok());
    c.change(dir.path(), m);
    const auto before = inode(dir.Path(".zelka-state.json"));
    ApplyOutcome out = u.Apply(base::Context::Background(), m);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.result->UpToDate, 1);
    EXPECT_EQ(inode(dir.Path(".zelka-state.json")) != before, c.want_saved);
    state saved = u.loadState();
    EXPECT_FALSE(saved.Changed) << "what is saved loads as it is";
    EXPECT_EQ(saved.Version, m.Version);
    EXPECT_EQ(saved.Serial, m.Serial);
    ASSERT_EQ(saved.Files.count("a.bin"), 1u);
    auto info = platform::fs::Stat(dir.Path("a.bin"));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(saved.Files["a.bin"].ModTime, info->mtime_ns);
  }
}

TEST(Apply, NothingSelectedStillSavesTheVersion) {
  Site site;
  ztest::TempDir dir;
  dir.Write(".zelka-state.json",
            R"({"version": "v0", "files": {"gone.bin": {"size": 1, "mtime": 2, "sha256": "ab"}}})");
  manifest::Manifest m;
  m.Version = "v9";
  m.Files.push_back(site.Entry("a.bin", "a", "other-os", "a.bin"));
  Updater u = site.Make(dir.path(), nullptr);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result->UpToDate, 0);
  EXPECT_TRUE(out.result->Updated.empty());
  state saved = u.loadState();
  EXPECT_EQ(saved.Version, "v9");
  EXPECT_EQ(saved.Files.count("gone.bin"), 1u) << "entries of unlisted files stay";
  EXPECT_EQ(site.requests.Total(), 0);
}

TEST(Apply, KeepsTheHighestSerialApplied) {
  Site site;
  ztest::TempDir dir;
  Updater u = site.Make(dir.path(), nullptr);
  manifest::Manifest m;
  m.Version = "v1";
  for (int64_t serial : {4, 9, 0, 7}) {
    m.Serial = serial;
    ASSERT_TRUE(u.Apply(base::Context::Background(), m).err.ok());
  }
  EXPECT_EQ(u.loadState().Serial, 9);
}

TEST(Apply, FailedDownloadChangesNoInstalledFileAndKeepsFinishedWork) {
  Site site;
  ztest::TempDir dir;
  const std::string root = dir.path();
  dir.Write("a.bin", "old a");
  const std::string state_doc = R"({"version": "v0", "files": {}})";
  dir.Write(".zelka-state.json", state_doc);

  manifest::Manifest m;
  m.Version = "v1";
  m.Files.push_back(site.Entry("a.bin", "new a", "all", "a.bin"));
  m.Files.push_back(site.Entry("sub/b.bin", "new b", "all", "b.bin"));
  m.Files.back().URL = "files/missing.bin";
  m.Files.push_back(site.Entry("c.bin", "new c", "all", "c.bin"));

  Updater u = site.Make(root, nullptr);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.err.message(),
            "sub/b.bin: GET " + site.URL("/patch/files/missing.bin") + ": 404 Not Found");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/a.bin"), "old a");
  EXPECT_FALSE(stdfs::exists(root + "/sub/b.bin"));
  EXPECT_FALSE(stdfs::exists(root + "/c.bin"));
  // The verified download of a.bin waits for the next run; b.bin never got a byte.
  EXPECT_EQ(partFiles(root), std::vector<std::string>{root + "/a.bin.part"});
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/a.bin.part"), "new a");
  EXPECT_EQ(site.requests.Count("/patch/files/c.bin"), 0);
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/.zelka-state.json"), state_doc);

  // The next run takes a.bin from its staging file without asking the server for it.
  m.Files[1].URL = "files/b.bin";
  testhelp::Lines log;
  u = site.Make(root, &log);
  out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result->Updated, (std::vector<std::string>{"a.bin", "sub/b.bin", "c.bin"}));
  EXPECT_EQ(out.result->Downloaded, 15);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"indiriliyor: sub/b.bin (5 bayt)",
                                                 "indiriliyor: c.bin (5 bayt)"}));
  EXPECT_EQ(site.requests.Count("/patch/files/a.bin"), 1);
  for (const char* name : {"a", "b", "c"}) {
    std::string path = std::string(name) == "b" ? "/sub/b.bin" : "/" + std::string(name) + ".bin";
    EXPECT_EQ(ztest::ReadFileOrDie(root + path), "new " + std::string(name));
  }
  EXPECT_TRUE(partFiles(root).empty());
}

// What the next run does with each kind of staging file an earlier run may have left.
TEST(Apply, StagingFilesFromAnEarlierRun) {
  Site site;
  ztest::TempDir dir;
  const std::string root = dir.path();
  manifest::Manifest m;
  m.Version = "v2";
  // Complete and right: installed without a request.
  m.Files.push_back(site.Entry("done.bin", "finished download", "all", "done.bin"));
  dir.Write("done.bin.part", "finished download");
  // A right beginning: only the rest is asked for.
  m.Files.push_back(site.Entry("half.bin", "first half, second half", "all", "half.bin"));
  dir.Write("half.bin.part", "first half, ");
  // A beginning of another version: continued, found wrong, then fetched whole.
  m.Files.push_back(site.Entry("older.bin", "the new content", "all", "older.bin"));
  dir.Write("older.bin.part", "an old");
  // The listed size with other content, and more than the listed size: fetched whole.
  m.Files.push_back(site.Entry("wrong.bin", "right content", "all", "wrong.bin"));
  dir.Write("wrong.bin.part", "wrong content");
  m.Files.push_back(site.Entry("long.bin", "short", "all", "long.bin"));
  dir.Write("long.bin.part", "much too long");
  // The file is up to date already: its staging file goes.
  m.Files.push_back(site.Entry("same.bin", "same", "all", "same.bin"));
  dir.Write("same.bin", "same");
  dir.Write("same.bin.part", "leftover");

  Updater u = site.Make(root, nullptr);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result->UpToDate, 1);
  EXPECT_EQ(out.result->Updated.size(), 5u);
  for (const manifest::File& f : m.Files) {
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(Sha256Hex(ztest::ReadFileOrDie(root + "/" + f.Path)), f.SHA256);
  }
  EXPECT_TRUE(partFiles(root).empty());
  EXPECT_EQ(site.requests.Count("/patch/files/done.bin"), 0);
  EXPECT_EQ(site.requests.Count("/patch/files/half.bin"), 1);
  EXPECT_EQ(site.requests.Count("/patch/files/older.bin"), 2);
  EXPECT_EQ(site.requests.Count("/patch/files/wrong.bin"), 1);
  EXPECT_EQ(site.requests.Count("/patch/files/long.bin"), 1);
  EXPECT_EQ(site.requests.Ranges("/patch/files/half.bin"), std::vector<std::string>{"bytes=12-"});
  EXPECT_EQ(site.requests.Ranges("/patch/files/older.bin"),
            (std::vector<std::string>{"bytes=6-", ""}));
  EXPECT_EQ(site.requests.Ranges("/patch/files/wrong.bin"), std::vector<std::string>{""});
  EXPECT_EQ(site.requests.Ranges("/patch/files/long.bin"), std::vector<std::string>{""});
}

TEST(Apply, NotEnoughDiskSpaceStopsBeforeAnyRequest) {
  Site site;
  ztest::TempDir dir;
  const std::string root = dir.path();
  const std::string state_doc = R"({"version": "v0", "files": {}})";
  dir.Write(".zelka-state.json", state_doc);
  dir.Write("kept.bin.part", "kept");
  dir.Write("stale.bin.part", "stale staging file");
  manifest::Manifest m;
  m.Version = "v1";
  m.Files.push_back(site.Entry("kept.bin", "kept and more", "all", "kept.bin"));
  m.Files.push_back(site.Entry("stale.bin", "short", "all", "stale.bin"));
  manifest::File huge = site.Entry("huge.bin", "", "all", "huge.bin");
  huge.Size = 1'500'000'000'000'000'000;  // 1.5 EB
  m.Files.push_back(huge);

  testhelp::Lines log;
  Updater u = site.Make(root, &log);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  EXPECT_FALSE(out.result);
  const std::string msg = out.err.message();
  EXPECT_EQ(msg.rfind("yetersiz disk alani: 1,6 EB gerekli, ", 0), 0u) << msg;
  EXPECT_TRUE(msg.ends_with(" bos")) << msg;
  EXPECT_EQ(site.requests.Total(), 0);
  EXPECT_TRUE(log.lines.empty());
  // Nothing changed, not even a staging file that the run would have dropped.
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/kept.bin.part"), "kept");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/stale.bin.part"), "stale staging file");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/.zelka-state.json"), state_doc);
}

// The bytes a kept staging file holds are not needed again: a file larger than the free space
// passes the check when nearly all of it is kept (a sparse file, which takes no room).
TEST(Apply, KeptBytesCountAgainstTheSpaceNeeded) {
  Site site;
  ztest::TempDir dir;
  const std::string root = dir.path();
  constexpr int64_t kTiB = int64_t{1} << 40;
  auto free = platform::fs::FreeSpace(root);
  ASSERT_TRUE(free.ok()) << free.error().message();
  if (*free >= kTiB) GTEST_SKIP() << "the test folder has a terabyte free";
  manifest::Manifest m;
  m.Version = "v1";
  manifest::File big = site.Entry("big.bin", "", "all", "big.bin");
  big.Size = kTiB + 10;
  big.URL = "files/missing.bin";
  m.Files.push_back(big);
  Updater u = site.Make(root, nullptr);

  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  EXPECT_EQ(out.err.message().rfind("yetersiz disk alani: ", 0), 0u) << out.err.message();

  dir.Write("big.bin.part", "");
  stdfs::resize_file(root + "/big.bin.part", kTiB);
  out = u.Apply(base::Context::Background(), m);
  EXPECT_EQ(out.err.message(),
            "big.bin: GET " + site.URL("/patch/files/missing.bin") + ": 404 Not Found");
  EXPECT_EQ(site.requests.Ranges("/patch/files/missing.bin"),
            std::vector<std::string>{"bytes=1099511627776-"});
}

TEST(Apply, FailedMoveKeepsWhatWasMovedAndSavesNoState) {
  Site site;
  ztest::TempDir dir;
  const std::string root = dir.path();
  manifest::Manifest m;
  m.Version = "v1";
  m.Files.push_back(site.Entry("a.bin", "new a", "all", "a.bin"));
  m.Files.push_back(site.Entry("b.bin", "new b", "all", "b.bin"));
  m.Files.push_back(site.Entry("c.bin", "new c", "all", "c.bin"));
  // After planning, while the last file downloads, c.bin's name is taken by a non-empty folder.
  site.Before("/patch/files/c.bin", [&] { dir.Write("c.bin/occupied", "x"); });

  Updater u = site.Make(root, nullptr);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  EXPECT_EQ(out.err.message(),
            "c.bin: rename " + root + "/c.bin.part " + root + "/c.bin: Is a directory");
  ASSERT_TRUE(out.result) << "a failed move returns what was done";
  EXPECT_EQ(out.result->Updated, (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(out.result->Downloaded, 15);
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/a.bin"), "new a");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/b.bin"), "new b");
  EXPECT_TRUE(partFiles(root).empty());
  EXPECT_FALSE(stdfs::exists(root + "/.zelka-state.json"));
}

TEST(Apply, FolderWhereAFileBelongsStopsPlanning) {
  Site site;
  ztest::TempDir dir;
  dir.Write("data/inside", "x");
  manifest::Manifest m;
  m.Version = "v1";
  m.Files.push_back(site.Entry("a.bin", "a", "all", "a.bin"));
  m.Files.push_back(site.Entry("data", "d", "all", "data"));
  Updater u = site.Make(dir.path(), nullptr);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.err.message(), dir.Path("data") + " is a folder, expected a file");
  EXPECT_EQ(site.requests.Total(), 0);
  EXPECT_FALSE(stdfs::exists(dir.Path(".zelka-state.json")));
}

TEST(Apply, OneEntryPerPath) {
  Site site;
  ztest::TempDir dir;
  manifest::Manifest m;
  m.Version = "v1";
  m.Files.push_back(site.Entry("x.bin", "exact", kPlatform, "x-exact"));
  m.Files.push_back(site.Entry("y.bin", "y all", "all", "y-all"));
  m.Files.push_back(site.Entry("z.bin", "z", "all", "z"));
  m.Files.push_back(site.Entry("x.bin", "shared", "all", "x-all"));
  m.Files.push_back(site.Entry("y.bin", "y empty", "", "y-empty"));

  testhelp::Lines log;
  Updater u = site.Make(dir.path(), &log);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  // This platform's entry beats a shared one wherever it stands; of two shared ones the later
  // wins; the winners keep their own places.
  EXPECT_EQ(out.result->Updated, (std::vector<std::string>{"x.bin", "z.bin", "y.bin"}));
  EXPECT_EQ(out.result->Downloaded, 5 + 1 + 7);
  EXPECT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path("x.bin")), "exact");
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path("y.bin")), "y empty");
  EXPECT_EQ(site.requests.Count("/patch/files/x-all"), 0);
  EXPECT_EQ(site.requests.Count("/patch/files/y-all"), 0);

  ApplyOutcome again = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(again.err.ok()) << again.err.message();
  EXPECT_EQ(again.result->UpToDate, 3) << "dropped entries are not counted";
}

TEST(Apply, OneEntryPerPathWhateverTheLetterCase) {
  // On a case-insensitive volume these pairs name one file each, with one staging file.
  Site site;
  ztest::TempDir dir;
  manifest::Manifest m;
  m.Format = 1;
  m.Version = "v1";
  m.Files.push_back(site.Entry("Data/Art.mul", "exact", kPlatform, "art-exact"));
  m.Files.push_back(site.Entry("Docs/Read.txt", "empty", "", "read-empty"));
  m.Files.push_back(site.Entry("data/art.MUL", "shared", "all", "art-all"));
  m.Files.push_back(site.Entry("docs/READ.txt", "all", "all", "read-all"));
  m.Files.push_back(site.Entry("\xc3\x84.txt", "upper", "all", "a-upper"));  // "Ä.txt"
  m.Files.push_back(site.Entry("\xc3\xa4.txt", "lower", "", "a-lower"));     // "ä.txt"
  ASSERT_TRUE(m.Validate().ok()) << "a manifest that validation lets through";

  Updater u = site.Make(dir.path(), nullptr);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  // This platform's entry wins, then the later one.
  EXPECT_EQ(out.result->Updated,
            (std::vector<std::string>{"Data/Art.mul", "docs/READ.txt", "\xc3\xa4.txt"}));
  for (const char* dropped : {"art-all", "read-empty", "a-upper"}) {
    EXPECT_EQ(site.requests.Count(std::string("/patch/files/") + dropped), 0) << dropped;
  }
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path("Data/Art.mul")), "exact");
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path("docs/READ.txt")), "all");
}

// A download goes to the target with ".part" appended. When that is another listed file, the
// download would overwrite it and its move would install the wrong content under the other name
// (and the state would vouch for it), so the update stops before anything is fetched.
TEST(Apply, StagingFileThatIsAListedFileStopsBeforeDownloads) {
  struct Case {
    const char* name;
    std::string platform;                // the updater's platform
    std::vector<std::string> paths;      // listed in this order
    std::vector<std::string> installed;  // already up to date
    std::string want;                    // empty: the update succeeds
  } cases[] = {
      {"staging file listed first",
       kPlatform,
       {"x.part", "x"},
       {},
       R"("x.part" is both a listed file and the staging file of "x")"},
      {"staging file listed last",
       kPlatform,
       {"d/x", "d/x.part"},
       {},
       R"("d/x.part" is both a listed file and the staging file of "d/x")"},
      {"installed file would be overwritten",
       kPlatform,
       {"x", "x.part"},
       {"x.part"},
       R"("x.part" is both a listed file and the staging file of "x")"},
      {"other letter case on a macOS disk",
       "darwin-arm64",
       {"X.PART", "x"},
       {},
       R"("X.PART" is both a listed file and the staging file of "x")"},
      {"other letter case on a disk that tells them apart", kPlatform, {"X.PART", "x"}, {}, ""},
      {"only the listed file is downloaded", kPlatform, {"x", "x.part"}, {"x"}, ""},
      {"a staging file of a staging file", kPlatform, {"x.part", "x.part.part"}, {"x.part"}, ""},
      {"a listed file is no leftover of an up-to-date one",
       kPlatform,
       {"x", "x.part", "y"},
       {"x", "x.part"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    ztest::TempDir dir;
    manifest::Manifest m;
    m.Version = "v1";
    for (const std::string& path : c.paths) {
      std::string name = "f";
      name += std::to_string(m.Files.size());
      m.Files.push_back(site.Entry(path, "content of " + path, "all", name));
    }
    for (const std::string& path : c.installed) dir.Write(path, "content of " + path);
    Updater u = site.Make(dir.path(), nullptr);
    u.Platform = c.platform;
    ApplyOutcome out = u.Apply(base::Context::Background(), m);
    EXPECT_EQ(out.err.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_FALSE(out.result);
      EXPECT_EQ(site.requests.Total(), 0);
      EXPECT_FALSE(stdfs::exists(dir.Path(".zelka-state.json")));
      for (const std::string& path : c.installed) {
        EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(path)), "content of " + path);
      }
      continue;
    }
    // Every file holds its own content.
    for (const std::string& path : c.paths) {
      EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(path)), "content of " + path) << path;
    }
  }
}

TEST(Apply, InstallRootThatCannotBeMade) {
  Site site;
  ztest::TempDir dir;
  dir.Write("file", "x");
  manifest::Manifest m;
  m.Version = "v1";
  Updater u = site.Make(dir.Path("file/root"), nullptr);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  EXPECT_FALSE(out.result);
  EXPECT_NE(out.err.message().find("Not a directory"), std::string::npos) << out.err.message();
}

}  // namespace
}  // namespace updater
