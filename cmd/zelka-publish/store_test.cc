// The content store takes in only new content: what is stored already is hashed, never copied,
// and what is copied is exactly what the manifest lists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/zelka-publish/build_test_fixture.h"
#include "cmd/zelka-publish/publish.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

// A time no folder below files/ can have been changed at: a staging file created in a folder, or
// a file moved into it, sets the folder's modification time to now.
const stdfs::file_time_type kLongAgo =
    stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);

// The folders of the content store: files/ (where staging files are made) and every folder
// below it.
std::vector<std::string> storeFolders(const std::string& out) {
  std::vector<std::string> folders{out + "/files"};
  for (const auto& e : stdfs::recursive_directory_iterator(out + "/files")) {
    if (e.is_directory()) folders.push_back(e.path().string());
  }
  return folders;
}
void ageFolders(const std::vector<std::string>& folders) {
  for (const std::string& f : folders) stdfs::last_write_time(f, kLongAgo);
}
// Those of folders that something was created in or removed from since ageFolders.
std::vector<std::string> changedFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> changed;
  for (const std::string& f : folders) {
    if (stdfs::last_write_time(f) != kLongAgo) changed.push_back(f);
  }
  return changed;
}

std::string sha256Of(const std::string& data) { return crypto::HexLower(crypto::Sha256Of(data)); }

// A release whose files are all stored already writes nothing into the content store: no staging
// file is made for any of them, in any folder of the store. New content among them is stored.
TEST_F(BuildTest, RepublishingStoredContentWritesNothingIntoTheStore) {
  const std::string big(300000, 'b');
  tmp_.Write("game/data/big.mul", big);
  tmp_.Write("game/data/small.txt", "small");
  o_.chunk_min = 64 * 1024;  // the big file has a chunk index, reused below
  o_.launcher_version = "0.1.3";
  o_.launchers = {"darwin-arm64=" + tmp_.Write("dist/zelka-launcher", "launcher")};
  o_.version = "r1";
  BuildReport first;
  ASSERT_EQ(Build(o_, &first).message(), "");
  EXPECT_EQ(first.indexes_built, 1);

  // The same files under another version, and the small one under a second name as well.
  tmp_.Write("game/docs/small-copy.txt", "small");
  std::vector<std::string> folders = storeFolders(o_.out);
  ageFolders(folders);
  o_.version = "r2";
  BuildReport second;
  ASSERT_EQ(Build(o_, &second).message(), "");
  EXPECT_EQ(second.indexes_reused, 1);
  EXPECT_NE(second.summary.find(", 5 new bytes stored"), std::string::npos) << second.summary;
  // Only the new name was copied: through a staging file in files/ into files/<sha256>/.
  EXPECT_EQ(changedFolders(folders),
            (std::vector<std::string>{o_.out + "/files", o_.out + "/files/" + sha256Of("small")}));
  EXPECT_EQ(ztest::ReadFileOrDie(o_.out + "/files/" + sha256Of("small") + "/small-copy.txt"),
            "small");

  folders = storeFolders(o_.out);
  ageFolders(folders);
  o_.version = "r3";
  BuildReport third;
  ASSERT_EQ(Build(o_, &third).message(), "");
  EXPECT_EQ(changedFolders(folders), std::vector<std::string>{});
  EXPECT_NE(third.summary.find(", 0 new bytes stored"), std::string::npos) << third.summary;
  auto m = manifest::Parse(ztest::ReadFileOrDie(o_.out + "/manifest.json"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, "r3");
  ASSERT_EQ(m->Files.size(), 3u);
  EXPECT_EQ(m->Files[0].SHA256, sha256Of(big));
  EXPECT_TRUE(m->Files[0].Chunks.has_value());
}

// A stored file cut short (a copy of the folder that stopped partway) is not that content: the
// next build that lists it stores it whole again.
TEST_F(BuildTest, AStoredFileOfAnotherSizeIsStoredAgain) {
  tmp_.Write("game/data/map.mul", "the whole map");
  o_.version = "r1";
  ASSERT_EQ(Build(o_).message(), "");
  const std::string stored = o_.out + "/files/" + sha256Of("the whole map") + "/map.mul";
  stdfs::resize_file(stored, 4);

  o_.version = "r2";
  BuildReport report;
  ASSERT_EQ(Build(o_, &report).message(), "");
  EXPECT_EQ(ztest::ReadFileOrDie(stored), "the whole map");
  EXPECT_NE(report.summary.find(", 13 new bytes stored"), std::string::npos) << report.summary;
}

// A file that changes between its hash and its copy is not stored: the copy is hashed again and
// must be the content hashed first, which is what the manifest would list.
TEST(Store, AFileThatChangedAfterItsHashIsNotStored) {
  ztest::TempDir tmp;
  const std::string source = tmp.Write("game/map.mul", "written later");
  const std::string out = tmp.Path("pub");
  const Content hashed{7, sha256Of("earlier")};
  base::Result<Stored> s = store(source, out, &hashed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), source + " changed while it was published (7 bytes with sha256 " +
                                     hashed.sha256 + ", then 13 bytes with sha256 " +
                                     sha256Of("written later") +
                                     "): publish again once nothing writes to it");
  // Neither the staging file nor a folder for either content is left.
  EXPECT_TRUE(stdfs::is_empty(out + "/files"));

  // Hashed as it is now, it is stored.
  base::Result<Content> now = hashFile(source);
  ASSERT_TRUE(now.ok()) << now.error().message();
  s = store(source, out, &*now);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->added);
  EXPECT_EQ(ztest::ReadFileOrDie(out + "/" + s->url), "written later");
}

}  // namespace
}  // namespace publish
