// The install state cache: the state file's reading and exact layout, and the up-to-date test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/strings.h"
#include "internal/platform/fs.h"
#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

namespace stdfs = std::filesystem;
using testhelp::Sha256Hex;

bool operator==(const cacheEntry& a, const cacheEntry& b) {
  return a.Size == b.Size && a.ModTime == b.ModTime && a.SHA256 == b.SHA256;
}

std::string show(const state& s) {
  std::string out = "version=" + s.Version;
  for (const auto& [k, e] : s.Files) {
    out += " [" + k + " " + std::to_string(e.Size) + " " + std::to_string(e.ModTime) + " " +
           e.SHA256 + "]";
  }
  return out;
}

int64_t mtimeOf(const std::string& path) {
  auto info = platform::fs::Stat(path);
  EXPECT_TRUE(info.ok()) << info.error().message();
  return info.ok() ? info->mtime_ns : 0;
}

TEST(State, LoadTakesWhatHasTheRightShape) {
  struct Case {
    const char* name;
    std::optional<std::string> document;  // nullopt: no state file
    std::string want;                     // show() of the loaded state
  } cases[] = {
      {"no file", std::nullopt, "version="},
      {"not json", "{\"version\": \"1\",", "version="},
      {"null document", "null", "version="},
      {"array document", "[1]", "version="},
      {"files null", R"({"version": "v1", "files": null})", "version=v1"},
      {"files missing", R"({"version": "v1"})", "version=v1"},
      {"files an array", R"({"version": "v1", "files": []})", "version=v1"},
      {"keys in any letter case",
       R"({"VERSION": "v2", "Files": {"a/b": {"SIZE": 3, "mTime": 1712345678123456789, "Sha256": "ab"}}})",
       "version=v2 [a/b 3 1712345678123456789 ab]"},
      // An entry of which nothing is taken is not kept at all.
      {"wrong types leave fields empty",
       R"({"version": 5, "files": {"a": {"size": "3", "mtime": 7, "sha256": "x"}, "b": 4,
           "c": {"size": 1.5, "mtime": 1e3, "sha256": null, "other": {}}, "d": {"size": 0}}})",
       "version= [a 0 7 x]"},
      {"later duplicate wins", R"({"files": {"a": {"size": 1}, "a": {"mtime": 2}}})",
       "version= [a 0 2 ]"},
      {"later empty duplicate wins", R"({"files": {"a": {"size": 1}, "b": {"size": 2}, "a": []}})",
       "version= [b 2 0 ]"},
      {"paths out of order", R"({"files": {"b": {"size": 2}, "a": {"size": 1}, "c": {}}})",
       "version= [a 1 0 ] [b 2 0 ]"},
      {"escaped paths", R"({"files": {"a\u0026b\n": {"size": 1}, "a&b\n": {"mtime": 3}}})",
       "version= [a&b\n 0 3 ]"},
      // A syntax error anywhere, after a mismatch or after all the right fields, empties it.
      {"mismatch then syntax error", R"({"version": 5, "files": {"a": {"size": 1}}} x)",
       "version="},
      {"syntax error at the end", R"({"version": "v1", "files": {"a": {"size": 1}})", "version="},
      {"empty file", "", "version="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir dir;
    if (c.document) dir.Write(".zelka-state.json", *c.document);
    Updater u;
    u.Root = dir.path();
    EXPECT_EQ(show(u.loadState()), c.want);
  }
}

TEST(State, LoadOfAFolderGivesAnEmptyState) {
  ztest::TempDir dir;
  dir.Write(".zelka-state.json/x", "{}");
  Updater u;
  u.Root = dir.path();
  EXPECT_EQ(show(u.loadState()), "version=");
}

// A state file of a terabyte (sparse, as a damaged file system may leave it) loads as an empty
// state without trying to hold it, so every file is judged by hashing it again.
TEST(State, LoadOfAHugeFileGivesAnEmptyState) {
  ztest::TempDir dir;
  const std::string path = dir.Write(".zelka-state.json", R"({"files": {"a": {"size": 1}}})");
  ASSERT_EQ(::truncate(path.c_str(), int64_t{1} << 40), 0);
  Updater u;
  u.Root = dir.path();
  EXPECT_EQ(show(u.loadState()), "version=");
}

TEST(State, SaveWritesTheExactLayout) {
  ztest::TempDir dir;
  Updater u;
  u.Root = dir.path();

  u.saveState(state{});
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(".zelka-state.json")),
            "{\n  \"version\": \"\",\n  \"files\": {}\n}");

  state s;
  s.Version = "v<1>&2";
  s.Files["b/x"] = cacheEntry{10, 1712345678123456789, "ff"};
  s.Files["B"] = cacheEntry{0, -1, ""};
  s.Files["a"] = cacheEntry{9223372036854775807, 0, "00"};
  u.saveState(s);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(".zelka-state.json")),
            "{\n"
            "  \"version\": \"v\\u003c1\\u003e\\u00262\",\n"
            "  \"files\": {\n"
            "    \"B\": {\n"
            "      \"size\": 0,\n"
            "      \"mtime\": -1,\n"
            "      \"sha256\": \"\"\n"
            "    },\n"
            "    \"a\": {\n"
            "      \"size\": 9223372036854775807,\n"
            "      \"mtime\": 0,\n"
            "      \"sha256\": \"00\"\n"
            "    },\n"
            "    \"b/x\": {\n"
            "      \"size\": 10,\n"
            "      \"mtime\": 1712345678123456789,\n"
            "      \"sha256\": \"ff\"\n"
            "    }\n"
            "  }\n"
            "}");

  // A release serial goes between the version and the table, where a launcher that does not
  // know it skips it; without one the layout is as above.
  state with_serial;
  with_serial.Version = "r7";
  with_serial.Serial = 12;
  u.saveState(with_serial);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(".zelka-state.json")),
            "{\n  \"version\": \"r7\",\n  \"serial\": 12,\n  \"files\": {}\n}");
  EXPECT_EQ(u.loadState().Serial, 12);

  // Serials per URL and key go after it, and read back as they were.
  with_serial.Serials = {{"https://a.example/m.json " + std::string(64, 'b'), 12},
                         {"https://b.example/m.json " + std::string(64, 'c'), 40}};
  u.saveState(with_serial);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(".zelka-state.json")),
            "{\n  \"version\": \"r7\",\n  \"serial\": 12,\n  \"serials\": {\n    "
            "\"https://a.example/m.json " +
                std::string(64, 'b') +
                "\": 12,\n    "
                "\"https://b.example/m.json " +
                std::string(64, 'c') + "\": 40\n  },\n  \"files\": {}\n}");
  EXPECT_EQ(u.loadState().Serials, with_serial.Serials);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path(".zelka-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(stdfs::exists(dir.Path(".zelka-state.json.part")));
}

// The digest of a launcher build that crashed is kept through loads and saves of the state,
// after the serial, and is written only when there is one.
TEST(State, CrashedLauncherDigestIsKept) {
  ztest::TempDir dir;
  Updater u;
  u.Root = dir.path();
  const std::string digest(64, 'e');
  u.ManifestURL = "https://example.net/m.json";
  const std::string doc = "{\n  \"version\": \"7\",\n  \"serial\": 3,\n  \"serials\": {\n    \"" +
                          serialKey(u) + "\": 3\n  },\n  \"crashed_launcher\": \"" + digest +
                          "\",\n  \"files\": {\n    \"a\": {\n      \"size\": 1,\n"
                          "      \"mtime\": 2,\n      \"sha256\": \"00\"\n    }\n  }\n}";
  dir.Write(".zelka-state.json", doc);
  state s = u.loadState();
  EXPECT_EQ(s.CrashedLauncher, digest);
  EXPECT_EQ(s.Serial, 3);
  ASSERT_EQ(s.Files.count("a"), 1u);
  EXPECT_FALSE(s.Changed) << "a state file with the member loads cleanly";
  u.saveState(s);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(".zelka-state.json")), doc);

  s.CrashedLauncher.clear();
  u.saveState(s);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(".zelka-state.json")).find("crashed_launcher"),
            std::string::npos);
  EXPECT_EQ(u.loadState().CrashedLauncher, "");
}

TEST(State, LoadThenSaveKeepsEveryDigitAndUnlistedEntries) {
  const std::string doc =
      "{\n"
      "  \"version\": \"7\",\n"
      "  \"files\": {\n"
      "    \"gone/old.bin\": {\n"
      "      \"size\": 5,\n"
      "      \"mtime\": 1712345678123456789,\n"
      "      \"sha256\": \"" +
      std::string(64, 'c') +
      "\"\n"
      "    }\n"
      "  }\n"
      "}";
  ztest::TempDir dir;
  dir.Write(".zelka-state.json", doc);
  Updater u;
  u.Root = dir.path();
  state s = u.loadState();
  ASSERT_EQ(s.Files.count("gone/old.bin"), 1u);
  EXPECT_EQ(s.Files["gone/old.bin"].ModTime, 1712345678123456789);
  u.saveState(s);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(".zelka-state.json")), doc);
}

// A large table is written out in pieces; the document is the same as if written at once.
TEST(State, LargeTableRoundTripsExactly) {
  state s;
  s.Version = "big";
  std::string want = "{\n  \"version\": \"big\",\n  \"files\": {";
  for (int i = 0; i < 3000; ++i) {
    // Four digits keep the table's byte order the same as the order written here.
    std::string path = base::Format("dir%04d/<file>&%d.bin", i, i);
    std::string quoted = base::Format("dir%04d/\\u003cfile\\u003e\\u0026%d.bin", i, i);
    cacheEntry e{i * 1000, 1712345678123456789 + i, std::string(64, "0123456789abcdef"[i % 16])};
    s.Files[path] = e;
    want += (i ? ",\n" : "\n");
    want += "    \"" + quoted + "\": {\n      \"size\": " + std::to_string(e.Size) +
            ",\n      \"mtime\": " + std::to_string(e.ModTime) + ",\n      \"sha256\": \"" +
            e.SHA256 + "\"\n    }";
  }
  want += "\n  }\n}";
  ASSERT_GT(want.size(), 4u * 64 * 1024) << "large enough for several pieces";

  ztest::TempDir dir;
  Updater u;
  u.Root = dir.path();
  u.saveState(s);
  EXPECT_EQ(ztest::ReadFileOrDie(dir.Path(".zelka-state.json")), want);
  EXPECT_EQ(show(u.loadState()), show(s));
}

TEST(State, SaveFailsSilently) {
  ztest::TempDir dir;
  Updater u;
  u.Root = dir.Path("missing");
  u.saveState(state{});
  EXPECT_FALSE(stdfs::exists(dir.Path("missing")));
}

// A save that cannot move its document into place leaves the old state file alone and no
// staging file behind.
TEST(State, FailedSaveLeavesNoStagingFile) {
  ztest::TempDir dir;
  dir.Write(".zelka-state.json/keep", "");
  Updater u;
  u.Root = dir.path();
  state s;
  s.Files["a"] = cacheEntry{1, 2, "00"};
  u.saveState(s);
  EXPECT_TRUE(stdfs::is_directory(dir.Path(".zelka-state.json")));
  EXPECT_FALSE(stdfs::exists(dir.Path(".zelka-state.json.part")));
}

// matches judges by size first, then by a cache entry whose size and modification time still
// hold, and hashes only when neither decides. Whether a file was read shows in the cache: a
// hash replaces the entry, a decision without reading leaves it alone.
TEST(Matches, JudgesBySizeThenCacheThenContent) {
  const std::string content = "hello, world\n";
  const std::string digest = Sha256Hex(content);
  const std::string other = "HELLO, WORLD\n";  // same size, other content
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  enum class Entry { kNone, kFresh, kStaleMtime };
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;  // nullopt: no file
    Entry entry;
    std::string entry_digest;
    int64_t listed_size;
    std::string listed_digest;
    bool want;
    bool entry_rehashed;  // else the entry stays exactly as it was (or absent)
  } cases[] = {
      {"missing", std::nullopt, Entry::kFresh, digest, 13, digest, false, false},
      {"wrong size is not read", content, Entry::kStaleMtime, digest, 14, digest, false, false},
      {"fresh entry decides without reading", content, Entry::kFresh, std::string(64, '0'), 13,
       digest, false, false},
      {"fresh entry stands for changed content", other, Entry::kFresh, digest, 13, digest, true,
       false},
      {"stale mtime is hashed and refreshed", content, Entry::kStaleMtime, digest, 13, digest, true,
       true},
      {"stale entry and other content", other, Entry::kStaleMtime, digest, 13, digest, false, true},
      {"no entry is hashed and remembered", content, Entry::kNone, "", 13, digest, true, true},
      {"upper-case listed digest never matches", content, Entry::kNone, "", 13, upper, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir dir;
    Updater u;
    u.Root = dir.path();
    std::string target = dir.Path("data/a.bin");
    int64_t mtime = 1700000000123456789;
    if (c.on_disk) {
      dir.Write("data/a.bin", *c.on_disk);
      mtime = mtimeOf(target);
    }
    state s;
    std::optional<cacheEntry> before;
    if (c.entry != Entry::kNone) {
      before = cacheEntry{static_cast<int64_t>(c.on_disk ? c.on_disk->size() : 13),
                          c.entry == Entry::kFresh ? mtime : mtime - 1, c.entry_digest};
      s.Files["data/a.bin"] = *before;
    }
    manifest::File f;
    f.Path = "data/a.bin";
    f.Size = c.listed_size;
    f.SHA256 = c.listed_digest;

    auto got = matches(s, f, target);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    if (c.entry_rehashed) {
      ASSERT_EQ(s.Files.count("data/a.bin"), 1u);
      EXPECT_TRUE(s.Files["data/a.bin"] == (cacheEntry{13, mtime, Sha256Hex(*c.on_disk)}))
          << show(s);
    } else if (before) {
      EXPECT_TRUE(s.Files["data/a.bin"] == *before) << show(s);
    } else {
      EXPECT_TRUE(s.Files.empty()) << show(s);
    }
    EXPECT_EQ(s.Files.size(), before || c.entry_rehashed ? 1u : 0u) << show(s);
  }
}

TEST(Matches, TargetsThatCannotBeJudged) {
  ztest::TempDir dir;
  Updater u;
  u.Root = dir.path();
  dir.Write("folder/inside", "x");
  dir.Write("plain", "x");
  state s;
  manifest::File f;
  f.Path = "folder";
  f.Size = 1;

  auto folder = matches(s, f, dir.Path("folder"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), dir.Path("folder") + " is a folder, expected a file");
  EXPECT_TRUE(folder.error().Is(ErrFolderInTheWay));
  EXPECT_EQ(FolderInTheWay(folder.error().Wrap("context")), dir.Path("folder"));

  // A parent that is a regular file does not make the target missing.
  f.Path = "plain/child";
  auto under_file = matches(s, f, dir.Path("plain/child"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_FALSE(under_file.error().Is(platform::fs::ErrNotExist));
  EXPECT_EQ(FolderInTheWay(under_file.error()), "");
  EXPECT_NE(under_file.error().message().find(dir.Path("plain/child") + ": Not a directory"),
            std::string::npos)
      << under_file.error().message();
  EXPECT_TRUE(s.Files.empty());
}

}  // namespace
}  // namespace updater
