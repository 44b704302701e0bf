// The publish folder as it is met in practice: names in the content store that a Mac's disk
// takes for one, a releases/ folder with strays and unfinished publications in it, and launcher
// builds for the wrong processor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/zelka-publish/publish.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/names.h"
#include "internal/testing/testing.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string key = tmp_.Write("key", std::string(ztest::kTestSeedHex) + "\n");
    ::chmod(key.c_str(), 0600);
    o_.key_file = key;
    o_.in = tmp_.Path("game");
    o_.out = tmp_.Path("pub");
    r_.out = o_.out;
    r_.public_key = std::string(ztest::kTestPublicKeyHex);
    r_.key_file = key;
  }

  // Builds the tree files (path -> content) as version.
  base::Error BuildTree(const std::string& version, const std::map<std::string, std::string>& files,
                        BuildReport* report = nullptr) {
    std::error_code ec;
    stdfs::remove_all(o_.in, ec);
    for (const auto& [path, content] : files) tmp_.Write("game/" + path, content);
    o_.version = version;
    return Build(o_, report);
  }

  manifest::Manifest Archived(const std::string& version) {
    auto m =
        manifest::Parse(ztest::ReadFileOrDie(o_.out + "/releases/" + version + "/manifest.json"));
    EXPECT_TRUE(m.ok()) << version;
    return m.ok() ? *m : manifest::Manifest{};
  }

  // Every URL of the release names a file of the folder byte for byte (as a server that tells
  // letter case apart looks it up), holding the content its digest names.
  void ExpectResolves(const manifest::Manifest& m) {
    for (const manifest::File& f : m.Files) {
      StoredNames names;
      const std::string rel = unescapePath(f.URL);
      EXPECT_EQ(names.Check(o_.out, rel).message(), "") << f.Path;
      EXPECT_TRUE(rel.find(f.SHA256) != std::string::npos) << rel;
      if (stdfs::exists(o_.out + "/" + rel)) {
        EXPECT_EQ(f.SHA256,
                  crypto::HexLower(crypto::Sha256Of(ztest::ReadFileOrDie(o_.out + "/" + rel))))
            << f.Path;
      }
    }
  }

  // No folder below files/ holds two names that a Mac's disk takes for one.
  void ExpectNoCollisions() {
    std::map<std::string, std::set<std::string>> keys;  // folder -> disk keys
    for (const auto& e : stdfs::recursive_directory_iterator(o_.out + "/files")) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(keys[e.path().parent_path().string()].insert(manifest::DiskKey(name)).second)
          << e.path() << " collides with another name in its folder";
    }
  }

  ztest::TempDir tmp_;
  BuildOptions o_;
  ReleaseOptions r_;
};

// The same content under two names that differ only in letter case, in different folders: each
// is stored under its own name, on a case-sensitive disk as on a Mac's, and prune keeps both.
TEST_F(FolderTest, NamesInTheContentStoreNeverCollideByLetterCase) {
  const std::map<std::string, std::string> tree = {{"A/Readme.txt", "same"},
                                                   {"b/readme.txt", "same"},
                                                   {"c/README.TXT", "same"},
                                                   {"d/readme.txt", "same"}};
  BuildReport report;
  ASSERT_EQ(BuildTree("r1", tree, &report).message(), "");
  manifest::Manifest m = Archived("r1");
  ASSERT_EQ(m.Files.size(), 4u);
  std::map<std::string, std::string> url;  // path -> URL
  for (const auto& f : m.Files) url[f.Path] = f.URL;
  EXPECT_EQ(url["b/readme.txt"], url["d/readme.txt"]) << "one name, one stored file";
  EXPECT_EQ(
      std::set<std::string>({url["A/Readme.txt"], url["b/readme.txt"], url["c/README.TXT"]}).size(),
      3u);
  ExpectResolves(m);
  ExpectNoCollisions();
  EXPECT_EQ(report.summary, base::Format("release r1 is current: serial %lld, 4 files, 16 bytes, "
                                         "12 new bytes stored\n",
                                         static_cast<long long>(m.Serial)));

  // A copy on another disk (here: to a fresh folder) serves every URL.
  const std::string copy = tmp_.Path("copy");
  stdfs::copy(o_.out, copy, stdfs::copy_options::recursive);
  for (const auto& [path, u] : url) {
    EXPECT_EQ(ztest::ReadFileOrDie(copy + "/" + unescapePath(u)), "same") << path;
  }

  // A later release with one of the names keeps its stored file; prune keeps every file a kept
  // release names, and verify agrees.
  ASSERT_EQ(BuildTree("r2", {{"b/readme.txt", "same"}}).message(), "");
  EXPECT_EQ(Archived("r2").Files[0].URL, url["b/readme.txt"]);
  auto pruned = Prune(r_, 2);
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  EXPECT_EQ(*pruned, "removed 0 content files (0 bytes); 2 releases kept\n");
  ExpectResolves(Archived("r1"));
  auto verified = Verify({r_.public_key, "darwin-arm64", o_.out});
  EXPECT_TRUE(verified.ok()) << verified.error().message();
}

// A folder written by an earlier version of this tool on a Mac: the second name was taken for the
// first, so the manifest's URL says files/<sha>/readme.txt and the disk holds Readme.txt. prune
// keeps that file, verify names the fault, and a new build stores the name as it is.
TEST_F(FolderTest, AFolderFromACaseInsensitiveDiskIsKeptAndMended) {
  ASSERT_EQ(BuildTree("r1", {{"b/readme.txt", "same"}}).message(), "");
  const std::string url = Archived("r1").Files[0].URL;
  const std::string sha = Archived("r1").Files[0].SHA256;
  stdfs::rename(o_.out + "/" + url, o_.out + "/files/" + sha + "/Readme.txt");

  auto verified = Verify({r_.public_key, "darwin-arm64", o_.out});
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(
      verified.error().message(),
      "file \"b/readme.txt\": " + o_.out + "/files/" + sha +
          "/readme.txt is stored as \"Readme.txt\": a server that tells letter case apart "
          "answers 404; build again with this zelka-publish, which stores each name as it is");

  auto pruned = Prune(r_, 1);
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  EXPECT_EQ(*pruned, "removed 0 content files (0 bytes); 1 releases kept\n");
  EXPECT_TRUE(stdfs::exists(o_.out + "/files/" + sha + "/Readme.txt"));

  ASSERT_EQ(BuildTree("r2", {{"b/readme.txt", "same"}}).message(), "");
  EXPECT_NE(Archived("r2").Files[0].URL, url);
  ExpectResolves(Archived("r2"));
  ExpectNoCollisions();
  EXPECT_TRUE(Verify({r_.public_key, "darwin-arm64", o_.out}).ok());
}

// A folder written by an earlier version on a case-sensitive disk, holding one content under two
// spellings side by side: verify names the pair, which a copy on a Mac cannot hold, and a new
// release names neither spelling; prune keeps both while a release names them.
TEST_F(FolderTest, TwoSpellingsSideBySideAreNamedAndLeftBehind) {
  ASSERT_EQ(BuildTree("r1", {{"b/readme.txt", "same"}}).message(), "");
  const std::string url = Archived("r1").Files[0].URL;
  const std::string sha = Archived("r1").Files[0].SHA256;
  stdfs::copy_file(o_.out + "/" + url, o_.out + "/files/" + sha + "/README.txt");

  auto verified = Verify({r_.public_key, "darwin-arm64", o_.out});
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message(),
            "file \"b/readme.txt\": " + o_.out + "/files/" + sha +
                "/readme.txt and \"README.txt\" are one name on a Mac's disk: a copy there keeps "
                "one of them; build again with this zelka-publish, which stores each name apart");

  ASSERT_EQ(BuildTree("r2", {{"b/readme.txt", "same"}}).message(), "");
  EXPECT_NE(Archived("r2").Files[0].URL, url);
  EXPECT_TRUE(Verify({r_.public_key, "darwin-arm64", o_.out}).ok());
  auto pruned = Prune(r_, 2);
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  EXPECT_TRUE(stdfs::exists(o_.out + "/" + url));
}

// What a crash or a person leaves in releases/ stops no command: a stray file, desktop files, a
// release folder whose publication stopped between its renames. list names such a folder, and
// a build of its version writes it afresh. A release that does not verify otherwise still stops
// every command (publish_test.cc).
TEST_F(FolderTest, ReleasesHealPastStraysAndUnfinishedPublications) {
  ASSERT_EQ(BuildTree("r1", {{"data/a.mul", "a1"}}).message(), "");
  ASSERT_EQ(BuildTree("r2", {{"data/a.mul", "a2"}}).message(), "");
  const std::string rel = o_.out + "/releases/";
  tmp_.Write("pub/releases/notes.txt", "what r2 fixed");
  tmp_.Write("pub/releases/.DS_Store", "finder");
  // r3: the manifest renamed into place, its signature not yet.
  tmp_.Write("pub/releases/r3/manifest.json", ztest::ReadFileOrDie(rel + "r2/manifest.json"));
  tmp_.Write("pub/releases/r3/.manifest.json.sig.1-ab.part", "sig");
  // r1 promoted again and stopped between the renames: a new manifest beside the old signature,
  // the new signature still in its staging file.
  std::string doc = ztest::ReadFileOrDie(rel + "r1/manifest.json");
  doc.insert(doc.size() - 2, " ");
  tmp_.Write("pub/releases/r1/manifest.json", doc);
  tmp_.Write("pub/releases/r1/.manifest.json.sig.7-cd.part", "new sig");
  stdfs::create_directories(rel + "empty");

  const std::string want_incomplete =
      "! empty  incomplete, skipped: manifest.json is missing; remove " + rel + "empty\n" +
      "! r1  incomplete, skipped: its pair does not verify and a staging file is left: a "
      "publication into it stopped between its renames; remove " +
      rel + "r1\n" + "! r3  incomplete, skipped: manifest.json.sig is missing; remove " + rel +
      "r3\n";
  auto list = List(r_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> lines = ztest::Lines(*list);
  ASSERT_EQ(lines.size(), 4u) << *list;
  EXPECT_TRUE(lines[0].starts_with("* r2  serial ")) << *list;
  std::string joined;
  for (size_t i = 1; i < lines.size(); ++i) joined += lines[i] + "\n";
  EXPECT_EQ(joined, want_incomplete);

  // build goes on and says what it skipped; building r3 again completes it.
  BuildReport report;
  ASSERT_EQ(BuildTree("r4", {{"data/a.mul", "a4"}}, &report).message(), "");
  EXPECT_EQ(report.notes.size(), 3u);
  for (const std::string& n : report.notes) {
    EXPECT_TRUE(n.starts_with("skipped the incomplete release folder " + rel)) << n;
  }
  ASSERT_EQ(BuildTree("r3", {{"data/a.mul", "a3"}}).message(), "");
  EXPECT_EQ(Archived("r3").Version, "r3");

  // rollback and prune go on past the rest.
  auto rolled = Rollback(r_);
  ASSERT_TRUE(rolled.ok()) << rolled.error().message();
  EXPECT_TRUE(rolled->starts_with("release r4 is current: ")) << *rolled;
  auto pruned = Prune(r_, 2);
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  EXPECT_NE(pruned->find("removed release r2\n"), std::string::npos) << *pruned;
  EXPECT_NE(pruned->find("! r1  incomplete, skipped"), std::string::npos) << *pruned;
  EXPECT_TRUE(stdfs::exists(rel + "notes.txt"));
}

TEST(LauncherCheck, HeaderFault) {
  auto le = [](uint32_t magic, uint32_t cpu) {
    std::string b;
    for (uint32_t v : {magic, cpu})
      for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
    return b + std::string(24, '\0');
  };
  auto fat = [](std::vector<uint32_t> cpus) {
    std::string b;
    auto be = [&](uint32_t v) {
      for (int i = 3; i >= 0; --i) b.push_back(char(v >> (8 * i)));
    };
    be(0xcafebabe);
    be(static_cast<uint32_t>(cpus.size()));
    for (uint32_t cpu : cpus) {
      be(cpu);
      for (int i = 0; i < 4; ++i) be(0);
    }
    return b;
  };
  auto elf = [](char klass, uint16_t machine) {
    std::string b = std::string("\x7f") + "ELF" + klass + '\x01' + std::string(12, '\0');
    b.push_back(char(machine & 0xff));
    b.push_back(char(machine >> 8));
    return b + std::string(40, '\0');
  };
  struct Case {
    std::string platform;
    std::string header;
    std::string want;
  } cases[] = {
      {"darwin-arm64", le(0xfeedfacf, 0x0100000c), ""},
      {"darwin-arm64", le(0xfeedfacf, 0x01000007), "a Mach-O x86_64, not Mach-O arm64"},
      {"darwin-amd64", le(0xfeedfacf, 0x01000007), ""},
      {"darwin-amd64", le(0xfeedfacf, 0x0100000c), "a Mach-O arm64, not Mach-O x86_64"},
      {"darwin-arm64", le(0xfeedface, 12),
       "a Mach-O cpu type 0x0000000c (32-bit), not Mach-O arm64"},
      {"darwin-arm64", fat({0x01000007, 0x0100000c}), ""},
      {"darwin-arm64", fat({0x01000007}), "a universal Mach-O with x86_64, not Mach-O arm64"},
      {"linux-amd64", elf(2, 62), ""},
      {"linux-amd64", elf(2, 183), "an ELF aarch64, not ELF x86-64"},
      {"linux-amd64", elf(1, 3), "an ELF for machine 3 (32-bit), not ELF x86-64"},
      {"darwin-arm64", elf(2, 62), "an ELF x86-64, not Mach-O arm64"},
      {"linux-amd64", le(0xfeedfacf, 0x01000007), "a Mach-O x86_64, not ELF x86-64"},
      {"darwin-arm64", "#!/bin/sh\necho 0.1.3\n", "no Mach-O or ELF program, not Mach-O arm64"},
      {"darwin-arm64", "", "no Mach-O or ELF program, not Mach-O arm64"},
      {"windows-amd64", "MZ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headerFault(c.platform, c.header), c.want) << c.platform << " " << c.want;
  }
}

}  // namespace
}  // namespace publish
