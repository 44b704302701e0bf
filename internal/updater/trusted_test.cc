// Manifest retrieval for a launcher with root keys: the key document names the keys that sign,
// the serials it protects survive a change of keys, and the program key must approve what runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/crypto/crypto.h"
#include "internal/testing/testing.h"
#include "internal/trust/test_helpers.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

using trust::ttest::Holder;
using trust::ttest::MakeHolder;

// Serves the files it holds under /patch/, 404 for the others.
struct Shard {
  std::mutex mu;
  std::map<std::string, std::string> files;
  ztest::HttpServer srv;

  Shard() {
    srv.server().Get("/patch/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    srv.Start();
  }
  void Put(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lock(mu);
    files[name] = content;
  }
  void Drop(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    files.erase(name);
  }
};

class RootKeys : public ::testing::Test {
 protected:
  RootKeys() {
    u_.ManifestURL = shard_.srv.URL("/patch/manifest.json");
    u_.Root = root_.path();
    u_.Platform = "test-os";
    u_.PublicKey = testhelp::TestKey();
    u_.Roots = {{a_.key, b_.key, c_.key}, 2};
    u_.RefetchPause = std::chrono::milliseconds(1);
  }

  // Publishes key document version naming online (and program, when given), signed by a and b.
  void PublishKeys(int64_t version, const Holder& online, const Holder* program = nullptr,
                   int64_t expires = 4102444800) {
    trust::KeyDocument d = trust::ttest::Document(version, {&a_, &b_, &c_}, 2, online);
    d.expires = expires;
    if (program) d.program = program->key;
    trust::Signed s = trust::ttest::SignedBy(d, {&a_, &b_});
    shard_.Put("keys.json", s.bytes);
    shard_.Put("keys.json.sigs", s.signatures);
  }
  // Publishes a manifest of the members given (after "format" and "version"), signed by signer
  // in the online keys' signatures document.
  std::string PublishManifest(const std::string& members, const Holder& signer) {
    const std::string doc = R"({"format": 1, "version": "r", )" + members + "}";
    shard_.Put("manifest.json", doc);
    shard_.Put("manifest.json.sigs", trust::ttest::SignaturesBy(doc, {&signer}));
    return doc;
  }
  void PublishApprovals(int64_t version, const std::vector<std::string>& digests) {
    trust::Approvals a;
    a.version = version;
    for (const std::string& d : digests) a.programs.push_back({d, ""});
    const std::string text = trust::EncodeApprovals(a);
    shard_.Put("programs.json", text);
    shard_.Put("programs.json.sigs", trust::ttest::SignaturesBy(text, {&program_}));
  }
  base::Result<Fetched> Fetch() { return u_.FetchManifest(base::Context::Background()); }

  Holder a_ = MakeHolder("root a"), b_ = MakeHolder("root b"), c_ = MakeHolder("root c"),
         online_ = MakeHolder("online"), next_ = MakeHolder("next online"),
         program_ = MakeHolder("program");
  ztest::TempDir root_;
  Shard shard_;
  Updater u_;
};

// Online keys come and go, and a launcher from before root keys recorded its serial under the
// one key it had: neither starts the rollback protection afresh.
TEST_F(RootKeys, TheSerialSurvivesAChangeOfKeys) {
  PublishKeys(2, next_);
  PublishManifest(R"("serial": 5, "files": [])", next_);
  EXPECT_EQ(serialKey(u_), u_.ManifestURL + " roots");
  const std::string legacy = u_.ManifestURL + " " + crypto::HexLower(u_.PublicKey);
  auto serials = [](const std::string& key, int64_t n) {
    return R"({"version": "r", "serials": {")" + key + R"(": )" + std::to_string(n) +
           R"(}, "files": {}})";
  };
  const std::string stale =
      "stale manifest: release serial 5 is older than serial 9 already installed";
  struct Case {
    const char* name;
    std::string state;
    std::string want;  // empty: accepted
  } cases[] = {
      {"installed under the root keys with another online key", serials(serialKey(u_), 9), stale},
      {"installed by a launcher with the one key", serials(legacy, 9), stale},
      {"installed under another key", serials(u_.ManifestURL + " " + std::string(64, 'b'), 9), ""},
      {"installed from another URL", serials("https://old.example/m.json roots", 9), ""},
      {"installed lower", serials(serialKey(u_), 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write(".zelka-state.json", c.state);
    base::Result<Fetched> got = Fetch();
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(RootKeys, OnlyAnOnlineKeyOfTheKeyDocumentSigns) {
  PublishKeys(1, online_);
  PublishManifest(R"("files": [])", online_);
  ASSERT_TRUE(Fetch().ok());
  EXPECT_EQ(ztest::ReadFileOrDie(root_.Path(".zelka-keys.json")), shard_.files["keys.json"]);

  // Version 2 no longer lists that key: its manifests are refused, whatever they say.
  PublishKeys(2, next_);
  PublishManifest(R"("serial": 99, "files": [])", online_);
  base::Result<Fetched> got = Fetch();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrUntrustedManifest));
  EXPECT_EQ(got.error().message(),
            "untrusted manifest: no signature by an online key of the key document");
  EXPECT_NE(ztest::ReadFileOrDie(root_.Path(".zelka-keys.json")).find(trust::KeyHex(next_.key)),
            std::string::npos)
      << "the new key document is kept, though the manifest was refused";

  // A forged key document is refused as a forged manifest is: version 3, with a byte added
  // under the signatures of the root keys.
  PublishKeys(3, next_);
  shard_.Put("keys.json", shard_.files["keys.json"] + " ");
  got = Fetch();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrUntrustedManifest));
  EXPECT_TRUE(
      got.error().message().starts_with("untrusted key document: the signature of root "
                                        "key "))
      << got.error().message();
}

// When the key document cannot be fetched, the kept one is used; a manifest it does not vouch
// for then reads as the unreachable server it may be, not as a forgery.
TEST_F(RootKeys, TheKeptKeyDocumentStandsInForOneThatCannotBeFetched) {
  PublishKeys(1, online_);
  PublishManifest(R"("files": [])", online_);
  ASSERT_TRUE(Fetch().ok());
  shard_.Drop("keys.json");
  EXPECT_TRUE(Fetch().ok()) << "signed by an online key of the kept document";
  PublishManifest(R"("files": [])", next_);
  base::Result<Fetched> got = Fetch();
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(ErrUntrustedManifest));
  EXPECT_EQ(got.error().message(),
            "key document: GET " + shard_.srv.URL("/patch/keys.json") + ": 404 Not Found");
}

TEST_F(RootKeys, AnExpiredKeyDocumentIsStaleTrust) {
  PublishKeys(1, online_, nullptr, 1000000000);
  PublishManifest(R"("files": [])", online_);
  base::Result<Fetched> got = Fetch();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrStaleTrust));
  EXPECT_FALSE(got.error().Is(ErrUntrustedManifest));
  EXPECT_EQ(got.error().message(),
            "trust data out of date: key document version 1 expired at 2001-09-09T01:46:40Z");
  EXPECT_FALSE(ztest::ReadFileOrDie(root_.Path(".zelka-keys.json")).empty())
      << "kept: the version it carries is never gone below";
}

// With a program key, every file the launcher installs marked exec, and the launcher build for
// its platform, must be approved; data files need nothing more than the online key.
TEST_F(RootKeys, TheProgramKeyApprovesWhatRuns) {
  const std::string client = std::string(64, 'c'), tool = std::string(64, 'd'),
                    build = std::string(64, 'e');
  PublishKeys(1, online_, &program_);
  auto entry = [](const std::string& path, const std::string& platform, const std::string& digest,
                  bool exec) {
    return R"({"path": ")" + path + R"(", "platform": ")" + platform +
           R"(", "size": 1, "sha256": ")" + digest + R"(", "url": "x", "exec": )" +
           (exec ? "true" : "false") + "}";
  };
  const std::string files = R"("files": [)" +
                            entry("data.mul", "all", std::string(64, 'f'), false) + ", " +
                            entry("client/cuo", "test-os", client, true) + ", " +
                            entry("other/cuo", "other-os", tool, true) + "]";
  const std::string launcher =
      R"(, "launcher": {"version": "9", "builds": {"test-os": {"size": 1, "sha256": ")" + build +
      R"(", "url": "l"}}})";
  struct Case {
    const char* name;
    std::string members;
    std::vector<std::string> approved;  // none: no approvals published
    std::string want;                   // empty: accepted
    bool untrusted;
  } cases[] = {
      {"data only", R"("files": [)" + entry("data.mul", "all", tool, false) + "]", {}, "", false},
      {"the client approved; another platform's program is not this launcher's",
       files,
       {client},
       "",
       false},
      {"the client not approved",
       files,
       {tool},
       "untrusted manifest: file \"client/cuo\" (sha256 " + client +
           ") is not approved by the program key",
       true},
      {"the launcher build not approved",
       files + launcher,
       {client},
       "untrusted manifest: launcher 9 (sha256 " + build + ") is not approved by the program key",
       true},
      {"both approved", files + launcher, {build, client}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(root_.Path(".zelka-programs.json"), ec);
    if (c.approved.empty()) {
      shard_.Drop("programs.json");
    } else {
      PublishApprovals(1, c.approved);
    }
    PublishManifest(c.members, online_);
    base::Result<Fetched> got = Fetch();
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().Is(ErrUntrustedManifest), c.untrusted);
  }

  // Approvals that cannot be had approve nothing, and refuse nothing: the server is unreachable.
  std::error_code ec;
  std::filesystem::remove(root_.Path(".zelka-programs.json"), ec);
  shard_.Drop("programs.json");
  PublishManifest(files, online_);
  base::Result<Fetched> got = Fetch();
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(ErrUntrustedManifest));
  EXPECT_EQ(got.error().message(),
            "program approvals: GET " + shard_.srv.URL("/patch/programs.json") + ": 404 Not Found");
}

}  // namespace
}  // namespace updater
