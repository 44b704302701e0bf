// Whole updates: a fresh install, runs with nothing to do, the version and the serial a commit
// records, and an install folder that cannot be made, with the install folder checked on disk
// after every outcome. The stages have their own tests: plan_test.cc, fill_test.cc,
// commit_test.cc.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
using testhelp::kPlatform;
using testhelp::modeOf;
using testhelp::partFiles;
using testhelp::Site;

// Runs an updater against a loopback Site and a temporary install folder, with manifests built in
// memory and handed straight to Apply. Site's Entry publishes the content and returns the matching
// manifest entry, so size and digest agree with what the server sends. The runs in a test share
// one install folder, so a later run starts from the files and the state file an earlier one left.
// What changes between runs is the manifest, the updater's manifest URL or the folder itself, and
// the checks read the outcome, the saved state, the disk or the request count.
TEST(Apply, FreshInstallThenNothingThenOneChange) {
  Site site;
  ztest::TempDir dir;
  const std::string root = dir.Path("games/zelka");
  // An older copy with other bits, and a file the manifest does not list.
  dir.Write("games/zelka/data/art.mul", "old art");
  // Mode 0700 differs from the 0644 expected after the update, so the later mode check shows that
  // the new file does not inherit the old copy's mode.
  stdfs::permissions(root + "/data/art.mul", stdfs::perms::owner_all);
  dir.Write("games/zelka/saves/mine.txt", "keep me");

  manifest::Manifest m;
  m.Format = 1;
  m.Version = "v1";
  // kPlatform is the platform Make gives the updater. The entries below with "all" and with an
  // empty platform are selected too; "other-os" is not. The last argument marks the file
  // executable, which is why it ends up as 0755 and the others as 0644.
  m.Files.push_back(site.Entry("client/cuo", "#!/bin/sh\n", kPlatform, "cuo", true));
  m.Files.push_back(site.Entry("data/art.mul", "new art data", "all", "art.mul"));
  m.Files.back().URL = "/files/art.mul";  // one leading "/" stays below the manifest's folder
  m.Files.push_back(site.Entry("readme.txt", "hi", "", "readme.txt"));
  // A full URL, host and port included, next to the relative and the rooted form above; all three
  // lead to the same folder of the Site.
  m.Files.back().URL = site.URL("/patch/files/readme.txt");
  m.Files.push_back(site.Entry("other.bin", "not for us", "other-os", "other.bin"));

  testhelp::Lines log;
  Updater u = site.Make(root, &log);
  ApplyOutcome first = u.Apply(base::Context::Background(), m);
  ASSERT_TRUE(first.err.ok()) << first.err.message();
  ASSERT_TRUE(first.result);
  // The result points at the caller's manifest and holds no copy, so m must outlive it, and later
  // edits of m show through it.
  EXPECT_EQ(first.result->Manifest, &m);
  EXPECT_TRUE(first.result->Raw.empty());
  EXPECT_EQ(first.result->Updated,
            (std::vector<std::string>{"client/cuo", "data/art.mul", "readme.txt"}));
  EXPECT_EQ(first.result->UpToDate, 0);
  // The sizes of the three selected contents; the 10 bytes of other.bin are not counted.
  EXPECT_EQ(first.result->Downloaded, 10 + 12 + 2);
  // The vectors are compared in order, so the lines must come in manifest order.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"indiriliyor: client/cuo (10 bayt)",
                                                 "indiriliyor: data/art.mul (12 bayt)",
                                                 "indiriliyor: readme.txt (2 bayt)"}));

  EXPECT_EQ(ztest::ReadFileOrDie(root + "/client/cuo"), "#!/bin/sh\n");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/data/art.mul"), "new art data");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/readme.txt"), "hi");
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/saves/mine.txt"), "keep me");
  EXPECT_FALSE(stdfs::exists(root + "/other.bin"));
  // Absence on disk alone would not show this: the file of another platform must not even be
  // requested.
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
    // Indexing inserts an empty entry for a missing path, so a wrong key shows up as failed
    // comparisons below. The count of entries is therefore checked before the loop.
    const cacheEntry& e = saved.Files[f.Path];
    EXPECT_EQ(e.Size, f.Size);
    // The recorded time must be the installed file's own, in nanoseconds, for a later run to
    // recognise the file from the cache.
    EXPECT_EQ(e.ModTime, info->mtime_ns);
    EXPECT_EQ(e.SHA256, f.SHA256);
  }

  // Nothing to do: judged from the cache, nothing requested, the state still saved.
  const int requests = site.requests.Total();
  // The updater keeps logging into the same object, so the lines of the first run have to go
  // before the next run is judged.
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
  // client/cuo and data/art.mul; the replaced entry counts under Updated instead.
  EXPECT_EQ(third.result->UpToDate, 2);
  EXPECT_EQ(third.result->Downloaded, 5);
  EXPECT_EQ(log.lines, std::vector<std::string>{"indiriliyor: readme.txt (5 bayt)"});
  EXPECT_EQ(ztest::ReadFileOrDie(root + "/readme.txt"), "hello");
  // The count was taken before the second run, which added nothing, so the one extra request is
  // the fetch of readme2.txt.
  EXPECT_EQ(site.requests.Total(), requests + 1);
}

// The state file is replaced (a new inode) only when the run learned something, or when the
// file did not load as it was.
TEST(Apply, RunThatChangesNothingLeavesTheStateFileAlone) {
  // Gives 0 for a file that cannot be read by stat, which differs from the inode of an existing
  // file.
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // Replaces the first occurrence only. The text in from must be present: otherwise find returns
  // npos and replace throws. The ASSERT leaves just this lambda, not the test that called it.
  auto edit = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string text = ztest::ReadFileOrDie(path);
    text.replace(text.find(from), from.size(), to);
    ASSERT_TRUE(platform::fs::WriteFile(path, text, 0644).ok());
  };
  // Each change is applied between two runs with the same updater; want_saved says whether the
  // second run must replace the state file.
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
         // The content stays the same, so the file still counts as up to date, but the recorded
         // time no longer fits and has to be saved again.
         stdfs::last_write_time(root + "/a.bin",
                                stdfs::last_write_time(root + "/a.bin") + std::chrono::seconds(5));
       },
       true},
      {"an entry that vouches for nothing",
       [&](const std::string& root, manifest::Manifest&) {
         // The new entry goes in front of the one for a.bin, and its trailing comma keeps the JSON
         // valid only because that entry follows.
         edit(root + "/.zelka-state.json", "\"files\": {", "\"files\": {\"0\": {},");
       },
       true},
      {"a value of the wrong type",
       [&](const std::string& root, manifest::Manifest&) {
         // Here size is a string where a number belongs. The entry names a file that is neither
         // installed nor listed, so a.bin's own result is unaffected.
         edit(root + "/.zelka-state.json", "\"files\": {",
              "\"files\": {\"gone\": {\"size\": \"1\", \"mtime\": 2, \"sha256\": \"ab\"},");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and folder for each case, so that no state carries over from the one before.
    Site site;
    ztest::TempDir dir;
    manifest::Manifest m;
    m.Version = "v1";
    m.Serial = 7;
    m.Files.push_back(site.Entry("a.bin", "a", "all", "a.bin"));
    Updater u = site.Make(dir.path(), nullptr);
    ASSERT_TRUE(u.Apply(base::Context::Background(), m).err.ok());
    c.change(dir.path(), m);
    // Taken after the change, because an edit writes the state file itself and might give it
    // another inode.
    const auto before = inode(dir.Path(".zelka-state.json"));
    ApplyOutcome out = u.Apply(base::Context::Background(), m);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    // Holds in every case: none of the changes alters the content of a.bin or its manifest entry.
    EXPECT_EQ(out.result->UpToDate, 1);
    EXPECT_EQ(inode(dir.Path(".zelka-state.json")) != before, c.want_saved);
    state saved = u.loadState();
    EXPECT_FALSE(saved.Changed) << "what is saved loads as it is";
    EXPECT_EQ(saved.Version, m.Version);
    EXPECT_EQ(saved.Serial, m.Serial);
    ASSERT_EQ(saved.Files.count("a.bin"), 1u);
    auto info = platform::fs::Stat(dir.Path("a.bin"));
    ASSERT_TRUE(info.ok());
    // In the touched case this is the moved time, so the second run must have recorded it anew.
    EXPECT_EQ(saved.Files["a.bin"].ModTime, info->mtime_ns);
  }
}

TEST(Apply, NothingSelectedStillSavesTheVersion) {
  Site site;
  ztest::TempDir dir;
  // Seeds a state whose only entry is for a file that is neither on disk nor in the manifest
  // below.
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
  // A lower serial is still applied without an error, but does not lower the record: after 4, 9, 0
  // and 7 the saved value goes 4, 9, 9, 9.
  for (int64_t serial : {4, 9, 0, 7}) {
    m.Serial = serial;
    ASSERT_TRUE(u.Apply(base::Context::Background(), m).err.ok());
  }
  EXPECT_EQ(u.loadState().Serial, 9);
  EXPECT_EQ(u.loadState().Serials, (std::map<std::string, int64_t>{{serialKey(u), 9}}));

  // Under another manifest URL the count starts afresh; the first URL's serial is kept, and
  // "serial" (what older launchers read) is the serial of the URL used last.
  Updater moved = u;
  // The copy keeps the same root and so shares the state file; only the key of the serial differs.
  // The new host is not contacted, since Apply gets the manifest directly and it lists no files.
  moved.ManifestURL = "https://new.example/patch/manifest.json";
  m.Serial = 5;
  ASSERT_TRUE(moved.Apply(base::Context::Background(), m).err.ok());
  state after = moved.loadState();
  // 5 is recorded although 9 is higher, because 9 belongs to the other URL.
  EXPECT_EQ(after.Serial, 5);
  EXPECT_EQ(after.Serials,
            (std::map<std::string, int64_t>{{serialKey(u), 9}, {serialKey(moved), 5}}));
}

TEST(Apply, InstallRootThatCannotBeMade) {
  Site site;
  ztest::TempDir dir;
  // A regular file where the install root needs a parent folder, so making "file/root" fails
  // whatever the permissions are.
  dir.Write("file", "x");
  manifest::Manifest m;
  m.Version = "v1";
  Updater u = site.Make(dir.Path("file/root"), nullptr);
  ApplyOutcome out = u.Apply(base::Context::Background(), m);
  // A failed run of this kind carries no result, so callers must look at err before using it.
  EXPECT_FALSE(out.result);
  // Matches the system's own error text, which has to survive any wrapping on its way to the
  // outcome.
  EXPECT_NE(out.err.message().find("Not a directory"), std::string::npos) << out.err.message();
}

}  // namespace
}  // namespace updater
