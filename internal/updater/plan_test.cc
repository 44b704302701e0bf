// The plan of an update (plan.cc) and the room check before the fill: what each file needs (the
// staging files an earlier run left, its own lookup, the look-ahead's), the space it takes, and
// the entries and names that stop planning before anything is fetched.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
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
using testhelp::partFiles;
using testhelp::Sha256Hex;
using testhelp::Site;
using testhelp::treeOf;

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

}  // namespace
}  // namespace updater
