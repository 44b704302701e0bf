// The removals of the commit phase: which files of an earlier release go once a manifest's
// files are in place, and which stay.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"

namespace updater {
namespace {

namespace stdfs = std::filesystem;
using testhelp::Sha256Hex;

// An install of one listed file, "keep.txt", up to date, so that a run downloads nothing.
struct Install {
  ztest::TempDir dir;
  std::string root = dir.Path("game");
  ztest::TempDir outside;  // what links may point to
  manifest::Manifest m;

  explicit Install(const std::string& platform) {
    m.Format = 1;
    m.Version = "v1";
    m.Files.push_back(testhelp::FileEntry("keep.txt", "keep"));
    dir.Write("game/keep.txt", "keep");
    u.ManifestURL = "http://127.0.0.1:1/patch/manifest.json";
    u.Root = root;
    u.Platform = platform;
    u.Retries = 1;
  }
  std::string Put(const std::string& rel, const std::string& content) {
    return dir.Write("game/" + rel, content);
  }
  void Remove(const std::string& path, const std::string& content) {
    m.Removals.push_back({path, Sha256Hex(content)});
  }
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    return stdfs::symlink_status(root + "/" + rel, ec).type() != stdfs::file_type::not_found;
  }
  Updater u;
};

TEST(Remove, WhatGoesAndWhatStays) {
  struct Case {
    const char* name;
    const char* platform;
    std::function<void(Install&)> setup;
    int64_t removed;
    std::vector<std::string> gone;   // paths below the root that no longer exist
    std::vector<std::string> kept;   // paths below the root that still exist
    std::string setup_outside = "";  // files the setup made outside the root
  };
  const Case cases[] = {
      {"a file of a listed content goes, its empty folder stays",
       "test-os",
       [](Install& in) {
         in.Put("extra/new.dat", "bad");
         in.Remove("extra/new.dat", "bad");
       },
       1,
       {"extra/new.dat"},
       {"extra", "keep.txt"}},
      {"any of several listed contents",
       "test-os",
       [](Install& in) {
         in.Put("a.dat", "second");
         in.Put("b.dat", "third");
         in.Remove("a.dat", "first");
         in.Remove("a.dat", "second");
         in.Remove("b.dat", "third");
       },
       2,
       {"a.dat", "b.dat"},
       {}},
      {"a copy of a listed file's content goes",
       "test-os",
       [](Install& in) {
         in.Put("old/keep.txt", "keep");
         in.Remove("old/keep.txt", "keep");
       },
       1,
       {"old/keep.txt"},
       {"keep.txt"}},
      // One file under two names (a spelling the disk folds that the selection's rule does not,
      // or a hard link): removing the other name would take the listed file with it there.
      {"the listed file under another name stays",
       "test-os",
       [](Install& in) {
         stdfs::create_hard_link(in.root + "/keep.txt", in.root + "/Keep.txt");
         in.Remove("Keep.txt", "keep");
       },
       0,
       {},
       {"Keep.txt", "keep.txt"}},
      {"a file the player changed stays",
       "test-os",
       [](Install& in) {
         in.Put("extra/new.dat", "mine");
         in.Remove("extra/new.dat", "bad");
       },
       0,
       {},
       {"extra/new.dat"}},
      {"a path listed now stays, whatever its content",
       "test-os",
       [](Install& in) { in.Remove("keep.txt", "keep"); },
       0,
       {},
       {"keep.txt"}},
      // On the Mac's disk these are one file: removing the old spelling would remove the
      // listed file. Elsewhere they are two, and the old one goes.
      {"listed under another letter case on darwin: stays",
       "darwin-arm64",
       [](Install& in) {
         in.Put("KEEP.TXT", "old");
         in.Remove("KEEP.TXT", "old");
       },
       0,
       {},
       {"KEEP.TXT", "keep.txt"}},
      {"another letter case on a disk that tells them apart: goes",
       "test-os",
       [](Install& in) {
         in.Put("KEEP.TXT", "old");
         in.Remove("KEEP.TXT", "old");
       },
       1,
       {"KEEP.TXT"},
       {"keep.txt"}},
      {"a folder stays",
       "test-os",
       [](Install& in) {
         in.Put("dir/inside.txt", "x");
         in.Remove("dir", "x");
       },
       0,
       {},
       {"dir", "dir/inside.txt"}},
      {"a link stays, and what it points to",
       "test-os",
       [](Install& in) {
         const std::string target = in.outside.Write("target.dat", "bad");
         stdfs::create_symlink(target, in.root + "/link.dat");
         in.Remove("link.dat", "bad");
       },
       0,
       {},
       {"link.dat"},
       "target.dat"},
      {"nothing through a linked folder",
       "test-os",
       [](Install& in) {
         in.outside.Write("sub/new.dat", "bad");
         stdfs::create_symlink(in.outside.Path("sub"), in.root + "/linked");
         in.Remove("linked/new.dat", "bad");
       },
       0,
       {},
       {"linked/new.dat"},
       "sub/new.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install in(c.platform);
    c.setup(in);
    ASSERT_TRUE(in.m.Validate().ok()) << in.m.Validate().message();
    ApplyOutcome out = in.u.Apply(base::Context::Background(), in.m);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.result->Removed, c.removed);
    for (const std::string& p : c.gone) EXPECT_FALSE(in.Exists(p)) << p;
    for (const std::string& p : c.kept) EXPECT_TRUE(in.Exists(p)) << p;
    // Nothing outside the install folder is touched.
    for (const char* rel : {"target.dat", "sub/new.dat"}) {
      if (c.setup_outside.find(rel) != std::string::npos) {
        EXPECT_EQ(ztest::ReadFileOrDie(in.outside.Path(rel)), "bad") << rel;
      }
    }
  }
}

// The launcher's program and what its self-update keeps beside it never go, whatever the
// manifest lists: by name as the disk compares names (wherever the root is reached from), and
// by the file itself, however a removal path reaches it.
TEST(Remove, NeverTheLaunchersOwnProgram) {
  struct Case {
    const char* name;
    const char* platform;
    std::function<void(Install&)> setup;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  // The program in the install root, and a removal of each of its files and of one more.
  auto inRoot = [](Install& in) {
    in.u.Executable = in.root + "/zelka-launcher";
    for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
             {"zelka-launcher", "build 2"},
             {"zelka-launcher.old", "build 1"},
             {"zelka-launcher.new", "build 3"},
             {"zelka-launcher.new.part", "build 3, half"},
             {"stale.dat", "stale"}}) {
      in.Put(rel, content);
      in.Remove(rel, content);
    }
  };
  const std::string program[] = {"zelka-launcher", "zelka-launcher.old", "zelka-launcher.new",
                                 "zelka-launcher.new.part"};
  const Case cases[] = {
      {"its files in the root",
       "test-os",
       inRoot,
       {std::begin(program), std::end(program)},
       {"stale.dat"}},
      {"its files in the root, on the Mac's disk",
       "darwin-arm64",
       inRoot,
       {std::begin(program), std::end(program)},
       {"stale.dat"}},
      // Other files on this test's disk, one on the Mac's.
      {"another spelling on the Mac's disk",
       "darwin-arm64",
       [](Install& in) {
         in.u.Executable = in.root + "/zelka-launcher";
         in.Put("zelka-launcher", "build 2");
         in.Put("ZELKA-LAUNCHER.OLD", "build 1");
         in.Remove("ZELKA-LAUNCHER.OLD", "build 1");
         in.Put("Zelka-Launcher.New.Part", "build 3");
         in.Remove("Zelka-Launcher.New.Part", "build 3");
       },
       {"ZELKA-LAUNCHER.OLD", "Zelka-Launcher.New.Part"},
       {}},
      {"another spelling on a disk that tells them apart",
       "test-os",
       [](Install& in) {
         in.u.Executable = in.root + "/zelka-launcher";
         in.Put("zelka-launcher", "build 2");
         in.Put("ZELKA-LAUNCHER.OLD", "build 1");
         in.Remove("ZELKA-LAUNCHER.OLD", "build 1");
       },
       {"zelka-launcher"},
       {"ZELKA-LAUNCHER.OLD"}},
      // The executable's path is resolved; a root given through a link is compared resolved.
      {"a root reached through a link",
       "darwin-arm64",
       [](Install& in) {
         in.u.Executable = in.root + "/zelka-launcher";
         in.Put("zelka-launcher", "build 2");
         in.Put("ZELKA-LAUNCHER.NEW", "build 3");
         in.Remove("ZELKA-LAUNCHER.NEW", "build 3");
         stdfs::create_symlink(in.root, in.dir.Path("shortcut"));
         in.root = in.u.Root = in.dir.Path("shortcut");
       },
       {"zelka-launcher", "ZELKA-LAUNCHER.NEW"},
       {}},
      // Started from elsewhere with another install folder: the same file under another name.
      {"the program outside the root, linked into it",
       "test-os",
       [](Install& in) {
         in.u.Executable = in.outside.Write("bin/zelka-launcher", "build 2");
         stdfs::create_directories(in.root + "/tools");
         stdfs::create_hard_link(in.u.Executable, in.root + "/tools/zl");
         in.Remove("tools/zl", "build 2");
         in.Put("tools/other", "build 2");
         in.Remove("tools/other", "build 2");
       },
       {"tools/zl"},
       {"tools/other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install in(c.platform);
    c.setup(in);
    ASSERT_TRUE(in.m.Validate().ok()) << in.m.Validate().message();
    ApplyOutcome out = in.u.Apply(base::Context::Background(), in.m);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.result->Removed, static_cast<int64_t>(c.gone.size()));
    for (const std::string& p : c.gone) EXPECT_FALSE(in.Exists(p)) << p;
    for (const std::string& p : c.kept) EXPECT_TRUE(in.Exists(p)) << p;
  }
}

// A candidate whose content differs is hashed once and remembered with its actual digest, as an
// ordinary entry of the state: while its size and modification time stay, it is not read again
// (here shown by content put back under the same size and time, which the next run does not
// see); once they change, it is read again.
TEST(Remove, ADifferingFileIsRememberedAndNotReadAgain) {
  Install in("test-os");
  const std::string path = in.Put("old.dat", "mine");  // the same size as "bad!"
  in.Remove("old.dat", "bad!");
  ApplyOutcome first = in.u.Apply(base::Context::Background(), in.m);
  ASSERT_TRUE(first.err.ok()) << first.err.message();
  EXPECT_EQ(first.result->Removed, 0);
  auto info = platform::fs::Stat(path);
  ASSERT_TRUE(info.ok());
  const state saved = in.u.loadState();
  ASSERT_EQ(saved.Files.count("old.dat"), 1u);
  const cacheEntry& e = saved.Files.at("old.dat");
  EXPECT_EQ(e.Size, 4);
  EXPECT_EQ(e.ModTime, info->mtime_ns);
  EXPECT_EQ(e.SHA256, Sha256Hex("mine"));

  // The listed content, under the remembered size and time: not read, so it stays.
  const stdfs::file_time_type when = stdfs::last_write_time(path);
  in.Put("old.dat", "bad!");
  stdfs::last_write_time(path, when);
  ASSERT_EQ(platform::fs::Stat(path)->mtime_ns, info->mtime_ns);
  ApplyOutcome second = in.u.Apply(base::Context::Background(), in.m);
  ASSERT_TRUE(second.err.ok()) << second.err.message();
  EXPECT_EQ(second.result->Removed, 0);
  EXPECT_EQ(ztest::ReadFileOrDie(path), "bad!");

  // Another modification time: read again, and it goes.
  stdfs::last_write_time(path, when + std::chrono::seconds(1));
  ApplyOutcome third = in.u.Apply(base::Context::Background(), in.m);
  ASSERT_TRUE(third.err.ok()) << third.err.message();
  EXPECT_EQ(third.result->Removed, 1);
  EXPECT_FALSE(in.Exists("old.dat"));
  EXPECT_EQ(in.u.loadState().Files.count("old.dat"), 0u);
}

// Digests in capitals (as some tools print them) are decoded in lower case, and a removal so
// listed applies as any.
TEST(Remove, DigestsInCapitalsApply) {
  Install in("test-os");
  in.Put("old.dat", "bad");
  in.Remove("old.dat", "bad");
  const std::string doc = testhelp::InCapitals(in.m);
  ASSERT_NE(doc.find(testhelp::Capitals(Sha256Hex("bad"))), std::string::npos) << doc;
  auto decoded = manifest::Parse(doc);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  ApplyOutcome out = in.u.Apply(base::Context::Background(), *decoded);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result->Removed, 1);
  EXPECT_FALSE(in.Exists("old.dat"));
  EXPECT_TRUE(in.Exists("keep.txt"));
}

// A file's content is taken from the state while its size and modification time are the ones
// remembered, and read otherwise; either way the state forgets a path that is gone.
TEST(Remove, StateVouchesOrTheFileIsRead) {
  for (const bool same_time : {true, false}) {
    SCOPED_TRACE(same_time ? "remembered as it is" : "changed since");
    Install in("test-os");
    const std::string path = in.Put("old.dat", "ours");  // same size as "bad!"
    auto info = platform::fs::Stat(path);
    ASSERT_TRUE(info.ok());
    state st;
    st.Files["old.dat"] = cacheEntry{4, info->mtime_ns + (same_time ? 0 : 1), Sha256Hex("bad!")};
    in.u.saveState(st);
    in.Remove("old.dat", "bad!");

    ApplyOutcome out = in.u.Apply(base::Context::Background(), in.m);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_EQ(out.result->Removed, same_time ? 1 : 0);
    EXPECT_EQ(in.Exists("old.dat"), !same_time);
    const state saved = in.u.loadState();
    EXPECT_EQ(saved.Files.count("old.dat"), same_time ? 0u : 1u);
    EXPECT_EQ(saved.Files.count("keep.txt"), 1u);
  }
}

TEST(Remove, StateForgetsAFileAlreadyGone) {
  Install in("test-os");
  state st;
  st.Files["gone.dat"] = cacheEntry{3, 1, Sha256Hex("bad")};
  in.u.saveState(st);
  in.Remove("gone.dat", "bad");
  ApplyOutcome out = in.u.Apply(base::Context::Background(), in.m);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  EXPECT_EQ(out.result->Removed, 0);
  EXPECT_EQ(in.u.loadState().Files.count("gone.dat"), 0u);
}

// Removals belong to the commit: an update whose downloads fail removes nothing.
TEST(Remove, NothingGoesWhenTheDownloadsFail) {
  Install in("test-os");
  in.m.Files.push_back(testhelp::FileEntry("new.txt", "never served"));
  in.Put("extra/new.dat", "bad");
  in.Remove("extra/new.dat", "bad");
  ApplyOutcome out = in.u.Apply(base::Context::Background(), in.m);
  ASSERT_FALSE(out.err.ok());
  EXPECT_FALSE(out.result);
  EXPECT_EQ(ztest::ReadFileOrDie(in.root + "/extra/new.dat"), "bad");
}

}  // namespace
}  // namespace updater
