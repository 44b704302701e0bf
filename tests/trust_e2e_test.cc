// Trust that outlives a key, with the real programs: a shard published with zelka-publish under
// root keys, and a player's launcher built with them (testbin/roots), on one manifest URL
// throughout. Rotation, revocation, lost keys, a launcher that missed versions, forged,
// rolled-back and expired key documents, a stolen online key, and a shard that moves from one key
// to root keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/encode.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"
#include "internal/trust/trust.h"
#include "tests/e2e.h"

namespace {

namespace stdfs = std::filesystem;

class TrustE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      root_[i] = ztest::WriteKeyFile(tmp_, "keys/root" + std::to_string(i) + ".key",
                                     ztest::kTestRootSeedsHex[i]);
    }
    for (int i = 3; i < 7; ++i) {
      root_[i] = ztest::WriteKeyFile(tmp_, "keys/root" + std::to_string(i) + ".key");
    }
    online_a_ = ztest::WriteKeyFile(tmp_, "keys/online-a.key");
    online_b_ = ztest::WriteKeyFile(tmp_, "keys/online-b.key");
    program_ = ztest::WriteKeyFile(tmp_, "keys/program.key");
    legacy_ = ztest::WriteKeyFile(tmp_, "keys/legacy.key", ztest::kTestSeedHex);
    tmp_.Write("game/data/map.mul", "map 1");
    client_ = tmp_.Write("game/client/cuo", "#!/bin/sh\necho \"$@\" > \"$STARTED_FILE\"\n");
    ::chmod(client_.c_str(), 0755);
    tmp_.Write("uo/tiledata.mul", "tiles");
    stdfs::create_directories(tmp_.Path("www/patch"));
    server_.server().set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req.path);
    });
    ASSERT_TRUE(server_.server().set_mount_point("/", tmp_.Path("www")));
    server_.Start();
    exe_ = tmp_.Path("player/zelka-launcher");
    stdfs::create_directories(tmp_.Path("player"));
    ASSERT_TRUE(e2e::CopyExecutable(RootsLauncher(), exe_));
  }

  static std::string RootsLauncher() {
    return ztest::BinaryDir() + "/testbin/roots/zelka-launcher";
  }

  e2e::Outcome Tool(const std::vector<std::string>& args) {
    e2e::Run r;
    r.argv = {ztest::BinaryDir() + "/bin/zelka-publish"};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.env = e2e::BaseEnv(tmp_.path());
    return e2e::Execute(r);
  }
  void Ok(const std::vector<std::string>& args) {
    e2e::Outcome o = Tool(args);
    ASSERT_EQ(o.status, 0) << args[0] << " " << args[1] << ": " << o.err << o.out;
  }

  // A key document written by the tool (roots and threshold given, or from the one before) and
  // signed by the root keys of signers, one holder at a time.
  std::string Keys(const std::string& name, const std::vector<std::string>& options,
                   const std::vector<int>& signers) {
    const std::string doc = tmp_.Path("ceremony/" + name);
    stdfs::create_directories(tmp_.Path("ceremony"));
    std::vector<std::string> args = {"keys", "write", "-out", doc};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_NO_FATAL_FAILURE(Ok(args));
    for (int i : signers) EXPECT_NO_FATAL_FAILURE(Ok({"keys", "sign", "-key", root_[i], doc}));
    return doc;
  }
  std::vector<std::string> Roots(const std::vector<int>& which, int threshold) {
    std::vector<std::string> args;
    for (int i : which) args.insert(args.end(), {"-root", root_[i] + ".pub"});
    args.insert(args.end(), {"-threshold", std::to_string(threshold)});
    return args;
  }
  // Puts a key document in place by hand, as a server that lies would, or before its threshold.
  void Serve(const std::string& doc) {
    stdfs::copy_file(doc, Pub("keys.json"), stdfs::copy_options::overwrite_existing);
    stdfs::copy_file(doc + ".sigs", Pub("keys.json.sigs"), stdfs::copy_options::overwrite_existing);
  }

  void Release(const std::string& version, const std::string& key,
               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"build", "-key",  key,        "-in",  tmp_.Path("game"),
                                     "-out",  Pub(""), "-version", version};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(Ok(args));
  }

  // The player's launcher on the shard's one URL; with launch, it also starts the game and
  // waits for it.
  e2e::Outcome Play(bool launch = false, bool self_update = false) {
    e2e::Run r;
    r.argv = {exe_, "-manifest", server_.URL("/patch/manifest.json"), "-dir", Installed("")};
    if (!self_update) r.argv.push_back("-no-self-update");
    if (launch) {
      r.argv.insert(r.argv.end(), {"-uo-dir", tmp_.Path("uo"), "-wait"});
    } else {
      r.argv.push_back("-no-launch");
    }
    r.env = e2e::BaseEnv(tmp_.Path("player"));
    r.env.push_back("STARTED_FILE=" + tmp_.Path("started"));
    return e2e::Execute(r);
  }

  std::string Pub(const std::string& rel) { return tmp_.Path("www/patch/" + rel); }
  std::string Installed(const std::string& rel) { return tmp_.Path("install/" + rel); }
  std::string Read(const std::string& path) { return ztest::ReadFileOrDie(path); }
  // The version of the key document the player's launcher keeps.
  int64_t KeptVersion() {
    base::Result<trust::KeyDocument> d = trust::DecodeKeys(Read(Installed(".zelka-keys.json")));
    return d.ok() ? d->version : -1;
  }
  long Requested(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count(requests_.begin(), requests_.end(), path);
  }
  trust::Key PublicOf(const std::string& key_file) {
    return *trust::ParseKey(base::TrimSpace(Read(key_file + ".pub")));
  }
  crypto::Bytes SeedOf(const std::string& key_file) {
    return *crypto::HexDecode(base::TrimSpace(Read(key_file)));
  }
  // Publishes m as the current manifest, signed by the key in key_file alone, as whoever holds
  // that key could.
  void Forge(const manifest::Manifest& m, const std::string& key_file) {
    const std::string doc = manifest::Encode(m);
    tmp_.Write("www/patch/manifest.json", doc);
    tmp_.Write("www/patch/manifest.json.sigs",
               trust::EncodeSignatures({*trust::Sign(SeedOf(key_file), doc)}));
  }
  manifest::Manifest Current() { return *manifest::Parse(Read(Pub("manifest.json"))); }

  // The shard as the guide sets it up: root keys 0, 1, 2 (two to sign), online key A, the first
  // release, and a player who installed it.
  void StartShard(const std::vector<std::string>& extra_keys = {}) {
    std::vector<std::string> options = Roots({0, 1, 2}, 2);
    options.insert(options.end(), {"-online", online_a_ + ".pub"});
    options.insert(options.end(), extra_keys.begin(), extra_keys.end());
    const std::string v1 = Keys("keys-1.json", options, {0, 1});
    ASSERT_NO_FATAL_FAILURE(Ok({"keys", "publish", "-out", Pub(""), v1}));
  }
  void InstallFirstRelease() {
    ASSERT_NO_FATAL_FAILURE(Release("r1", online_a_));
    e2e::Outcome first = Play();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_NE(first.out.find("surum r1: 0 dosya guncel, 2 dosya guncellendi"), std::string::npos)
        << first.out;
    ASSERT_EQ(KeptVersion(), 1);
  }

  ztest::TempDir tmp_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // under mu_: the server's logger writes it
  // After what its logger uses, so it stops first.
  ztest::HttpServer server_;
  std::string root_[7];
  std::string online_a_, online_b_, program_, legacy_, client_, exe_;
};

const char kRefused[] =
    "[zelka] HATA: guncelleme reddedildi (imza/manifest gecersiz), hicbir "
    "dosya degistirilmedi: ";
const char kStaleTrust[] =
    "[zelka] guncellemenin guven bilgileri guncel degil, kurulu surumle devam: ";

// The guide's rotation, then its revocation: a new online key by a new key document on the same
// URL, with no new launcher; the old key's manifests refused from then on, whatever serial they
// carry.
TEST_F(TrustE2E, RotationAndRevocationOnOneURL) {
  ASSERT_NO_FATAL_FAILURE(StartShard());
  ASSERT_NO_FATAL_FAILURE(InstallFirstRelease());

  const std::string v2 =
      Keys("keys-2.json",
           {"-from", tmp_.Path("ceremony/keys-1.json"), "-online", online_b_ + ".pub"}, {1, 2});
  ASSERT_NO_FATAL_FAILURE(Ok({"keys", "publish", "-out", Pub(""), "-key", online_b_, v2}));
  e2e::Outcome between = Play();
  ASSERT_EQ(between.status, 0) << between.out << between.err;
  EXPECT_EQ(KeptVersion(), 2) << "the release in place is signed by the new key as well";

  tmp_.Write("game/data/map.mul", "map 2");
  ASSERT_NO_FATAL_FAILURE(Release("r2", online_b_));
  e2e::Outcome rotated = Play();
  ASSERT_EQ(rotated.status, 0) << rotated.out << rotated.err;
  EXPECT_NE(rotated.out.find("surum r2: 1 dosya guncel, 1 dosya guncellendi"), std::string::npos)
      << rotated.out;

  // Whoever kept key A signs a release of their own with a far higher serial.
  manifest::Manifest m = Current();
  m.Version = "r9";
  m.Serial += 1000000;
  m.Files[0].SHA256 = crypto::HexLower(crypto::Sha256Of("evil"));
  ASSERT_NO_FATAL_FAILURE(Forge(m, online_a_));
  e2e::Outcome revoked = Play();
  EXPECT_EQ(revoked.status, 1);
  EXPECT_EQ(revoked.err, std::string(kRefused) +
                             "untrusted manifest: no signature by an online key of the key "
                             "document\n");
  EXPECT_EQ(Read(Installed("data/map.mul")), "map 2");
}

// A key document older than the one a launcher holds is refused as a forged manifest is, and so
// is one whose bytes the root keys did not sign; neither changes anything.
TEST_F(TrustE2E, ARolledBackOrForgedKeyDocumentIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartShard());
  ASSERT_NO_FATAL_FAILURE(InstallFirstRelease());
  const std::string v2 =
      Keys("keys-2.json",
           {"-from", tmp_.Path("ceremony/keys-1.json"), "-online", online_b_ + ".pub"}, {0, 2});
  ASSERT_NO_FATAL_FAILURE(Ok({"keys", "publish", "-out", Pub(""), "-key", online_b_, v2}));
  ASSERT_EQ(Play().status, 0);
  ASSERT_EQ(KeptVersion(), 2);
  const std::string kept = Read(Installed(".zelka-keys.json"));

  Serve(Pub("keys/1.json"));
  e2e::Outcome rolled_back = Play();
  EXPECT_EQ(rolled_back.status, 1);
  EXPECT_EQ(rolled_back.err, std::string(kRefused) +
                                 "untrusted key document: key document version 1 is older than "
                                 "version 2 already accepted\n");
  EXPECT_EQ(Read(Installed(".zelka-keys.json")), kept);

  // Version 3 as the root keys signed it, with the online key swapped for another's.
  const std::string v3 = Keys("keys-3.json", {"-from", v2, "-online", online_b_ + ".pub"}, {0, 1});
  std::string forged = Read(v3);
  const std::string b = trust::KeyHex(PublicOf(online_b_));
  forged.replace(forged.find(b), b.size(), trust::KeyHex(PublicOf(online_a_)));
  tmp_.Write("www/patch/keys.json", forged);
  stdfs::copy_file(v3 + ".sigs", Pub("keys.json.sigs"), stdfs::copy_options::overwrite_existing);
  e2e::Outcome forgery = Play();
  EXPECT_EQ(forgery.status, 1);
  EXPECT_TRUE(forgery.err.starts_with(std::string(kRefused) +
                                      "untrusted key document: the signature of root key "))
      << forgery.err;
  EXPECT_EQ(Read(Installed(".zelka-keys.json")), kept);
  EXPECT_EQ(Read(Installed("data/map.mul")), "map 1");
}

// Root key 2 is lost and keys 3 and 4 come in: the change needs two signatures of the old keys
// and two of the new ones. Short of that, the launcher cannot verify it and plays on; with them
// it moves, and from then on the new keys alone sign.
TEST_F(TrustE2E, AChangeOfRootKeysNeedsTheThresholdOfTheOldAndOfTheNew) {
  ASSERT_NO_FATAL_FAILURE(StartShard());
  ASSERT_NO_FATAL_FAILURE(InstallFirstRelease());
  std::vector<std::string> change = Roots({1, 3, 4}, 2);
  change.insert(change.end(), {"-from", tmp_.Path("ceremony/keys-1.json")});
  const std::string v2 = Keys("keys-2.json", change, {0, 3});
  // Keys 0 and 3: one old key the new list keeps, one new key. Two of the old are missing a
  // second, two of the new too.
  e2e::Outcome check = Tool({"keys", "check", "-trust", Pub(""), v2});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find("signed by 1 of its 3 root keys: threshold 2 not met"),
            std::string::npos)
      << check.err;
  EXPECT_EQ(Tool({"keys", "publish", "-out", Pub(""), v2}).status, 1);
  Serve(v2);
  e2e::Outcome short_of_it = Play();
  EXPECT_EQ(short_of_it.status, 0) << short_of_it.err;
  EXPECT_NE(short_of_it.out.find(std::string(kStaleTrust) +
                                 "trust data out of date: key document version 2 cannot be "
                                 "verified from version 1"),
            std::string::npos)
      << short_of_it.out;
  EXPECT_EQ(KeptVersion(), 1);
  Serve(Pub("keys/1.json"));

  ASSERT_NO_FATAL_FAILURE(Ok({"keys", "sign", "-key", root_[1], v2}));  // old and new
  ASSERT_NO_FATAL_FAILURE(Ok({"keys", "publish", "-out", Pub(""), v2}));
  ASSERT_EQ(Play().status, 0);
  EXPECT_EQ(KeptVersion(), 2);

  // Version 3 by the new keys 3 and 4 alone; the lost key 2 no longer counts.
  const std::string v3 = Keys("keys-3.json", {"-from", v2}, {3, 4});
  ASSERT_NO_FATAL_FAILURE(Ok({"keys", "publish", "-out", Pub(""), v3}));
  ASSERT_EQ(Play().status, 0);
  EXPECT_EQ(KeptVersion(), 3);
  const std::string v4 = Keys("keys-4.json", {"-from", v3}, {0, 2});
  Serve(v4);
  e2e::Outcome old_keys = Play();
  EXPECT_EQ(old_keys.status, 0);
  EXPECT_NE(old_keys.out.find(kStaleTrust), std::string::npos) << old_keys.out;
  EXPECT_EQ(KeptVersion(), 3);
}

// A player away for two changes of root keys walks through both on the next run.
TEST_F(TrustE2E, ALauncherThatMissedTwoVersionsWalksThem) {
  ASSERT_NO_FATAL_FAILURE(StartShard());
  ASSERT_NO_FATAL_FAILURE(InstallFirstRelease());
  std::vector<std::string> to34 = Roots({3, 4, 5}, 2);
  to34.insert(to34.end(), {"-from", tmp_.Path("ceremony/keys-1.json")});
  const std::string v2 = Keys("keys-2.json", to34, {0, 1, 3, 4});
  ASSERT_NO_FATAL_FAILURE(Ok({"keys", "publish", "-out", Pub(""), v2}));
  std::vector<std::string> to56 = Roots({5, 6, 2}, 2);
  to56.insert(to56.end(), {"-from", v2, "-online", online_b_ + ".pub"});
  const std::string v3 = Keys("keys-3.json", to56, {3, 4, 5, 6});
  ASSERT_NO_FATAL_FAILURE(Ok({"keys", "publish", "-out", Pub(""), "-key", online_b_, v3}));
  tmp_.Write("game/data/map.mul", "map 3");
  ASSERT_NO_FATAL_FAILURE(Release("r3", online_b_));

  e2e::Outcome back = Play();
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("surum r3: 1 dosya guncel, 1 dosya guncellendi"), std::string::npos)
      << back.out;
  EXPECT_EQ(KeptVersion(), 3);
  EXPECT_EQ(Requested("/patch/keys/2.json"), 1);
  EXPECT_EQ(Read(Installed("data/map.mul")), "map 3");
}

// A thief with online key A can sign a release, but not the program key's approval: a release
// that changes the client installs nothing, not even its data; one that changes data only goes
// through with no offline step.
TEST_F(TrustE2E, AStolenOnlineKeyChangesDataButNeverWhatRuns) {
  ASSERT_NO_FATAL_FAILURE(StartShard({"-program", program_ + ".pub"}));
  ASSERT_NO_FATAL_FAILURE(Ok({"approve", "-key", program_, "-out", Pub(""), client_}));
  ASSERT_NO_FATAL_FAILURE(InstallFirstRelease());

  // The thief's release: a client of their own, and new data.
  tmp_.Write("www/patch/files/evil/cuo", "#!/bin/sh\necho evil\n");
  tmp_.Write("www/patch/files/evil/map.mul", "evil map");
  manifest::Manifest m = Current();
  m.Version = "r9";
  m.Serial += 10;
  for (manifest::File& f : m.Files) {
    const std::string content = f.Exec ? "#!/bin/sh\necho evil\n" : "evil map";
    f.SHA256 = crypto::HexLower(crypto::Sha256Of(content));
    f.Size = static_cast<int64_t>(content.size());
    f.URL = f.Exec ? "files/evil/cuo" : "files/evil/map.mul";
  }
  ASSERT_NO_FATAL_FAILURE(Forge(m, online_a_));
  e2e::Outcome stolen = Play();
  EXPECT_EQ(stolen.status, 1);
  EXPECT_EQ(stolen.err, std::string(kRefused) + "untrusted manifest: file \"client/cuo\" (sha256 " +
                            m.Files[0].SHA256 + ") is not approved by the program key\n")
      << stolen.err;
  EXPECT_EQ(Read(Installed("data/map.mul")), "map 1");
  EXPECT_EQ(Read(Installed("client/cuo")), Read(client_));

  // The operator's next release changes data only, signed by the online key, nothing else.
  tmp_.Write("game/data/map.mul", "map 2");
  ASSERT_NO_FATAL_FAILURE(Release("r2", online_a_));
  e2e::Outcome data = Play();
  ASSERT_EQ(data.status, 0) << data.out << data.err;
  EXPECT_NE(data.out.find("surum r2: 1 dosya guncel, 1 dosya guncellendi"), std::string::npos)
      << data.out;
}

// An expired key document, fetched or kept, leaves the player with the game as installed, and
// says why no update came.
TEST_F(TrustE2E, AnExpiredKeyDocumentStillStartsTheGame) {
  ASSERT_NO_FATAL_FAILURE(StartShard());
  ASSERT_NO_FATAL_FAILURE(InstallFirstRelease());
  // Version 2 as the root keys signed it, expired a minute ago (the tool writes none such).
  trust::KeyDocument d = *trust::DecodeKeys(Read(Pub("keys.json")));
  d.version = 2;
  d.expires = std::time(nullptr) - 60;
  const std::string text = trust::EncodeKeys(d);
  tmp_.Write("www/patch/keys.json", text);
  tmp_.Write("www/patch/keys.json.sigs",
             trust::EncodeSignatures(
                 {*trust::Sign(SeedOf(root_[0]), text), *trust::Sign(SeedOf(root_[1]), text)}));
  tmp_.Write("game/data/map.mul", "map 2");
  ASSERT_NO_FATAL_FAILURE(Release("r2", online_a_));
  for (const char* server : {"serving it", "unreachable"}) {
    SCOPED_TRACE(server);
    if (std::string(server) == "unreachable") stdfs::remove(Pub("keys.json"));
    e2e::Outcome o = Play(true);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(std::string(kStaleTrust) +
                         "trust data out of date: key document version 2 expired at " +
                         base::UTCText(d.expires) + "\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("istemci baslatiliyor"), std::string::npos) << o.out;
    EXPECT_EQ(Read(tmp_.Path("started")), "-uopath " + tmp_.Path("uo") + "\n");
    EXPECT_EQ(Read(Installed("data/map.mul")), "map 1");
    EXPECT_EQ(KeptVersion(), 2);
    stdfs::remove(tmp_.Path("started"));
  }
}

// The guide's move from one key to root keys on a running shard: launchers with the one key
// read the signature they always read, take the bridge build, and the bridge build reads the
// key document from then on; nobody is stranded and the serial carries over.
TEST_F(TrustE2E, AShardMovesFromOneKeyToRootKeys) {
  ASSERT_TRUE(e2e::CopyExecutable(e2e::TestLauncher(), exe_));  // a launcher with the one key
  ASSERT_NO_FATAL_FAILURE(Release("r1", legacy_));
  e2e::Outcome first = Play();
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  std::vector<std::string> options = Roots({0, 1, 2}, 2);
  options.insert(options.end(), {"-online", online_a_ + ".pub"});
  const std::string v1 = Keys("keys-1.json", options, {0, 2});
  ASSERT_NO_FATAL_FAILURE(Ok({"keys", "publish", "-out", Pub(""), "-key", online_a_, "-pubkey",
                              std::string(ztest::kTestPublicKeyHex), v1}));
  const std::string platform(buildinfo::HostPlatform());
  ASSERT_NO_FATAL_FAILURE(Release("r2", online_a_,
                                  {"-legacy-key", legacy_, "-launcher-version", "0.1.3",
                                   "-launcher", platform + "=" + RootsLauncher()}));
  e2e::Outcome bridged = Play(false, true);
  ASSERT_EQ(bridged.status, 0) << bridged.out << bridged.err;
  EXPECT_NE(bridged.out.find("[zelka] launcher 0.1.2 -> 0.1.3 guncellendi\n"), std::string::npos)
      << bridged.out;
  EXPECT_NE(bridged.out.find("surum r2: "), std::string::npos) << bridged.out;
  EXPECT_EQ(Read(exe_), Read(RootsLauncher()));
  EXPECT_EQ(KeptVersion(), 1);

  // The old pair put back in place: the serial installed under the one key still counts.
  for (const char* name : {"manifest.json", "manifest.json.sig", "manifest.json.sigs"}) {
    stdfs::copy_file(Pub(std::string("releases/r1/") + name), Pub(name),
                     stdfs::copy_options::overwrite_existing);
  }
  e2e::Outcome stale = Play();
  EXPECT_EQ(stale.status, 0);
  EXPECT_NE(stale.out.find("sunucudaki guncelleme kurulu surumden eski"), std::string::npos)
      << stale.out;
}

}  // namespace
