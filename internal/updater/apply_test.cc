// Application of an update: planning, downloads into staging files and the moves into place,
// with the install folder checked on disk after every outcome.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/manifest/encode.h"
#include "internal/platform/fs.h"
#include "internal/testing/badserver.h"
#include "internal/testing/testing.h"
#include "internal/testing/tlsserver.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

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
                        if (auto it = stalls_.find(req.path); it != stalls_.end()) {
                          it->second.stall->Serve(res, it->second.head, it->second.length);
                          return;
                        }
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
  int port() const { return srv_.port(); }
  // Serves path through stall, with head as the beginning of a body of length bytes. Set up
  // before the first request.
  void Stalled(const std::string& path, const testhelp::Stall& stall, std::string head,
               size_t length) {
    stalls_[path] = {&stall, std::move(head), length};
  }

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
  struct StalledBody {
    const testhelp::Stall* stall;
    std::string head;
    size_t length;
  };
  std::map<std::string, StalledBody> stalls_;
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

// Gives dir an installed "a.bin" of an older version and a state file; returns the state file.
std::string oldInstall(ztest::TempDir& dir) {
  const std::string state_doc = R"({"version": "v0", "files": {}})";
  dir.Write("a.bin", "old a");
  dir.Write(".zelka-state.json", state_doc);
  return state_doc;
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
  EXPECT_EQ(u.loadState().Serials, (std::map<std::string, int64_t>{{serialKey(u), 9}}));

  // Under another manifest URL the count starts afresh; the first URL's serial is kept, and
  // "serial" (what older launchers read) is the serial of the URL used last.
  Updater moved = u;
  moved.ManifestURL = "https://new.example/patch/manifest.json";
  m.Serial = 5;
  ASSERT_TRUE(moved.Apply(base::Context::Background(), m).err.ok());
  state after = moved.loadState();
  EXPECT_EQ(after.Serial, 5);
  EXPECT_EQ(after.Serials,
            (std::map<std::string, int64_t>{{serialKey(u), 9}, {serialKey(moved), 5}}));
}

// What a failure at each stage of an update leaves, and what the next run, once the fault is
// gone, does with it. Until the first move, no installed file changes: a failed fill keeps its
// finished staging files for the next run (which takes them without a request), a failed flush
// removes them (their content may not be on the disk). A failed move keeps the files moved
// before it, removes the staging files left, and saves no state, so that the next run judges
// every file again and fetches only what is missing. The state file is written only by a commit
// that ends well.
TEST(Apply, WhatAFailureAtEachStageLeaves) {
  struct Case {
    const char* stage;
    // Sets the fault up, before the run.
    std::function<void(Site&, ztest::TempDir&, manifest::Manifest&)> inject;
    // Takes the fault away again, before the next run.
    std::function<void(Site&, ztest::TempDir&, manifest::Manifest&)> heal;
    // The run's error; empty: none.
    std::function<std::string(const Site&, const std::string& root)> err;
    // Files the run moved into place (Result::Updated, present only for a failure once the
    // moves have begun); the others are as before the run: "a.bin" old, the others no file.
    std::optional<std::vector<std::string>> updated;
    std::vector<std::string> staging_kept;  // with their new content
    bool state_written;
    int requests;                           // made by the run
    std::vector<std::string> fetched_next;  // by the next run
  };
  const auto none = [](Site&, ztest::TempDir&, manifest::Manifest&) {};
  const std::vector<std::string> all = {"a.bin", "sub/b.bin", "c.bin"};
  const Case cases[] = {
      {"fill",
       [](Site&, ztest::TempDir&, manifest::Manifest& m) { m.Files[1].URL = "files/missing.bin"; },
       [](Site&, ztest::TempDir&, manifest::Manifest& m) { m.Files[1].URL = "files/b.bin"; },
       [](const Site& site, const std::string&) {
         return "sub/b.bin: GET " + site.URL("/patch/files/missing.bin") + ": 404 Not Found";
       },
       std::nullopt,
       {"a.bin"},
       false,
       2,
       {"sub/b.bin", "c.bin"}},
      {"flush",
       [](Site&, ztest::TempDir&, manifest::Manifest&) { platform::fs::FailNextSyncFiles(EIO); },
       none,
       [](const Site&, const std::string& root) {
         return "sync " + root + "/a.bin.part: Input/output error";
       },
       std::nullopt,
       {},
       false,
       3,
       all},
      {"move",
       // After planning, while the last file downloads, c.bin's name is taken by a non-empty
       // folder.
       [](Site& site, ztest::TempDir& dir, manifest::Manifest&) {
         site.Before("/patch/files/c.bin", [&dir] { dir.Write("c.bin/occupied", "x"); });
       },
       [](Site& site, ztest::TempDir& dir, manifest::Manifest&) {
         site.Before("/patch/files/c.bin", [] {});
         stdfs::remove_all(dir.Path("c.bin"));
       },
       [](const Site&, const std::string& root) {
         return "c.bin: rename " + root + "/c.bin.part " + root + "/c.bin: Is a directory";
       },
       std::vector<std::string>{"a.bin", "sub/b.bin"},
       {},
       false,
       3,
       {"c.bin"}},
      {"none", none, none, nullptr, all, {}, true, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    Site site;
    ztest::TempDir dir;
    const std::string root = dir.path();
    const std::string state_doc = oldInstall(dir);
    manifest::Manifest m;
    m.Version = "v1";
    for (const std::string& path : all) {
      const std::string name = path.substr(path.rfind('/') + 1);
      m.Files.push_back(site.Entry(path, "new " + name.substr(0, 1), "all", name));
    }
    auto content = [&m](const std::string& path) {
      for (size_t i = 0; i < m.Files.size(); ++i) {
        if (m.Files[i].Path == path) return "new " + std::string(1, static_cast<char>('a' + i));
      }
      return std::string();
    };
    c.inject(site, dir, m);

    Updater u = site.Make(root, nullptr);
    u.Transfers = 1;  // one file at a time: after a failed fill, c.bin was never begun
    ApplyOutcome out = u.Apply(base::Context::Background(), m);
    EXPECT_EQ(out.err.message(), c.err ? c.err(site, root) : "");
    ASSERT_EQ(static_cast<bool>(out.result), c.updated.has_value());
    if (out.result) {
      EXPECT_EQ(out.result->Updated, *c.updated);
      EXPECT_EQ(out.result->Downloaded, 15) << "every file of the plan was filled";
    }
    const std::vector<std::string> moved = c.updated.value_or(std::vector<std::string>{});
    for (const std::string& path : all) {
      const bool is_moved = std::find(moved.begin(), moved.end(), path) != moved.end();
      if (is_moved) {
        EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(path)), content(path)) << path;
      } else if (path == "a.bin") {
        EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(path)), "old a");
      } else {
        EXPECT_FALSE(stdfs::is_regular_file(dir.Path(path))) << path;
      }
    }
    std::vector<std::string> want_parts;
    for (const std::string& path : c.staging_kept) {
      want_parts.push_back(dir.Path(path + ".part"));
      EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(path + ".part")), content(path));
    }
    EXPECT_EQ(partFiles(root), want_parts);
    const std::string state_after = ztest::ReadFileOrDie(dir.Path(".zelka-state.json"));
    EXPECT_EQ(state_after != state_doc, c.state_written) << state_after;
    EXPECT_EQ(site.requests.Total(), c.requests);

    // The next run, with the fault gone, completes the update and fetches only what it lacks.
    c.heal(site, dir, m);
    testhelp::Lines log;
    u = site.Make(root, &log);
    const int before = site.requests.Total();
    out = u.Apply(base::Context::Background(), m);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    std::vector<std::string> want_updated;
    std::vector<std::string> want_lines;
    for (const std::string& path : all) {
      if (std::find(moved.begin(), moved.end(), path) != moved.end()) continue;
      want_updated.push_back(path);
      if (std::find(c.fetched_next.begin(), c.fetched_next.end(), path) != c.fetched_next.end()) {
        want_lines.push_back("indiriliyor: " + path + " (5 bayt)");
      }
    }
    EXPECT_EQ(out.result->Updated, want_updated);
    EXPECT_EQ(out.result->Downloaded, static_cast<int64_t>(5 * want_updated.size()));
    EXPECT_EQ(log.lines, want_lines);
    EXPECT_EQ(site.requests.Total() - before, static_cast<int>(c.fetched_next.size()));
    for (const std::string& path : all) {
      EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(path)), content(path)) << path;
    }
    EXPECT_TRUE(partFiles(root).empty());
    EXPECT_NE(ztest::ReadFileOrDie(dir.Path(".zelka-state.json")).find("\"v1\""),
              std::string::npos);
  }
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

// Records what the download phase tells its watcher; Bytes may come from several threads.
struct Watcher : DownloadProgress {
  std::mutex mu;
  int64_t files = -1, total = -1, done = -1;
  std::vector<std::pair<int64_t, std::string>> started;  // k and path of each File
  int64_t bytes = 0;
  bool dropped = false;  // a negative Bytes came
  int finished = 0;

  void Start(int64_t f, int64_t t, int64_t d) override {
    std::lock_guard<std::mutex> lock(mu);
    files = f;
    total = t;
    done = d;
  }
  void File(int64_t k, std::string_view path, int64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    started.emplace_back(k, std::string(path));
  }
  void Bytes(int64_t n) override {
    std::lock_guard<std::mutex> lock(mu);
    bytes += n;
    dropped = dropped || n < 0;
  }
  void Finish() override {
    std::lock_guard<std::mutex> lock(mu);
    ++finished;
  }
};

TEST(Apply, TheWatcherCountsEveryByteOnceWhenFilesStartOver) {
  // The server answers every range with the whole file: the bytes of a cut response, and those
  // an earlier run left, count for nothing once the file starts over.
  ztest::BadServer srv;
  srv.SetRangeMode(ztest::BadServer::RangeMode::kIgnore);
  ztest::TempDir dir;
  const std::string a(1000, 'a');
  const std::string b(2000, 'b');
  srv.Put("/patch/files/a.bin", a);
  srv.Put("/patch/files/b.bin", b);
  srv.CutNext({{.at = 700}});
  dir.Write("b.bin.part", b.substr(0, 500));
  manifest::Manifest m;
  m.Version = "v1";
  m.Files = {testhelp::FileEntry("a.bin", a), testhelp::FileEntry("b.bin", b)};
  auto watcher = std::make_shared<Watcher>();
  Updater u;
  u.ManifestURL = srv.URL("/patch/manifest.json");
  u.Root = dir.path();
  u.Platform = kPlatform;
  u.Progress = watcher;

  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path("a.bin")), a);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path("b.bin")), b);
  EXPECT_EQ(srv.Heads().size(), 3u) << "a.bin twice, b.bin once";
  EXPECT_EQ(watcher->files, 2);
  EXPECT_EQ(watcher->total, 3000);
  EXPECT_EQ(watcher->done, 500);
  EXPECT_EQ(watcher->started,
            (std::vector<std::pair<int64_t, std::string>>{{1, "a.bin"}, {2, "b.bin"}}));
  EXPECT_TRUE(watcher->dropped);
  EXPECT_EQ(watcher->done + watcher->bytes, watcher->total);
  EXPECT_EQ(watcher->finished, 1);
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

// Takes the flush counts when the download phase ends.
class FlushesAtFinish : public DownloadProgress {
 public:
  void Finish() override { counts = platform::fs::Flushes(); }
  platform::fs::FlushCounts counts;
};

// The downloads leave their staging files unflushed; one barrier flushes all of them, a file
// kept from an earlier run included, before the first move.
TEST(Apply, StagingFilesAreFlushedTogetherBeforeTheMoves) {
  Site site;
  ztest::TempDir dir;
  manifest::Manifest m;
  m.Version = "v1";
  m.Files.push_back(site.Entry("kept.bin", "kept from before", "all", "kept.bin"));
  dir.Write("kept.bin.part", "kept from before");
  for (const char* name : {"a.bin", "sub/b.bin", "c.bin", "d.bin"}) {
    m.Files.push_back(site.Entry(name, std::string("content of ") + name, "all", name));
  }
  Updater u = site.Make(dir.path(), nullptr);
  auto watch = std::make_shared<FlushesAtFinish>();
  u.Progress = watch;

  const platform::fs::FlushCounts before = platform::fs::Flushes();
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  const platform::fs::FlushCounts after = platform::fs::Flushes();
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result->Updated.size(), 5u);
  EXPECT_EQ(watch->counts.files - before.files, 0) << "no file flushed in the download phase";
  EXPECT_EQ(watch->counts.filesystems - before.filesystems, 0);
  EXPECT_EQ(after.barriers - before.barriers, 1);
  EXPECT_EQ(after.filesystems - before.filesystems, 1) << "one flush of the file system";
  EXPECT_EQ(after.files - before.files, 0) << "no file is flushed on its own";
  for (const manifest::File& f : m.Files) {
    EXPECT_EQ(Sha256Hex(ztest::ReadFileOrDie(dir.Path(f.Path))), f.SHA256) << f.Path;
  }

  // Nothing to download: nothing to flush.
  const platform::fs::FlushCounts noop = platform::fs::Flushes();
  ASSERT_TRUE(u.Apply(base::Context::Background(), m).err.ok());
  EXPECT_EQ(platform::fs::Flushes().barriers, noop.barriers);
}

// Records what the download phase reports, from any thread.
class Watch : public DownloadProgress {
 public:
  void File(int64_t k, std::string_view path, int64_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    files_.push_back(std::to_string(k) + " " + std::string(path));
  }
  void Bytes(int64_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_ += n;
  }
  std::vector<std::string> files() {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
  }
  int64_t bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> files_;
  int64_t bytes_ = 0;
};

// Several downloads are under way at once, and what the log shows is what one download after
// another would have shown: the first file is answered only once the others have ended, one of
// them after a retry.
TEST(Apply, DownloadsAtOnceLogInPlanOrder) {
  Site site;
  ztest::TempDir dir;
  manifest::Manifest m;
  m.Version = "v1";
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) {
    m.Files.push_back(site.Entry(name, std::string("content of ") + name, "all", name));
  }
  // c.bin is missing at first; its first request puts it in place for the retry.
  m.Files[2].URL = "files/c-late.bin";
  site.Before("/patch/files/c-late.bin",
              [&] { site.Put("/patch/files/c-late.bin", "content of c.bin"); });
  std::atomic<bool> overlapped{false};
  site.Before("/patch/files/a.bin", [&] {
    overlapped = testhelp::WaitFor([&] {
      return site.requests.Count("/patch/files/c-late.bin") == 2 &&
             site.requests.Count("/patch/files/e.bin") == 1;
    });
  });

  testhelp::Lines log;
  Updater u = site.Make(dir.path(), &log);
  u.Retries = 3;
  auto watch = std::make_shared<Watch>();
  u.Progress = watch;
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_TRUE(overlapped) << "the other downloads ran while the first one waited";
  EXPECT_EQ(out.result->Updated,
            (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "indiriliyor: a.bin (16 bayt)", "indiriliyor: b.bin (16 bayt)",
                           "indiriliyor: c.bin (16 bayt)",
                           "tekrar deneniyor (1/3): GET " + site.URL("/patch/files/c-late.bin") +
                               ": 404 Not Found",
                           "indiriliyor: d.bin (16 bayt)", "indiriliyor: e.bin (16 bayt)"}));
  EXPECT_EQ(watch->files(),
            (std::vector<std::string>{"1 a.bin", "2 b.bin", "3 c.bin", "4 d.bin", "5 e.bin"}));
  EXPECT_EQ(watch->bytes(), 5 * 16);
  for (const manifest::File& f : m.Files) {
    EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(f.Path)), "content of " + f.Path);
  }
}

// When downloads fail, the error is that of the first failing file in plan order, even when a
// later one failed first; downloads of files after the failure stop and keep what arrived, and
// the log shows nothing past the reported file.
TEST(Apply, FirstFailureInPlanOrderStopsTheLaterDownloads) {
  Site site;
  ztest::TempDir dir;
  const std::string root = dir.path();
  manifest::Manifest m;
  m.Version = "v1";
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    m.Files.push_back(site.Entry(name, std::string("content of ") + name, "all", name));
  }
  m.Files[0].URL = "files/a-missing.bin";
  m.Files[1].URL = "files/b-missing.bin";
  // c.bin and d.bin hang after a few bytes; then b.bin fails, and after it a.bin.
  site.Before("/patch/files/b-missing.bin", [&] {
    testhelp::WaitFor([&] {
      return site.requests.Count("/patch/files/c.bin") == 1 &&
             site.requests.Count("/patch/files/d.bin") == 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  site.Before("/patch/files/a-missing.bin", [&] {
    testhelp::WaitFor([&] { return site.requests.Count("/patch/files/b-missing.bin") == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  testhelp::Stall stall_c;
  testhelp::Stall stall_d;
  site.Stalled("/patch/files/c.bin", stall_c, "content", 16);
  site.Stalled("/patch/files/d.bin", stall_d, "cont", 16);

  testhelp::Lines log;
  Updater u = site.Make(root, &log);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.err.message(),
            "a.bin: GET " + site.URL("/patch/files/a-missing.bin") + ": 404 Not Found");
  EXPECT_FALSE(stall_c.Ended()) << "c.bin was stopped, not waited for";
  EXPECT_FALSE(stall_d.Ended()) << "d.bin was stopped, not waited for";
  EXPECT_EQ(log.lines, std::vector<std::string>{"indiriliyor: a.bin (16 bayt)"});
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/c.bin.part"), "content");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/d.bin.part"), "cont");
  EXPECT_EQ(partFiles(root).size(), 2u);
  for (const manifest::File& f : m.Files) EXPECT_FALSE(stdfs::exists(root + "/" + f.Path));
}

// Planning looks many files up at once; each must still be judged by its own lookup. Out of
// 3,000 installed files, the ones missing or of another size are the only ones fetched. Then
// the same with the state file's look-ahead, as a run makes it while the manifest is fetched,
// for files it lists and files it does not.
TEST(Apply, ManyFilesEachJudgedByItsOwnLookup) {
  Site site;
  ztest::TempDir dir;
  manifest::Manifest m;
  m.Version = "v1";
  std::vector<std::string> want_updated;
  for (int i = 0; i < 3000; ++i) {
    const std::string path = base::Format("d%02d/f%04d.bin", i % 37, i);
    const std::string content = base::Format("content %d", i);
    m.Files.push_back(site.Entry(path, content, "all", base::Format("%d", i)));
    if (i % 11 == 5) {
      want_updated.push_back(path);  // missing
    } else if (i % 7 == 3) {
      dir.Write(path, content + "!");  // another size
      want_updated.push_back(path);
    } else {
      dir.Write(path, content);
    }
  }
  std::sort(m.Files.begin(), m.Files.end(),
            [](const manifest::File& a, const manifest::File& b) { return a.Path < b.Path; });
  std::sort(want_updated.begin(), want_updated.end());
  Updater u = site.Make(dir.path(), nullptr);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Updated, want_updated);
  EXPECT_EQ(out.result->UpToDate, 3000 - static_cast<int64_t>(want_updated.size()));
  EXPECT_EQ(site.requests.Total(), static_cast<int>(want_updated.size()));

  // Every file is installed and in the state file. Some change size or go, some are added.
  want_updated.clear();
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const std::string& path = m.Files[i].Path;
    if (i % 13 == 4) {
      stdfs::remove(dir.Path(path));
      want_updated.push_back(path);
    } else if (i % 17 == 9) {
      dir.Write(path, "changed, and longer than before");
      want_updated.push_back(path);
    }
  }
  for (int i = 0; i < 40; ++i) {
    const std::string path = base::Format("new/n%02d.bin", i);
    m.Files.push_back(site.Entry(path, base::Format("new %d", i), "all", "new" + path));
    if (i % 2 == 0) {
      dir.Write(path, base::Format("new %d", i));  // installed by hand: hashed, not fetched
    } else {
      want_updated.push_back(path);
    }
  }
  std::sort(want_updated.begin(), want_updated.end());
  std::stable_sort(
      m.Files.begin(), m.Files.end(),
      [](const manifest::File& a, const manifest::File& b) { return a.Path < b.Path; });
  state st = u.loadState();
  FoundFiles found = lookAhead(u, st);
  EXPECT_EQ(found.size(), 3000u);
  const int requests_before = site.requests.Total();
  ApplyOutcome again = u.Apply(base::Context::Background(), m, std::move(st), std::move(found));
  ASSERT_TRUE(again.err.ok()) << again.err.message();
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.result->Updated, want_updated);
  EXPECT_EQ(again.result->UpToDate, 3040 - static_cast<int64_t>(want_updated.size()));
  EXPECT_EQ(site.requests.Total() - requests_before, static_cast<int>(want_updated.size()));
}

// The look-ahead finds files and missing entries; a lookup that fails leaves no answer, so that
// judging the file looks again and meets the error itself.
TEST(State, LookAheadFindsWhatIsThere) {
  ztest::TempDir dir;
  dir.Write("here/a.bin", "abc");
  dir.Write("plain", "x");
  Updater u;
  u.Root = dir.path();
  state s;
  for (const char* path : {"here/a.bin", "gone.bin", "plain/child"}) s.Files[path] = {};
  FoundFiles found = lookAhead(u, s);
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(found.at("here/a.bin"));
  EXPECT_EQ(found.at("here/a.bin")->size, 3);
  EXPECT_FALSE(found.at("gone.bin"));
  EXPECT_FALSE(found.contains("plain/child"));

  manifest::File f;
  f.Path = "plain/child";
  f.Size = 1;
  auto judged = matches(s, f, dir.Path("plain/child"));
  EXPECT_EQ(judged.error().message(), "stat " + dir.Path("plain/child") + ": Not a directory");
}

// Threads that join the look-ahead once it has begun take slices of it; every path still gets
// its own answer.
TEST(State, LookAheadSharedByLateHelpers) {
  ztest::TempDir dir;
  state s;
  for (int i = 0; i < 2000; ++i) {
    const std::string path = base::Format("d%d/f%04d", i % 9, i);
    if (i % 3 != 0) dir.Write(path, std::string(static_cast<size_t>(i % 50), 'x'));
    s.Files[path] = {};
  }
  Updater u;
  u.Root = dir.path();
  std::vector<std::thread> helpers;
  FoundFiles found_all = lookAhead(u, s, [&helpers](std::shared_ptr<lookupWork> work) {
    for (int t = 0; t < 3; ++t) helpers.emplace_back([work] { work->Help(); });
  });
  for (std::thread& t : helpers) t.join();
  ASSERT_EQ(found_all.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    const auto& found = found_all.at(base::Format("d%d/f%04d", i % 9, i));
    ASSERT_EQ(found.has_value(), i % 3 != 0) << i;
    if (found) {
      EXPECT_EQ(found->size, i % 50) << i;
    }
  }
}

// Against a server that speaks HTTP/2, every file is installed verified, near or far. From a
// far one (its answers to the manifest's requests began 20 ms late), the manifest, its signature
// and every download are streams of one connection; from a near one, the downloads are spread
// over connections of their own that speak HTTP/1.1, at most 8 in all.
TEST(Apply, NearAndFarServersOverHTTP2) {
  for (bool far : {false, true}) {
    SCOPED_TRACE(far ? "far" : "near");
    Site site;
    ztest::Http2Server h2(site.port());
    ztest::EnvGuard trust("SSL_CERT_FILE", h2.CertFile());
    ztest::TempDir dir;
    manifest::Manifest m;
    m.Format = 1;
    m.Version = "v1";
    std::vector<std::string> contents;
    for (int i = 0; i < 12; ++i) {
      const std::string name = base::Format("f%d.bin", i);
      std::string content(static_cast<size_t>(40000 + 1000 * i), static_cast<char>('a' + i));
      m.Files.push_back(site.Entry(name, content, "all", name));
      contents.push_back(std::move(content));
      // Every download takes a while, so that every lane has begun one before the first lane
      // could have taken them all.
      site.Before("/patch/files/" + name,
                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    }
    const std::string doc = manifest::Encode(m);
    site.Put("/patch/manifest.json", doc);
    site.Put("/patch/manifest.json.sig", ztest::SignWithTestKey(doc));
    if (far) {
      for (const char* path : {"/patch/manifest.json", "/patch/manifest.json.sig"}) {
        site.Before(path, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
      }
    }

    Updater u = site.Make(dir.path(), nullptr);
    u.ManifestURL = h2.URL("/patch/manifest.json");
    u.PublicKey = testhelp::TestKey();
    // A loopback server on a busy machine may take 5 ms to answer: the near case does not
    // depend on how busy the machine is.
    if (!far) u.FarWait = std::chrono::hours(1);
    auto fetched = u.FetchManifest(base::Context::Background());
    ASSERT_TRUE(fetched.ok()) << fetched.error().message();
    ApplyOutcome out =
        u.Apply(base::Context::Background(), fetched->Manifest, fetched->State, fetched->Found);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    ASSERT_EQ(out.result->Updated.size(), m.Files.size());
    for (size_t i = 0; i < m.Files.size(); ++i) {
      EXPECT_TRUE(ztest::ReadFileOrDie(dir.Path(m.Files[i].Path)) == contents[i])
          << m.Files[i].Path;
    }

    auto log = h2.Log(2 + m.Files.size());
    ASSERT_EQ(log.size(), 2 + m.Files.size());
    std::set<std::string> connections;
    size_t http1 = 0;
    for (const auto& l : log) {
      connections.insert(l.connection);
      if (l.protocol == "HTTP/1.1") ++http1;
    }
    EXPECT_EQ(log[0].protocol, "HTTP/2.0");
    if (far) {
      EXPECT_EQ(connections.size(), 1u) << "the downloads did not share the manifest's connection";
      EXPECT_EQ(http1, 0u);
    } else {
      EXPECT_GE(connections.size(), 2u) << "the downloads shared one connection";
      EXPECT_LE(connections.size(), 8u);
      EXPECT_GE(http1, 1u) << "no download came over a connection of its own";
      // Only the manifest's own connection speaks HTTP/2.
      for (const auto& l : log) {
        if (l.connection != log[0].connection) {
          EXPECT_EQ(l.protocol, "HTTP/1.1") << l.uri;
        }
      }
    }
  }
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
  EXPECT_EQ(FolderInTheWay(out.err), dir.Path("data")) << "the folder to remove";
  EXPECT_EQ(site.requests.Total(), 0);
  EXPECT_FALSE(stdfs::exists(dir.Path(".zelka-state.json")));

  // A folder where a file to download has its staging file (left by a release that listed
  // "a.bin.part/inside") would fail every download of it: named as well.
  ztest::TempDir other;
  other.Write("a.bin.part/inside", "x");
  m.Files.pop_back();
  u.Root = other.path();
  out = u.Apply(base::Context::Background(), m);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.err.message(), other.Path("a.bin.part") + " is a folder, expected a file");
  EXPECT_EQ(FolderInTheWay(out.err), other.Path("a.bin.part"));
  EXPECT_EQ(site.requests.Total(), 0);
  EXPECT_FALSE(stdfs::exists(other.Path(".zelka-state.json")));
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

// Everything under root, files and folders, as relative paths.
std::set<std::string> treeOf(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(stdfs::relative(it->path(), root).string());
  }
  return out;
}

// A download goes to the target with ".part" appended. When that is another listed file, the
// download would overwrite it and its move would install the wrong content under the other name
// (and the state would vouch for it); when it is a folder of another listed file, or a listed
// file is a folder of another, or two listed names are one file on the disk, one of them can
// never be installed and every later run would stop on it. So the update stops before anything
// is fetched, and nothing under the install root changes.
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
      {"a file and a folder of another",
       kPlatform,
       {"x", "x/y"},
       {},
       R"("x" is both a listed file and a folder of "x/y")"},
      {"a folder of another listed first",
       kPlatform,
       {"d/x/y", "d/x"},
       {"d/x/y"},
       R"("d/x" is both a listed file and a folder of "d/x/y")"},
      {"a folder of another in other letters on a macOS disk",
       "darwin-arm64",
       {"D/X/y", "d/x"},
       {},
       R"("d/x" is both a listed file and a folder of "D/X/y")"},
      {"a staging file that is a folder of another",
       kPlatform,
       {"x", "x.part/y"},
       {},
       R"("x.part" is both the staging file of "x" and a folder of "x.part/y")"},
      {"no staging file when the file is up to date", kPlatform, {"x", "x.part/y"}, {"x"}, ""},
      {"two spellings of one name on a macOS disk",
       "darwin-arm64",
       {"\xc3\xa9", "e\xcc\x81"},
       {},
       "\"\xc3\xa9\" and \"e\xcc\x81\" name one file on the install disk"},
      {"final and other sigma on a macOS disk",
       "darwin-arm64",
       {"d/\xcf\x82", "d/\xcf\x83.part"},
       {},
       "\"d/\xcf\x83.part\" is both a listed file and the staging file of \"d/\xcf\x82\""},
      {"dotted and dotless i are two files on a macOS disk",
       "darwin-arm64",
       {"i", "\xc4\xb0", "\xc4\xb1"},
       {},
       ""},
      {"two spellings on a disk that tells them apart",
       kPlatform,
       {"\xc3\xa9", "e\xcc\x81"},
       {},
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
    const std::set<std::string> before = treeOf(dir.path());
    ApplyOutcome out = u.Apply(base::Context::Background(), m);
    EXPECT_EQ(out.err.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_FALSE(out.result);
      EXPECT_EQ(site.requests.Total(), 0);
      EXPECT_EQ(treeOf(dir.path()), before) << "no state file, staging file or folder";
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
