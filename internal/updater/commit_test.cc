// The commit of an update (commit.cc): what a failure at each stage leaves, and the one flush of
// every staging file before the first move.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/testing/testing.h"
#include "internal/updater/apply_test_site.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

namespace stdfs = std::filesystem;
using testhelp::oldInstall;
using testhelp::partFiles;
using testhelp::Sha256Hex;
using testhelp::Site;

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

}  // namespace
}  // namespace updater
