/*
 * Checks the game folder detection against real entries on disk: which marker entries make a
 * folder valid, which places are listed for a given HOME, and which of them the search returns.
 * Tests of validity build a folder in a temporary directory entry by entry and ask about it under
 * several spellings. Tests of the places and the search steer the code through HOME and the
 * working folder, both shared by the whole process, so guards set them for one scope. The search
 * tests skip themselves where the system-wide place already holds a game folder, since HOME cannot
 * hide that one.
 */
#include "internal/uodir/uodir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace uodir {
namespace {

namespace stdfs = std::filesystem;
using ztest::EnvGuard;

// Moves the process into dir for one scope. Declare it after the temporary directory it points
// into: destruction runs in reverse, so the old working folder is back before that directory
// object goes.
class CwdGuard {
 public:
  // The initializer stores the old folder before the body changes it; the other way round, the
  // destructor would return to dir.
  explicit CwdGuard(const std::string& dir) : old_(stdfs::current_path()) {
    stdfs::current_path(dir);
  }
  ~CwdGuard() { stdfs::current_path(old_); }
  // A copy would switch the working folder a second time when it is destroyed.
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  stdfs::path old_;
};

// What stands under a marker name. The query follows links, so a link is judged by its target: one
// to a file counts, one to a folder or to nothing does not.
enum class Kind { kFile, kEmptyFile, kDir, kLinkToFile, kLinkToDir, kBrokenLink, kFifo };

struct Entry {
  std::string name;
  Kind kind;
};

// Creates one entry inside folder, making the folder first. Link targets go under "elsewhere",
// outside the folder being judged. It returns void because ASSERT_EQ needs that, and a failed
// assertion leaves only this function, not the calling test.
void make(const ztest::TempDir& dir, const std::string& folder, const Entry& e) {
  std::string path = dir.Path(folder + "/" + e.name);
  stdfs::create_directories(dir.Path(folder));
  switch (e.kind) {
    case Kind::kFile: dir.Write(folder + "/" + e.name, "tiles"); break;
    case Kind::kEmptyFile: dir.Write(folder + "/" + e.name, ""); break;
    case Kind::kDir: stdfs::create_directories(path); break;
    case Kind::kLinkToFile:
      stdfs::create_symlink(dir.Write("elsewhere/real.mul", "tiles"), path);
      break;
    case Kind::kLinkToDir:
      stdfs::create_directories(dir.Path("elsewhere/dir"));
      stdfs::create_symlink(dir.Path("elsewhere/dir"), path);
      break;
    case Kind::kBrokenLink: stdfs::create_symlink(dir.Path("elsewhere/missing.mul"), path); break;
    case Kind::kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; break;
  }
}

TEST(Valid, MarkerEntries) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool want;
  };
  const Case cases[] = {
      {"first name", {{"tiledata.mul", Kind::kFile}}, true},
      {"second name only", {{"TileData.mul", Kind::kFile}}, true},
      {"third name only", {{"Tiledata.mul", Kind::kFile}}, true},
      {"empty marker", {{"tiledata.mul", Kind::kEmptyFile}}, true},
      {"first a folder, second a file",
       {{"tiledata.mul", Kind::kDir}, {"TileData.mul", Kind::kFile}},
       true},
      {"first a folder, third a file",
       {{"tiledata.mul", Kind::kDir}, {"Tiledata.mul", Kind::kFile}},
       true},
      {"every name a folder",
       {{"tiledata.mul", Kind::kDir}, {"TileData.mul", Kind::kDir}, {"Tiledata.mul", Kind::kDir}},
       false},
      {"link to a file", {{"tiledata.mul", Kind::kLinkToFile}}, true},
      {"link to a folder", {{"tiledata.mul", Kind::kLinkToDir}}, false},
      {"broken link alone", {{"tiledata.mul", Kind::kBrokenLink}}, false},
      {"broken link, then a file",
       {{"tiledata.mul", Kind::kBrokenLink}, {"Tiledata.mul", Kind::kFile}},
       true},
      {"not a regular file but not a folder", {{"tiledata.mul", Kind::kFifo}}, true},
      {"other data files only",
       {{"art.mul", Kind::kFile}, {"tiledata.mul.bak", Kind::kFile}},
       false},
      {"empty folder", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir dir;
    // Needed for the case without entries, where make never runs and the folder would otherwise be
    // missing instead of empty.
    stdfs::create_directories(dir.Path("uo"));
    for (const Entry& e : c.entries) make(dir, "uo", e);
    EXPECT_EQ(Valid(dir.Path("uo")), c.want);
    // The folder is used as given: a trailing separator and "." segments make no difference.
    EXPECT_EQ(Valid(dir.Path("uo/")), c.want);
    EXPECT_EQ(Valid(dir.Path("./uo/.")), c.want);
  }
}

TEST(Valid, NotAFolder) {
  ztest::TempDir dir;
  std::string file = dir.Write("tiledata.mul", "tiles");
  // The marker name is joined below a regular file, so each query fails and the answer is false.
  EXPECT_FALSE(Valid(file)) << "a regular file in place of the folder";
  EXPECT_FALSE(Valid(dir.Path("missing")));
  EXPECT_FALSE(Valid(""));
  // No trimming: blanks around a valid folder make it another, missing folder.
  EXPECT_TRUE(Valid(dir.path()));
  EXPECT_FALSE(Valid(" " + dir.path()));
  EXPECT_FALSE(Valid(dir.path() + " "));
}

TEST(Valid, RelativeToWorkingFolder) {
  ztest::TempDir dir;
  dir.Write("data/uo/tiledata.mul", "tiles");
  CwdGuard cwd(dir.Path("data"));
  EXPECT_TRUE(Valid("uo"));
  EXPECT_TRUE(Valid("./uo"));
  EXPECT_FALSE(Valid("~/uo")) << "no tilde expansion";
}

// These homes need not exist, because the list is built as text without looking at the disk. All
// three spellings must give identical paths, so joining has to drop doubled separators and "."
// segments.
TEST(Candidates, FromHome) {
  const std::vector<std::string> want = {
      "/home/ana/Desktop/Ultima Online Classic", "/home/ana/Documents/Ultima Online Classic",
      "/home/ana/Games/Ultima Online Classic", "/home/ana/Applications/Ultima Online Classic",
      "/Applications/Ultima Online Classic"};
  for (const char* home : {"/home/ana", "/home/ana/", "/home//ana/."}) {
    SCOPED_TRACE(home);
    EnvGuard env("HOME", home);
    EXPECT_EQ(Candidates(), want);
  }
}

TEST(Candidates, WithoutHome) {
  const std::vector<std::string> want = {
      "Desktop/Ultima Online Classic", "Documents/Ultima Online Classic",
      "Games/Ultima Online Classic", "Applications/Ultima Online Classic",
      "/Applications/Ultima Online Classic"};
  {
    // Each guard has its own block, so the unset and the empty HOME are tested apart.
    EnvGuard env("HOME", std::nullopt);
    EXPECT_EQ(Candidates(), want);
  }
  {
    EnvGuard env("HOME", "");
    EXPECT_EQ(Candidates(), want);
  }
  // HOME is read anew on each call.
  EnvGuard env("HOME", "/h");
  EXPECT_EQ(Candidates().front(), "/h/Desktop/Ultima Online Classic");
}

TEST(Find, SearchOrder) {
  // The last candidate does not depend on HOME. If it were valid, the cases that expect no result
  // would get it instead.
  if (Valid(Candidates().back())) GTEST_SKIP() << "this machine has a game folder installed";
  struct Case {
    std::vector<std::string> valid;    // home folders whose install folder holds the marker
    std::vector<std::string> invalid;  // home folders whose install folder exists without it
    std::string want;                  // home folder of the expected result; "" for none
  };
  // In the second case Desktop exists but holds only art.mul, so it is passed over; Documents and
  // Applications are both valid, and the earlier one, Documents, wins.
  const Case cases[] = {
      {{"Desktop", "Documents", "Games", "Applications"}, {}, "Desktop"},
      {{"Documents", "Applications"}, {"Desktop"}, "Documents"},
      {{"Games", "Applications"}, {"Desktop", "Documents"}, "Games"},
      {{"Applications"}, {}, "Applications"},
      {{}, {"Desktop", "Documents", "Games", "Applications"}, ""},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    ztest::TempDir home;
    for (const auto& f : c.valid) home.Write(f + "/Ultima Online Classic/tiledata.mul", "t");
    for (const auto& f : c.invalid) home.Write(f + "/Ultima Online Classic/art.mul", "t");
    // Built with single separators, so the run with a slash after HOME must return the same text.
    std::string want = c.want.empty() ? "" : home.path() + "/" + c.want + "/Ultima Online Classic";
    SCOPED_TRACE(want);
    {
      EnvGuard env("HOME", home.path());
      EXPECT_EQ(Find(), want);
    }
    {
      EnvGuard env("HOME", home.path() + "/");
      EXPECT_EQ(Find(), want) << "trailing separator on HOME";
    }
  }
}

TEST(Find, WithoutHomeSearchesWorkingFolder) {
  if (Valid(Candidates().back())) GTEST_SKIP() << "this machine has a game folder installed";
  ztest::TempDir dir;
  dir.Write("Games/Ultima Online Classic/TileData.mul", "t");
  CwdGuard cwd(dir.path());
  EnvGuard env("HOME", std::nullopt);
  // The result is relative, so it names the right folder only while cwd is in force; the check
  // below relies on that.
  std::string found = Find();
  EXPECT_EQ(found, "Games/Ultima Online Classic");
  EXPECT_TRUE(Valid(found));
}

}  // namespace
}  // namespace uodir
