#include "cmd/zelka-publish/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

TEST(Keygen, PrivateFileIsOwnerOnlyAndNeverReplaced) {
  ztest::TempDir tmp;
  base::Result<std::string> pub = Keygen(tmp.Path("signing.key"));
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Path("signing.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The two halves belong together: a signature with the file's key verifies under the
  // printed public key.
  std::string seed_hex = ztest::ReadFileOrDie(tmp.Path("signing.key"));
  ASSERT_EQ(seed_hex.size(), 65u);
  auto seed = crypto::HexDecode(seed_hex.substr(0, 64));
  auto key = manifest::ParsePublicKey(*pub);
  ASSERT_TRUE(key.ok());
  const std::string doc = "{\"format\":1}";
  auto sig = crypto::Ed25519Sign(
      *seed, std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
  EXPECT_TRUE(manifest::Verify(*key, doc, crypto::Base64Encode(*sig)).ok());

  base::Result<std::string> again = Keygen(tmp.Path("signing.key"));
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(ztest::ReadFileOrDie(tmp.Path("signing.key")), seed_hex) << "the key was replaced";
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = tmp_.Write("key", std::string(ztest::kTestSeedHex) + "\n");
    ::chmod(key_.c_str(), 0600);
    o_.key_file = key_;
    o_.in = tmp_.Path("game");
    o_.out = tmp_.Path("pub");
    o_.version = "2026.12";
  }
  VerifyOptions Verifier(const std::string& platform) {
    return {std::string(ztest::kTestPublicKeyHex), platform, o_.out};
  }

  ztest::TempDir tmp_;
  std::string key_;
  BuildOptions o_;
};

TEST_F(BuildTest, RefusesWhatTheLauncherRefusesBeforeWritingAnything) {
  struct Case {
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {{"data/a:b"}, "file \"data/a:b\": path must be relative with forward slashes"},
      {{"Art.mul", "art.mul"}, "file \"art.mul\" listed twice for all"},
      {{"x\\y"}, "file \"x\\\\y\": path must be relative with forward slashes"},
      {{"client/cuo.exe"}, "client program \"client/cuo\" for darwin-arm64 is not among the published files"},
  };
  for (const auto& c : cases) {
    ztest::TempDir dir;
    for (const auto& f : c.files) dir.Write("game/" + f, "content");
    BuildOptions o = o_;
    o.clients = {"darwin-arm64=client/cuo"};
    o.in = dir.Path("game");
    o.out = dir.Path("pub");
    base::Error err = Build(o);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(stdfs::exists(o.out)) << c.message;
  }
}

TEST_F(BuildTest, PublishesAFolderThatVerifies) {
  tmp_.Write("game/data/map 0.mul", "map");
  tmp_.Write("game/darwin-arm64/client/cuo", "#!/bin/sh\n");
  ::chmod(tmp_.Path("game/darwin-arm64/client/cuo").c_str(), 0755);
  tmp_.Write("game/linux-amd64/client/cuo", "elf");
  o_.platform_dirs = {"darwin-arm64", "linux-amd64"};
  o_.clients = {"darwin-arm64=client/cuo"};
  o_.client_args = {"-shard", "zelka"};
  ASSERT_TRUE(Build(o_).ok());

  std::string doc = ztest::ReadFileOrDie(tmp_.Path("pub/manifest.json"));
  auto m = manifest::Parse(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->Files.size(), 3u);
  const manifest::File* map = nullptr;
  for (const auto& f : m->Files) {
    if (f.Path == "data/map 0.mul") map = &f;
    if (f.Path == "client/cuo" && f.Platform == "darwin-arm64") {
      EXPECT_TRUE(f.Exec);
    }
  }
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Platform, "all");
  EXPECT_EQ(map->URL, "files/" + map->SHA256 + "/map%200.mul");
  EXPECT_EQ(ztest::ReadFileOrDie(tmp_.Path("pub/files/" + map->SHA256 + "/map 0.mul")), "map");
  EXPECT_EQ(m->Client.Args, (std::vector<std::string>{"-shard", "zelka"}));
  EXPECT_FALSE(stdfs::exists(tmp_.Path("pub/manifest.json.part")));

  base::Result<std::string> report = Verify(Verifier("darwin-arm64"));
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_NE(report->find("2 files, 13 bytes for darwin-arm64"), std::string::npos) << *report;

  // One byte changed after signing: refused as the launcher refuses it.
  doc[doc.size() - 2] = ' ';
  tmp_.Write("pub/manifest.json", doc);
  base::Result<std::string> tampered = Verify(Verifier("darwin-arm64"));
  ASSERT_FALSE(tampered.ok());
  EXPECT_TRUE(tampered.error().Is(manifest::ErrUntrustedManifest));
  EXPECT_EQ(tampered.error().message(), "untrusted manifest: manifest signature is invalid");
}

TEST_F(BuildTest, RefusesAKeyFileOthersCanRead) {
  tmp_.Write("game/a", "a");
  ::chmod(key_.c_str(), 0644);
  base::Error err = Build(o_);
  EXPECT_NE(err.message().find("readable by others"), std::string::npos) << err.message();
  EXPECT_FALSE(stdfs::exists(o_.out));
}

}  // namespace
}  // namespace publish
