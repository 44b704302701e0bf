// The publishing side of root keys: the key document's ceremony, a publish folder that moves to
// root keys, rotation, the program approvals, and verify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/zelka-publish/publish.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"
#include "internal/trust/trust.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      roots_.push_back(ztest::WriteKeyFile(tmp_, "root" + std::to_string(i) + ".key",
                                           ztest::kTestRootSeedsHex[i]));
    }
    legacy_ = ztest::WriteKeyFile(tmp_, "legacy.key", ztest::kTestSeedHex);
    online_a_ = ztest::WriteKeyFile(tmp_, "online-a.key");
    online_b_ = ztest::WriteKeyFile(tmp_, "online-b.key");
    program_ = ztest::WriteKeyFile(tmp_, "program.key");
    tmp_.Write("game/data/a.mul", "data");
    client_ = tmp_.Write("game/client/cuo", "#!/bin/sh\n");
    ::chmod(client_.c_str(), 0755);
    out_ = tmp_.Path("pub");
  }

  // A key document of the three test root keys (threshold 2) and the online keys given, signed
  // by the first two roots; from an earlier one when from is given.
  std::string Document(const std::string& name, const std::vector<std::string>& online,
                       const std::string& program = "", const std::string& from = "") {
    KeysWriteOptions o;
    o.out = tmp_.Path(name);
    o.from = from;
    if (from.empty()) {
      for (const std::string& r : roots_) o.roots.push_back(r + ".pub");
      o.threshold = 2;
    }
    for (const std::string& k : online) o.online.push_back(k + ".pub");
    if (!program.empty()) o.program = program + ".pub";
    base::Result<std::string> written = KeysWrite(o);
    EXPECT_TRUE(written.ok()) << written.error().message();
    for (int i = 0; i < 2; ++i) {
      base::Result<std::string> signed_ = KeysSign(o.out, roots_[i], "");
      EXPECT_TRUE(signed_.ok()) << signed_.error().message();
    }
    return o.out;
  }

  base::Result<std::string> PublishKeys(const std::string& doc, const std::string& key = "",
                                        const std::string& pubkey = "") {
    return KeysPublish({out_, doc, key, pubkey});
  }

  base::Error Build(const std::string& version, const std::string& key,
                    const std::string& legacy = "", const std::string& pubkey = "") {
    BuildOptions o;
    o.key_file = key;
    o.legacy_key_file = legacy;
    o.public_key = pubkey;
    o.in = tmp_.Path("game");
    o.out = out_;
    o.version = version;
    return publish::Build(o);
  }

  std::string Read(const std::string& rel) { return ztest::ReadFileOrDie(out_ + "/" + rel); }
  bool Exists(const std::string& rel) { return stdfs::exists(out_ + "/" + rel); }

  trust::Key PublicOf(const std::string& key_file) {
    return *trust::ParseKey(base::TrimSpace(ztest::ReadFileOrDie(key_file + ".pub")));
  }
  // Whether the current manifest verifies as launchers with root keys holding online key
  // key_file check it.
  bool OnlineSigned(const std::string& key_file) {
    return manifest::Authenticate(manifest::Signers{{}, {PublicOf(key_file)}},
                                  Read("manifest.json"), Read("manifest.json.sigs"))
        .ok();
  }

  ztest::TempDir tmp_;
  std::vector<std::string> roots_;
  std::string legacy_, online_a_, online_b_, program_, client_, out_;
};

// Holders sign one at a time, on their own machines; their signatures are gathered. The check
// says which threshold is met, and against the root keys launchers were built with too.
TEST_F(KeysTest, TheCeremony) {
  KeysWriteOptions o;
  o.out = tmp_.Path("keys.json");
  for (const std::string& r : roots_) o.roots.push_back(r + ".pub");
  o.online = {online_a_ + ".pub"};
  base::Result<std::string> written = KeysWrite(o);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "-threshold is needed: how many of the root keys must sign");
  o.threshold = 2;
  written = KeysWrite(o);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_NE(written->find("key document version 1, expires "), std::string::npos) << *written;
  EXPECT_FALSE(KeysWrite(o).ok()) << "an existing document is never replaced";

  KeysCheckOptions check{o.out, "", {}, 0};
  for (const std::string& r : roots_) check.roots.push_back(r + ".pub");
  check.threshold = 2;
  base::Result<std::string> c = KeysCheck(check);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("signed by 0 of its 3 root keys: threshold 2 not met"),
            std::string::npos)
      << c.error().message();

  ASSERT_TRUE(KeysSign(o.out, roots_[0], "").ok());
  ASSERT_TRUE(KeysSign(o.out, roots_[0], "").ok()) << "signing again replaces the signature";
  base::Result<std::string> apart = KeysSign(o.out, roots_[2], tmp_.Path("holder3.sigs"));
  ASSERT_TRUE(apart.ok()) << apart.error().message();
  c = KeysCheck(check);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("signed by 1 of its 3 root keys"), std::string::npos);

  base::Result<std::string> gathered = KeysGather(o.out, {tmp_.Path("holder3.sigs")}, "");
  ASSERT_TRUE(gathered.ok()) << gathered.error().message();
  EXPECT_EQ(*gathered, o.out + ".sigs holds 2 signatures of key document version 1\n");
  c = KeysCheck(check);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_NE(c->find("signed by 2 of its 3 root keys: threshold 2 met"), std::string::npos) << *c;
  EXPECT_NE(c->find("signed by 2 of the 3 root keys given: threshold 2 met"), std::string::npos);

  // A signature of other bytes is not gathered.
  const crypto::Bytes seed = *crypto::HexDecode(ztest::kTestRootSeedsHex[1]);
  tmp_.Write("other.sigs", trust::EncodeSignatures({*trust::Sign(seed, "other bytes")}));
  base::Result<std::string> wrong = KeysGather(o.out, {tmp_.Path("other.sigs")}, "");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), tmp_.Path("other.sigs") + ": the signature of key " +
                                         std::string(ztest::kTestRootPublicKeysHex[1]) +
                                         " is not one of " + o.out);
}

// A running shard moves to root keys: the key document goes in with the current manifest signed
// by an online key beside its old signature; builds sign for both kinds of launchers while
// asked, and refuse a key the document does not list.
TEST_F(KeysTest, AFolderMovesToRootKeys) {
  ASSERT_FALSE(Build("r1", legacy_));
  const std::string v1 = Document("keys-1.json", {online_a_});
  const std::string legacy_hex(ztest::kTestPublicKeyHex);
  struct Case {
    std::string key, pubkey, want;
  } refusals[] = {
      {"", "", "give -pubkey with the key their launchers carry"},
      {online_a_, "", "give -pubkey with the key their launchers carry"},
      {"", legacy_hex, "give -key with one of the online keys of key document version 1"},
      {online_b_, legacy_hex, "is not an online key of key document version 1"},
      {online_a_, std::string(64, 'a'), "release r1: "},
  };
  for (const Case& c : refusals) {
    base::Result<std::string> published = PublishKeys(v1, c.key, c.pubkey);
    ASSERT_FALSE(published.ok()) << c.key << " " << c.pubkey;
    EXPECT_NE(published.error().message().find(c.want), std::string::npos)
        << published.error().message();
    EXPECT_FALSE(Exists("keys.json"));
    EXPECT_FALSE(Exists("manifest.json.sigs"));
  }
  base::Result<std::string> published = PublishKeys(v1, online_a_, legacy_hex);
  ASSERT_TRUE(published.ok()) << published.error().message();
  EXPECT_EQ(Read("keys.json"), Read("keys/1.json"));
  EXPECT_EQ(Read("keys.json.sigs"), ztest::ReadFileOrDie(v1 + ".sigs"));
  EXPECT_TRUE(OnlineSigned(online_a_));
  EXPECT_EQ(Read("releases/r1/manifest.json.sigs"), Read("manifest.json.sigs"))
      << "the archive is vouched for by the online key as well";
  EXPECT_TRUE(manifest::Authenticate(ztest::TestPublicKey(), Read("manifest.json"),
                                     Read("manifest.json.sig"))
                  .ok())
      << "launchers without root keys read the release as before";

  base::Error refused = Build("r2", legacy_);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("is not an online key of key document version 1"),
            std::string::npos)
      << refused.message();
  ASSERT_FALSE(Build("r2", online_a_, legacy_));
  EXPECT_TRUE(OnlineSigned(online_a_));
  EXPECT_TRUE(manifest::Authenticate(ztest::TestPublicKey(), Read("manifest.json"),
                                     Read("manifest.json.sig"))
                  .ok());
  // Once launchers without root keys are gone, their signature goes too rather than stay beside
  // a manifest it does not match.
  ASSERT_FALSE(Build("r3", online_a_));
  EXPECT_TRUE(OnlineSigned(online_a_));
  EXPECT_FALSE(Exists("manifest.json.sig"));
  EXPECT_FALSE(Exists("releases/r3/manifest.json.sig"));

  // The folder's commands need nothing but the key document now.
  ReleaseOptions r;
  r.out = out_;
  r.key_file = online_a_;
  base::Result<std::string> back = Rollback(r);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->starts_with("release r2 is current")) << *back;
  EXPECT_TRUE(OnlineSigned(online_a_));
  base::Result<std::string> listed = List(r);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
}

// A new online key comes in with the key document that lists it; the one it replaces signs
// nothing more.
TEST_F(KeysTest, RotationOnOneFolder) {
  const std::string v1 = Document("keys-1.json", {online_a_});
  base::Result<std::string> first = PublishKeys(v1);
  ASSERT_TRUE(first.ok()) << "nothing published yet, nothing to sign: " << first.error().message();
  ASSERT_FALSE(Build("r1", online_a_));
  const std::string v2 = Document("keys-2.json", {online_b_}, "", v1);
  base::Result<std::string> published = PublishKeys(v2, online_b_);
  ASSERT_TRUE(published.ok()) << published.error().message();
  EXPECT_TRUE(OnlineSigned(online_a_)) << "launchers still on version 1 take the release";
  EXPECT_TRUE(OnlineSigned(online_b_)) << "so do those on version 2";
  EXPECT_TRUE(Exists("keys/1.json") && Exists("keys/2.json"));

  base::Error refused = Build("r2", online_a_);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("is not an online key of key document version 2"),
            std::string::npos);
  ASSERT_FALSE(Build("r2", online_b_));
  EXPECT_FALSE(OnlineSigned(online_a_));

  // A document that does not go up, or that the current roots did not sign, is refused.
  EXPECT_FALSE(PublishKeys(v1).ok());
  KeysWriteOptions o;
  o.out = tmp_.Path("keys-3.json");
  o.from = v2;
  ASSERT_TRUE(KeysWrite(o).ok());
  ASSERT_TRUE(KeysSign(o.out, roots_[0], "").ok());
  published = PublishKeys(o.out);
  ASSERT_FALSE(published.ok());
  EXPECT_NE(published.error().message().find("is signed by 1 of its 3 root keys"),
            std::string::npos)
      << published.error().message();
}

// With a program key, what runs must be approved before it is published; data needs nothing.
TEST_F(KeysTest, ProgramsNeedTheProgramKey) {
  base::Result<std::string> first = PublishKeys(Document("keys-1.json", {online_a_}, program_));
  ASSERT_TRUE(first.ok()) << first.error().message();
  base::Error refused = Build("r1", online_a_);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("the program approvals in " + out_ + " do not hold"),
            std::string::npos)
      << refused.message();

  base::Result<std::string> approved = Approve({out_, online_a_, "", {client_}, {}});
  ASSERT_FALSE(approved.ok()) << "only the program key approves";
  approved = Approve({out_, program_, "", {client_}, {}});
  ASSERT_TRUE(approved.ok()) << approved.error().message();
  ASSERT_FALSE(Build("r1", online_a_));

  // A new client needs a new approval; withdrawn, the old one cannot be promoted again.
  client_ = tmp_.Write("game/client/cuo", "#!/bin/sh\necho 2\n");
  refused = Build("r2", online_a_);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("file \"client/cuo\" for all (sha256 "), std::string::npos)
      << refused.message();
  const std::string old_client = crypto::HexLower(crypto::Sha256Of("#!/bin/sh\n"));
  ASSERT_TRUE(Approve({out_, program_, "", {client_}, {old_client}}).ok());
  ASSERT_FALSE(Build("r2", online_a_));
  ReleaseOptions r;
  r.out = out_;
  r.key_file = online_a_;
  base::Result<std::string> back = Rollback(r);
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().message().find("(sha256 " + old_client + ") is not approved"),
            std::string::npos)
      << back.error().message();

  VerifyOptions v;
  v.platform = "darwin-arm64";
  v.source = out_;
  for (const std::string& root : roots_) v.roots.push_back(root + ".pub");
  v.threshold = 2;
  base::Result<std::string> report = Verify(v);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_NE(report->find("signed by 2 of the 3 root keys given: threshold 2 met"),
            std::string::npos)
      << *report;
  EXPECT_NE(report->find("manifest " + out_ + "/manifest.json: online signature good, version r2"),
            std::string::npos)
      << *report;
  EXPECT_NE(report->find("programs: 1 for darwin-arm64, each approved by the program key "
                         "(approvals version 2)"),
            std::string::npos)
      << *report;
}

// A new program key signs the approvals as they are before its key document goes out, so no
// launcher meets a list it cannot check.
TEST_F(KeysTest, ANewProgramKeyTakesOverTheApprovals) {
  const std::string v1 = Document("keys-1.json", {online_a_}, program_);
  ASSERT_TRUE(PublishKeys(v1).ok());
  ASSERT_TRUE(Approve({out_, program_, "", {client_}, {}}).ok());
  ASSERT_FALSE(Build("r1", online_a_));
  const std::string next_program = ztest::WriteKeyFile(tmp_, "program-2.key");
  const std::string v2 = Document("keys-2.json", {online_a_}, next_program, v1);
  base::Result<std::string> published = PublishKeys(v2);
  ASSERT_FALSE(published.ok());
  EXPECT_NE(published.error().message().find("the program approvals in " + out_ + " do not hold"),
            std::string::npos)
      << published.error().message();

  base::Result<std::string> countersigned = Approve({out_, next_program, v2, {}, {}});
  ASSERT_TRUE(countersigned.ok()) << countersigned.error().message();
  EXPECT_NE(countersigned->find("version 1 in " + out_ +
                                "/programs.json: 1 programs, now signed "
                                "by " +
                                trust::KeyHex(PublicOf(next_program))),
            std::string::npos)
      << *countersigned;
  for (const std::string& key : {program_, next_program}) {
    EXPECT_TRUE(
        trust::OpenApprovals(PublicOf(key), Read("programs.json"), Read("programs.json.sigs")).ok())
        << key;
  }
  published = PublishKeys(v2);
  ASSERT_TRUE(published.ok()) << published.error().message();
  EXPECT_FALSE(Approve({out_, program_, "", {client_}, {}}).ok()) << "the old key is done";
}

}  // namespace
}  // namespace publish
