// ForPlatform and CheckNames: the entries of one platform, and whether they fit on its disk.
#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/manifest/test_helpers.h"

namespace manifest {
namespace {

using namespace mtest;

// ---- CheckNames ---------------------------------------------------------------------------------

TEST(CheckNames, TargetsStagingFilesAndFolders) {
  struct Case {
    std::vector<std::string> staged;
    std::vector<std::string> listed;  // besides the staged ones
    bool fold;
    std::string want;
  } cases[] = {
      {{"a"}, {"b", "a.part.part", "a.PART"}, false, ""},
      {{"a"},
       {"b", "a.part"},
       false,
       R"("a.part" is both a listed file and the staging file of "a")"},
      {{"a"}, {"A.Part"}, true, R"("A.Part" is both a listed file and the staging file of "a")"},
      {{"D/\xc3\x84"},
       {"d/\xc3\xa4.part"},
       true,
       R"("d/ä.part" is both a listed file and the staging file of "D/Ä")"},
      {{"a.part", "b"},
       {"b.part"},
       false,
       R"("b.part" is both a listed file and the staging file of "b")"},
      {{"a", "a.part"}, {}, false, R"("a.part" is both a listed file and the staging file of "a")"},
      {{}, {"a", "a.part"}, true, ""},
      // A file where another needs a folder, whether or not anything is downloaded.
      {{}, {"x", "x/y"}, false, R"("x" is both a listed file and a folder of "x/y")"},
      {{}, {"d/e/f", "D/E"}, true, R"("D/E" is both a listed file and a folder of "d/e/f")"},
      {{}, {"d/e/f", "D/E"}, false, ""},
      {{}, {"x/y", "x/z", "xy"}, true, ""},
      // A staging file where another needs a folder: only when it is downloaded.
      {{"x"},
       {"x.part/y"},
       false,
       R"("x.part" is both the staging file of "x" and a folder of "x.part/y")"},
      {{"x"},
       {"X.PART/y/z"},
       true,
       R"("x.part" is both the staging file of "x" and a folder of "X.PART/y/z")"},
      {{}, {"x", "x.part/y"}, false, ""},
      // Two spellings of one file, on a disk that takes them for one.
      {{},
       {"\xc3\xa9", "e\xcc\x81"},
       true,
       "\"\xc3\xa9\" and \"e\xcc\x81\" name one file on the install disk"},
      {{}, {"\xc3\xa9", "e\xcc\x81"}, false, ""},
      {{},
       {"d/\xcf\x82", "D/\xce\xa3"},
       true,
       R"("d/ς" and "D/Σ" name one file on the install disk)"},
      {{}, {"i", "\xc4\xb0"}, true, ""},
      {{"\xc3\xa9"},
       {"E\xcc\x81.PART/b"},
       true,
       "\"\xc3\xa9.part\" is both the staging file of \"\xc3\xa9\" and a folder of "
       "\"E\xcc\x81.PART/b\""},
  };
  for (const Case& c : cases) {
    std::vector<File> files;
    files.reserve(c.staged.size() + c.listed.size());
    std::vector<const File*> staged, listed;
    for (const std::string& p : c.staged) {
      files.push_back(File{p, "all", 1, kDigest, "u", false});
      staged.push_back(&files.back());
      listed.push_back(&files.back());
    }
    for (const std::string& p : c.listed) {
      files.push_back(File{p, "all", 1, kDigest, "u", false});
      listed.push_back(&files.back());
    }
    EXPECT_EQ(CheckNames(listed, staged, c.fold).message(), c.want)
        << c.staged.size() << " " << (c.listed.empty() ? "" : c.listed[0]) << " " << c.fold;
  }
  EXPECT_TRUE(FoldsCase("darwin-arm64"));
  EXPECT_FALSE(FoldsCase("linux-amd64"));
}

// ---- ForPlatform --------------------------------------------------------------------------------

TEST(ForPlatform, SelectsAllEmptyAndExactPlatformOncePerPath) {
  auto m = Parse(filesDoc({fileEntry("a", "all"), fileEntry("b", "linux-amd64"), fileEntry("c", ""),
                           fileEntry("d", "All"), fileEntry("a", "darwin-arm64"),
                           fileEntry("e", "darwin-arm64 "), fileEntry("f", "Darwin-arm64")}));
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto show = [](const std::vector<const File*>& files) {
    std::vector<std::string> out;
    for (const File* f : files) out.push_back(f->Path + "@" + f->Platform);
    return out;
  };
  // The entry for the exact platform wins over the shared one and takes its own place.
  EXPECT_EQ(show(m->ForPlatform("darwin-arm64")),
            (std::vector<std::string>{"c@", "a@darwin-arm64"}));
  EXPECT_EQ(show(m->ForPlatform("linux-amd64")),
            (std::vector<std::string>{"a@all", "b@linux-amd64", "c@"}));
  // "All" entries belong to a platform of that name.
  EXPECT_EQ(show(m->ForPlatform("All")), (std::vector<std::string>{"a@all", "c@", "d@All"}));
}

TEST(ForPlatform, LaterSharedEntryWinsAndSharedNeverBeatsExact) {
  auto m = Parse(filesDoc({fileEntry("x", "darwin-arm64"), fileEntry("y", "all"),
                           fileEntry("x", "all"), fileEntry("y", ""), fileEntry("x", "")}));
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::vector<const File*> got = m->ForPlatform("darwin-arm64");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], &m->Files[0]) << "x: exact before two later shared entries";
  EXPECT_EQ(got[1], &m->Files[3]) << "y: the later of two shared entries";
}

// Many paths, every other one listed again for the platform in other letters: each path stays
// once, as the exact entry where there is one, in the order of the listing.
TEST(ForPlatform, ManyPathsOncePerFoldedPath) {
  Manifest m = validManifest();
  m.Files.clear();
  constexpr size_t kPaths = 1000;
  for (size_t i = 0; i < kPaths; ++i) {
    m.Files.push_back({"dir/f" + std::to_string(i), "all", 1, kDigest, "u", false});
  }
  for (size_t i = 0; i < kPaths; i += 2) {
    m.Files.push_back({"DIR/F" + std::to_string(i), "darwin-arm64", 1, kDigest, "u", false});
  }
  ASSERT_TRUE(m.Validate().ok()) << m.Validate().message();
  std::vector<const File*> got = m.ForPlatform("darwin-arm64");
  ASSERT_EQ(got.size(), kPaths);
  // The shared entries of odd paths, then the exact entries of even ones, as listed.
  for (size_t i = 0; i < kPaths; ++i) {
    const File* want = i < kPaths / 2 ? &m.Files[2 * i + 1] : &m.Files[i + kPaths / 2];
    EXPECT_EQ(got[i], want) << i;
  }
  EXPECT_EQ(m.ForPlatform("linux-amd64").size(), kPaths);

  // One more listing of a path under a platform text already used is a duplicate.
  m.Files.push_back({"Dir/F999", "all", 1, kDigest, "u", false});
  EXPECT_EQ(m.Validate().message(), R"(file "Dir/F999" listed twice for all)");
}

// Names that are one file on the Mac's disk are one path for the selection there; elsewhere
// paths are merged as validation counts duplicates (lower-cased), and names under one platform
// text are never merged.
TEST(ForPlatform, MergesWhatTheDiskTakesForOneFile) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;  // path, platform text
    std::string platform;
    std::vector<std::string> want;  // path@platform
  } cases[] = {
      {{{"i", "all"}, {"\xc4\xb0", "darwin-arm64"}}, "darwin-arm64", {"i@all", "İ@darwin-arm64"}},
      {{{"I", "all"}, {"\xc4\xb1", ""}}, "darwin-arm64", {"I@all", "ı@"}},
      {{{"\xc3\xa9", "all"}, {"E\xcc\x81", "darwin-arm64"}},
       "darwin-arm64",
       {"E\xcc\x81@darwin-arm64"}},
      {{{"\xc3\x9f", ""}, {"SS", "all"}}, "darwin-arm64", {"SS@all"}},
      {{{"\xe2\x84\xaa", "all"}, {"k", ""}}, "darwin-arm64", {"k@"}},
      // Two spellings under one text both stay, for the check of names to refuse.
      {{{"\xc3\xa9", "all"}, {"e\xcc\x81", "all"}},
       "darwin-arm64",
       {"\xc3\xa9@all", "e\xcc\x81@all"}},
      {{{"\xcf\x82", "darwin-arm64"}, {"\xcf\x83", "darwin-arm64"}, {"\xce\xa3", ""}},
       "darwin-arm64",
       {"ς@darwin-arm64", "σ@darwin-arm64"}},
      // The exact platform's entry outranks every shared one of that file.
      {{{"\xc3\xa9", "all"}, {"e\xcc\x81", "all"}, {"\xc3\x89", "darwin-arm64"}},
       "darwin-arm64",
       {"É@darwin-arm64"}},
      // A disk that compares bytes: lower-cased as before, no other folding.
      {{{"A", "all"}, {"a", "linux-amd64"}}, "linux-amd64", {"a@linux-amd64"}},
      {{{"\xc3\xa9", "all"}, {"e\xcc\x81", "linux-amd64"}},
       "linux-amd64",
       {"\xc3\xa9@all", "e\xcc\x81@linux-amd64"}},
      {{{"\xc3\x9f", "all"}, {"ss", ""}}, "linux-amd64", {"ß@all", "ss@"}},
  };
  for (const Case& c : cases) {
    Manifest m = validManifest();
    m.Files.clear();
    for (const auto& [path, platform] : c.entries) {
      m.Files.push_back({path, platform, 1, kDigest, "u", false});
    }
    ASSERT_TRUE(m.Validate().ok()) << m.Validate().message();
    std::vector<std::string> got;
    for (const File* f : m.ForPlatform(c.platform)) got.push_back(f->Path + "@" + f->Platform);
    EXPECT_EQ(got, c.want) << c.entries[0].first << " " << c.platform;
  }
}

}  // namespace
}  // namespace manifest
