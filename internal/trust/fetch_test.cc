// The key document and the program approvals as a launcher gets them from a loopback server:
// the conditional request and the kept copy, a server that cannot be reached, a pair read while
// it was replaced, a walk through missed versions over HTTP, and approvals that go back.
#include "internal/trust/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"
#include "internal/testing/testing.h"
#include "internal/trust/test_helpers.h"

namespace trust {
namespace {

using ttest::Holder;
using ttest::MakeHolder;

// A static file server with ETags that answers a matching If-None-Match with 304, logging every
// request target with the condition it carried.
struct Server {
  std::mutex mu;
  std::map<std::string, std::string> files;  // path -> content
  std::vector<std::string> log;              // "<target>[ if <etag>]"
  // Called with the path before each answer, under the lock: may change files.
  std::function<void(const std::string&)> before;
  ztest::HttpServer srv;

  Server() {
    srv.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      const std::string condition = req.get_header_value("If-None-Match");
      std::string entry = req.target;
      if (!condition.empty()) entry.append(" if ").append(condition);
      log.push_back(entry);
      if (before) before(req.path);
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      std::string etag(1, '"');
      etag.append(crypto::HexLower(crypto::Sha256Of(it->second)).substr(0, 12)).push_back('"');
      res.set_header("ETag", etag);
      if (condition == etag) {
        res.status = 304;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    srv.Start();
  }

  void Publish(const std::string& path, const Signed& s) {
    std::lock_guard<std::mutex> lock(mu);
    files[path] = s.bytes;
    files[path + ".sigs"] = s.signatures;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mu);
    log.clear();
  }
};

class FetchKeys : public ::testing::Test {
 protected:
  FetchKeys() {
    kept_ = {tmp_.Path(".zelka-keys.json"), tmp_.Path(".zelka-keys.json.sigs"),
             tmp_.Path(".zelka-keys.validators.json")};
    roots_ = {{a_.key, b_.key, c_.key}, 2};
    v1_ = ttest::SignedBy(ttest::Document(1, {&a_, &b_, &c_}, 2, online_), {&a_, &b_});
    v2_ = ttest::SignedBy(ttest::Document(2, {&a_, &b_, &c_}, 2, other_), {&b_, &c_});
  }

  base::Result<Current> Get() {
    base::Context ctx = base::Context::Background();
    return Fetch(ctx, client_, url_, roots_, &kept_, std::chrono::milliseconds(1));
  }
  // Gets and keeps; fails the test when that does not work.
  Current GetAndKeep() {
    base::Result<Current> c = Get();
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return {};
    EXPECT_FALSE(Keep(kept_, *c));
    return std::move(*c);
  }

  Holder a_ = MakeHolder("a"), b_ = MakeHolder("b"), c_ = MakeHolder("c"),
         online_ = MakeHolder("online"), other_ = MakeHolder("other");
  ztest::TempDir tmp_;
  Server server_;
  http::Client client_{http::UpdaterSettings()};
  KeptKeys kept_;
  Roots roots_;
  Signed v1_, v2_;
  std::string url_ = server_.srv.URL("/patch/keys.json");
};

TEST_F(FetchKeys, KeepsWhatItAcceptedAndAsksWhetherItChanged) {
  server_.Publish("/patch/keys.json", v1_);
  Current first = GetAndKeep();
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.keys.doc, v1_.doc);
  EXPECT_EQ(ztest::ReadFileOrDie(kept_.document), v1_.bytes);
  EXPECT_EQ(ztest::ReadFileOrDie(kept_.signatures), v1_.signatures);
  EXPECT_EQ(server_.Log(), (std::vector<std::string>{"/patch/keys.json", "/patch/keys.json.sigs"}));

  server_.ClearLog();
  Current second = GetAndKeep();
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(second.keys.bytes, v1_.bytes);
  ASSERT_EQ(server_.Log().size(), 1u) << "one conditional request, answered 304";
  EXPECT_NE(server_.Log()[0].find("/patch/keys.json if \""), std::string::npos);

  server_.Publish("/patch/keys.json", v2_);
  server_.ClearLog();
  Current third = GetAndKeep();
  EXPECT_TRUE(third.changed);
  EXPECT_EQ(third.keys.doc.version, 2);
  EXPECT_EQ(ztest::ReadFileOrDie(kept_.document), v2_.bytes);
}

TEST_F(FetchKeys, AnUnreachableServerLeavesTheKeptDocumentInUse) {
  base::Result<Current> none = Get();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "key document: GET " + url_ + ": 404 Not Found");
  EXPECT_FALSE(none.error().Is(ErrUntrustedKeys) || none.error().Is(ErrStaleTrust));

  server_.Publish("/patch/keys.json", v1_);
  GetAndKeep();
  {
    std::lock_guard<std::mutex> lock(server_.mu);
    server_.files.erase("/patch/keys.json");
  }
  base::Result<Current> c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->keys.doc, v1_.doc);
  EXPECT_FALSE(c->changed);
  EXPECT_EQ(c->unreachable.message(), "key document: GET " + url_ + ": 404 Not Found");

  // A new document without its signatures is as unreachable.
  server_.Publish("/patch/keys.json", v2_);
  {
    std::lock_guard<std::mutex> lock(server_.mu);
    server_.files.erase("/patch/keys.json.sigs");
  }
  c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->keys.doc, v1_.doc);
  EXPECT_NE(c->unreachable.message().find("keys.json.sigs: 404 Not Found"), std::string::npos);
}

// A kept document that is damaged, or not signed by a threshold of its own keys, is no anchor:
// the root keys of the build are.
TEST_F(FetchKeys, AKeptDocumentThatDoesNotHoldIsNoAnchor) {
  const Holder d = MakeHolder("d"), e = MakeHolder("e");
  // Signed by d and e alone: the build's keys a, b, c do not reach it, a kept copy would.
  const Signed foreign = ttest::SignedBy(ttest::Document(5, {&d, &e}, 2, online_), {&d, &e});
  server_.Publish("/patch/keys.json", v2_);
  for (const std::string& sigs : {std::string("{}"), ttest::SignaturesBy(foreign.bytes, {&d})}) {
    ASSERT_FALSE(platform::fs::WriteFile(kept_.document, foreign.bytes, 0644));
    ASSERT_FALSE(platform::fs::WriteFile(kept_.signatures, sigs, 0644));
    base::Result<Current> c = Get();
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->keys.doc.version, 2) << "version 2 is no rollback from a kept copy not taken";
  }
}

TEST_F(FetchKeys, ARolledBackDocumentIsRefused) {
  server_.Publish("/patch/keys.json", v2_);
  GetAndKeep();
  server_.Publish("/patch/keys.json", v1_);
  server_.ClearLog();
  base::Result<Current> c = Get();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrUntrustedKeys));
  EXPECT_EQ(c.error().message(),
            "untrusted key document: key document version 1 is older than version 2 already "
            "accepted");
  EXPECT_EQ(server_.Log().size(), 6u) << "fetched again after a pause, and past any cache";
  EXPECT_EQ(ztest::ReadFileOrDie(kept_.document), v2_.bytes);
}

// Between the two renames of a publication, a launcher reads the new document beside the old
// signatures; the next look finds the pair whole.
TEST_F(FetchKeys, APairReadWhileItWasReplacedIsFetchedAgain) {
  server_.Publish("/patch/keys.json", v1_);
  GetAndKeep();
  {
    std::lock_guard<std::mutex> lock(server_.mu);
    server_.files["/patch/keys.json"] = v2_.bytes;  // the signatures are still version 1's
    server_.before = [this](const std::string& path) {
      if (path == "/patch/keys.json.sigs" && server_.log.size() > 2) {
        server_.files[path] = v2_.signatures;
      }
    };
  }
  Current c = GetAndKeep();
  EXPECT_EQ(c.keys.doc.version, 2);
  EXPECT_EQ(server_.Log().size(), 4u);
}

TEST_F(FetchKeys, AForgeryIsRefusedAndChangesNothing) {
  server_.Publish("/patch/keys.json", v1_);
  GetAndKeep();
  Signed forged = v2_;
  forged.bytes.insert(forged.bytes.find("\"online_keys\""), 1, ' ');
  server_.Publish("/patch/keys.json", forged);
  base::Result<Current> c = Get();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrUntrustedKeys)) << c.error().message();
  EXPECT_NE(c.error().message().find("does not match key document version 2"), std::string::npos)
      << c.error().message();
  EXPECT_EQ(ztest::ReadFileOrDie(kept_.document), v1_.bytes);
}

// Version 2 hands the roots over to d, e, f; version 3 is signed by those alone. A launcher at
// version 1 fetches keys/2.json on the way.
TEST_F(FetchKeys, WalksThroughTheVersionsItMissed) {
  server_.Publish("/patch/keys.json", v1_);
  GetAndKeep();
  const Holder d = MakeHolder("d"), e = MakeHolder("e"), f = MakeHolder("f");
  const Signed two =
      ttest::SignedBy(ttest::Document(2, {&d, &e, &f}, 2, online_), {&a_, &b_, &d, &e});
  const Signed three = ttest::SignedBy(ttest::Document(3, {&d, &e, &f}, 2, other_), {&e, &f});
  server_.Publish("/patch/keys/1.json", v1_);
  server_.Publish("/patch/keys/2.json", two);
  server_.Publish("/patch/keys/3.json", three);
  server_.Publish("/patch/keys.json", three);
  server_.ClearLog();
  Current c = GetAndKeep();
  EXPECT_EQ(c.keys.doc, three.doc);
  std::vector<std::string> log = server_.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "/patch/keys/2.json");
  EXPECT_EQ(log[3], "/patch/keys/2.json.sigs");
  EXPECT_EQ(HistoryURL("https://h/patch/keys.json", 12), "https://h/patch/keys/12.json");
}

class FetchPrograms : public FetchKeys {
 protected:
  FetchPrograms() {
    kept_approvals_ = {tmp_.Path(".zelka-programs.json"), tmp_.Path(".zelka-programs.json.sigs")};
  }
  void PublishApprovals(int64_t version, const std::string& digest, const Holder& signer) {
    Approvals a;
    a.version = version;
    a.programs = {{digest, ""}};
    const std::string text = EncodeApprovals(a);
    std::lock_guard<std::mutex> lock(server_.mu);
    server_.files["/patch/programs.json"] = text;
    server_.files["/patch/programs.json.sigs"] = ttest::SignaturesBy(text, {&signer});
  }
  base::Result<CurrentApprovals> GetApprovals() {
    base::Context ctx = base::Context::Background();
    return FetchApprovals(ctx, client_, server_.srv.URL("/patch/programs.json"), program_.key,
                          &kept_approvals_);
  }

  Holder program_ = MakeHolder("program");
  KeptApprovals kept_approvals_;
};

TEST_F(FetchPrograms, NewerOnesReplaceTheKeptOnesAndOlderOnesNever) {
  const std::string x(64, 'a'), y(64, 'b');
  base::Result<CurrentApprovals> none = GetApprovals();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->approvals.programs.empty());
  EXPECT_NE(none->unreachable.message().find("programs.json: 404 Not Found"), std::string::npos);

  PublishApprovals(2, x, program_);
  base::Result<CurrentApprovals> c = GetApprovals();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->changed);
  EXPECT_TRUE(c->approvals.Approves(x));
  ASSERT_FALSE(KeepApprovals(kept_approvals_, *c));

  struct Case {
    const char* what;
    int64_t version;
    const Holder* signer;
    bool want_y;  // the fetched list, which approves y, is the one used
  } cases[] = {
      {"an older list", 1, &program_, false},
      {"another list of the same version", 2, &program_, false},
      {"a newer list signed by another key", 3, &online_, false},
      {"a newer list", 3, &program_, true},
  };
  for (const Case& k : cases) {
    PublishApprovals(k.version, y, *k.signer);
    c = GetApprovals();
    ASSERT_TRUE(c.ok()) << k.what << ": " << c.error().message();
    EXPECT_EQ(c->approvals.Approves(y), k.want_y) << k.what;
    EXPECT_EQ(c->approvals.Approves(x), !k.want_y) << k.what;
    EXPECT_EQ(c->changed, k.want_y) << k.what;
  }
}

TEST_F(FetchPrograms, ApprovalsNotSignedByTheProgramKeyAreRefusedWithNothingKept) {
  PublishApprovals(1, std::string(64, 'a'), online_);
  base::Result<CurrentApprovals> c = GetApprovals();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "program approvals: no signature by the program key");
}

}  // namespace
}  // namespace trust
