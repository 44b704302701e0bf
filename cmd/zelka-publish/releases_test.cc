// The archive of releases: each build archived, promote, rollback, list, prune, and the removals
// a release lists from the history.

#include "cmd/zelka-publish/publish.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zelka-publish/build_test_fixture.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

TEST_F(ReleasesTest, BuildArchivesEachReleaseUnderItsVersionWithTheNextSerial) {
  // Serials follow the clock, and each is above every earlier one even within one second.
  int64_t last = start_ - 1;
  for (int i = 1; i <= 3; ++i) {
    std::string dir = "pub/releases/r" + std::to_string(i) + "/";
    auto m = manifest::Authenticate(ztest::TestPublicKey(), Read(dir + "manifest.json"),
                                    Read(dir + "manifest.json.sig"));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->Version, "r" + std::to_string(i));
    EXPECT_GT(m->Serial, last);
    EXPECT_LE(m->Serial, std::time(nullptr) + i);
    last = m->Serial;
  }
  EXPECT_EQ(Read("pub/manifest.json"), Read("pub/releases/r3/manifest.json"));
  EXPECT_EQ(Read("pub/manifest.json.sig"), Read("pub/releases/r3/manifest.json.sig"));

  // A version is published once; the folder stays as it was.
  const std::string before = Read("pub/manifest.json");
  EXPECT_EQ(BuildRelease("r2").message(),
            "release r2 is archived already: publish under a new version, or make it current "
            "with promote");
  EXPECT_EQ(Read("pub/manifest.json"), before);

  // An expiry time is the build's time plus the period.
  o_.valid_for = "2d";
  const int64_t start = std::time(nullptr);
  ASSERT_TRUE(BuildRelease("r4").ok());
  manifest::Manifest m = Current();
  EXPECT_GT(m.Serial, last);
  EXPECT_GE(m.Expires, start + 2 * 86400);
  EXPECT_LE(m.Expires, std::time(nullptr) + 2 * 86400);
  o_.valid_for = "2 days";
  EXPECT_EQ(BuildRelease("r5").message(),
            "validity \"2 days\": want a number of days, hours or minutes such as 30d, 12h or 90m");
}

TEST_F(ReleasesTest, RollbackPromoteAndList) {
  auto list = List(r_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(ztest::Lines(*list).size(), 3u) << *list;
  EXPECT_TRUE(list->starts_with("* r3  serial " + std::to_string(Serial("r3")) + "  created "))
      << *list;
  EXPECT_NE(list->find("\n  r2  serial " + std::to_string(Serial("r2")) + "  "), std::string::npos)
      << *list;
  EXPECT_NE(list->find("(current)"), std::string::npos) << *list;

  // Each change publishes the release anew with a serial above every earlier one, so launchers
  // that installed a later release take it.
  struct Step {
    const char* command;  // "rollback" or a version to promote
    std::string current;
  } steps[] = {{"rollback", "r2"}, {"rollback", "r3"}, {"r1", "r1"}, {"rollback", "r3"}};
  int64_t last = Serial("r3");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    base::Result<std::string> out =
        std::string(step.command) == "rollback" ? Rollback(r_) : Promote(r_, step.command);
    ASSERT_TRUE(out.ok()) << out.error().message();
    manifest::Manifest m = Current();
    EXPECT_EQ(*out, base::Format("release %s is current: serial %lld, 2 files, 16 bytes, 0 new "
                                 "bytes stored\n",
                                 step.current.c_str(), static_cast<long long>(m.Serial)));
    EXPECT_EQ(m.Version, step.current);
    EXPECT_GT(m.Serial, last);
    last = m.Serial;
    EXPECT_EQ(ContentFile(m, "data/" + step.current + ".mul").empty(), false);
    EXPECT_EQ(Read("pub/manifest.json"), Read("pub/releases/" + step.current + "/manifest.json"));
    auto now = List(r_);
    ASSERT_TRUE(now.ok());
    EXPECT_TRUE(now->starts_with("* " + step.current + "  serial " + std::to_string(m.Serial)))
        << *now;
  }

  auto missing = Promote(r_, "r9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no release \"r9\" in " + tmp_.Path("pub/releases"));
}

TEST_F(ReleasesTest, RefusesWhatDoesNotVerify) {
  const std::string current = Read("pub/manifest.json");
  // A different key pair: its private half signs, but launchers do not carry its public half.
  ztest::TempDir other;
  auto other_pub = Keygen(other.Path("other.key"));
  ASSERT_TRUE(other_pub.ok());

  ReleaseOptions wrong_key = r_;
  wrong_key.key_file = other.Path("other.key");
  EXPECT_EQ(Rollback(wrong_key).error().message(), "private key file " + other.Path("other.key") +
                                                       " does not belong to the public key given");
  ReleaseOptions no_key = r_;
  no_key.key_file.clear();
  EXPECT_EQ(Promote(no_key, "r1").error().message(),
            "no private key: give -key FILE or set ZELKA_SIGNING_KEY_FILE");
  ReleaseOptions other_pubkey = r_;
  other_pubkey.public_key = *other_pub;
  EXPECT_TRUE(List(other_pubkey).error().Is(manifest::ErrUntrustedManifest));

  // One changed byte in an archived release stops every command, and nothing is changed.
  std::string r1 = Read("pub/releases/r1/manifest.json");
  r1[r1.size() - 2] = ' ';
  tmp_.Write("pub/releases/r1/manifest.json", r1);
  const std::string want = "release r1: " + tmp_.Path("pub/releases/r1/manifest.json") +
                           ": untrusted manifest: manifest signature is invalid";
  EXPECT_EQ(List(r_).error().message(), want);
  EXPECT_EQ(Promote(r_, "r2").error().message(), want);
  EXPECT_EQ(Rollback(r_).error().message(), want);
  EXPECT_EQ(Prune(r_, 1).error().message(), want);
  EXPECT_EQ(BuildRelease("r4").message(), want);
  EXPECT_EQ(Read("pub/manifest.json"), current);
  EXPECT_TRUE(stdfs::exists(tmp_.Path("pub/releases/r2")));
}

TEST_F(ReleasesTest, PruneKeepsTheNewestAndTheCurrentWithTheirFiles) {
  std::map<std::string, std::string> own;  // version -> its own content file
  for (const char* v : {"r1", "r2", "r3"}) {
    auto m = manifest::Parse(Read(std::string("pub/releases/") + v + "/manifest.json"));
    ASSERT_TRUE(m.ok());
    own[v] = ContentFile(*m, std::string("data/") + v + ".mul");
    ASSERT_TRUE(stdfs::exists(own[v])) << own[v];
  }
  const std::string common = ContentFile(Current(), "data/common.mul");
  // The current manifest put back by hand to r1's: no longer the newest, but still in use.
  tmp_.Write("pub/manifest.json", Read("pub/releases/r1/manifest.json"));
  tmp_.Write("pub/manifest.json.sig", Read("pub/releases/r1/manifest.json.sig"));
  tmp_.Write("pub/files/.incoming-1", "a build at work");

  EXPECT_EQ(Prune(r_, 0).error().message(), "--keep must be 1 or more");
  auto pruned = Prune(r_, 1);
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  EXPECT_EQ(*pruned, "removed release r2\nremoved 1 content files (10 bytes); 2 releases kept\n");
  EXPECT_FALSE(stdfs::exists(tmp_.Path("pub/releases/r2")));
  EXPECT_FALSE(stdfs::exists(own["r2"]));
  EXPECT_FALSE(stdfs::exists(stdfs::path(own["r2"]).parent_path())) << "its folder goes too";
  for (const std::string& kept :
       {own["r1"], own["r3"], common, tmp_.Path("pub/files/.incoming-1")}) {
    EXPECT_TRUE(stdfs::exists(kept)) << kept;
  }
  EXPECT_TRUE(stdfs::exists(tmp_.Path("pub/releases/r1/manifest.json")));

  // Nothing more to remove.
  auto again = Prune(r_, 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "removed 0 content files (0 bytes); 2 releases kept\n");
}

// The current manifest's "remove" list as path -> contents.
std::map<std::string, std::set<std::string>> removals(const manifest::Manifest& m) {
  std::map<std::string, std::set<std::string>> out;
  for (const manifest::Removal& r : m.Removals) out[r.Path].insert(r.SHA256);
  return out;
}

std::string sha(std::string_view content) { return crypto::HexLower(crypto::Sha256Of(content)); }

// Each release made current lists, signed, every file an archived release installed that it
// does not, with every content it had; nothing it lists itself.
TEST_F(ReleasesTest, RemovalsFromTheHistory) {
  using Want = std::map<std::string, std::set<std::string>>;
  auto only = [](const char* v) { return sha(std::string("only in ") + v); };
  EXPECT_EQ(removals(Current()),
            (Want{{"data/r1.mul", {only("r1")}}, {"data/r2.mul", {only("r2")}}}));

  ASSERT_TRUE(Rollback(r_).ok());
  EXPECT_EQ(removals(Current()),
            (Want{{"data/r1.mul", {only("r1")}}, {"data/r3.mul", {only("r3")}}}));
  ASSERT_TRUE(Promote(r_, "r1").ok());
  EXPECT_EQ(removals(Current()),
            (Want{{"data/r2.mul", {only("r2")}}, {"data/r3.mul", {only("r3")}}}));

  // A path with two contents in the history; one listed now under another letter case, which
  // launchers of a disk that tells the two apart still remove; a platform's own file that the
  // next release lists for every platform stays listed.
  std::error_code ec;
  stdfs::remove_all(tmp_.Path("game"), ec);
  tmp_.Write("game/data/common.mul", "common");
  tmp_.Write("game/data/r1.mul", "r1 again");
  tmp_.Write("game/darwin-arm64/bin/tool", "tool");
  o_.platform_dirs = {"darwin-arm64"};
  o_.version = "r4";
  ASSERT_TRUE(Build(o_).ok());
  stdfs::remove_all(tmp_.Path("game"), ec);
  tmp_.Write("game/data/common.mul", "common");
  tmp_.Write("game/DATA/R3.mul", "only in r3");
  tmp_.Write("game/bin/tool", "tool");
  o_.version = "r5";
  ASSERT_TRUE(Build(o_).ok());
  EXPECT_EQ(removals(Current()), (Want{{"data/r1.mul", {only("r1"), sha("r1 again")}},
                                       {"data/r2.mul", {only("r2")}},
                                       {"data/r3.mul", {only("r3")}}}));
}

}  // namespace
}  // namespace publish
