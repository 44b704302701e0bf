// Manifest retrieval: the bounded GET, the request header, and the split between a failed
// fetch and an untrusted manifest.

#include "internal/updater/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/testing/badserver.h"
#include "internal/testing/testing.h"
#include "internal/updater/manifest_test_server.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

using testhelp::kManifestPath;
using testhelp::kSignaturePath;
using testhelp::ManifestServer;
using testhelp::Requests;
using testhelp::TestKey;
using testhelp::validManifest;

TEST(FetchManifest, VerifiedAndParsedWithNoCacheOnBothRequests) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    ManifestServer s;
    s.manifest = validManifest();
    s.signature = ztest::SignWithTestKey(s.manifest);
    s.gzip_manifest = gzip;
    s.Start();
    auto got = s.Make().FetchManifest(base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Raw.view(), s.manifest)
        << "the decoded bytes, exactly those whose signature held";
    EXPECT_EQ(got->Manifest.Version, "2024.1");
    ASSERT_EQ(got->Manifest.Files.size(), 1u);
    EXPECT_EQ(got->Manifest.Files[0].Path, "a.bin");
    EXPECT_EQ(s.requests.CacheControl(kManifestPath), std::vector<std::string>{"no-cache"});
    EXPECT_EQ(s.requests.CacheControl(kSignaturePath), std::vector<std::string>{"no-cache"});
  }
}

TEST(FetchManifest, SizeLimits) {
  // The manifest stays a valid document when padded with white space after the object; the
  // signature document may end in white space too.
  const std::string doc = validManifest();
  auto padded = [](std::string s, size_t n, char fill) {
    s.resize(n, fill);
    return s;
  };
  struct Case {
    const char* name;
    size_t manifest_size;
    size_t signature_size;  // 0: the signature as made
    std::string want;       // empty: success; "$M" and "$S" stand for the two URLs
  } cases[] = {
      {"manifest at the limit", 8388608, 0, ""},
      {"manifest one byte over", 8388609, 0, "manifest: GET $M: response too large"},
      {"signature at the limit", doc.size(), 4096, ""},
      {"signature one byte over", doc.size(), 4097,
       "manifest signature: GET $S: response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestServer s;
    s.manifest = padded(doc, c.manifest_size, ' ');
    s.signature = ztest::SignWithTestKey(s.manifest);
    if (c.signature_size != 0) s.signature = padded(s.signature, c.signature_size, '\n');
    s.Start();
    auto got = s.Make().FetchManifest(base::Context::Background());
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Raw.view().size(), c.manifest_size);
      continue;
    }
    ASSERT_FALSE(got.ok());
    std::string want = c.want;
    if (auto at = want.find("$M"); at != std::string::npos) {
      want.replace(at, 2, s.srv.URL(kManifestPath));
    }
    if (auto at = want.find("$S"); at != std::string::npos) {
      want.replace(at, 2, s.srv.URL(kSignaturePath));
    }
    EXPECT_EQ(got.error().message(), want);
    EXPECT_FALSE(got.error().Is(ErrUntrustedManifest));
  }
}

TEST(FetchManifest, BadStatusIsAFetchFailure) {
  struct Case {
    int manifest_status;
    int signature_status;
    std::string want_prefix, want_suffix;
  } cases[] = {
      {304, 200, "manifest: GET ", "/patch/manifest.json: 304 Not Modified"},
      {204, 200, "manifest: GET ", "/patch/manifest.json: 204 No Content"},
      {200, 404, "manifest signature: GET ", "/patch/manifest.json.sig: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest_status * 1000 + c.signature_status);
    ManifestServer s;
    s.manifest = validManifest();
    s.signature = ztest::SignWithTestKey(s.manifest);
    s.manifest_status = c.manifest_status;
    s.signature_status = c.signature_status;
    s.Start();
    auto got = s.Make().FetchManifest(base::Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want_prefix + s.srv.URL("") + c.want_suffix);
    EXPECT_FALSE(got.error().Is(ErrUntrustedManifest));
    if (c.manifest_status != 200) {
      EXPECT_EQ(s.requests.Count(kSignaturePath), 0) << "signature asked for before the manifest";
    }
  }
}

TEST(FetchManifest, StatusErrorHidesThePassword) {
  ManifestServer s;
  s.manifest_status = 404;
  s.Start();
  Updater u = s.Make();
  std::string port = std::to_string(s.srv.port());
  u.ManifestURL = "http://player:secret@127.0.0.1:" + port + kManifestPath;
  auto got = u.FetchManifest(base::Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "manifest: GET http://player:xxxxx@127.0.0.1:" + port +
                                       kManifestPath + ": 404 Not Found");
}

TEST(FetchManifest, UntrustedCarriesItsCauseAsTextOnly) {
  const std::string doc = validManifest();
  struct Case {
    const char* name;
    std::string manifest;
    std::string signed_text;  // what the signature covers
    size_t key_size;
    std::string want;  // a prefix when it ends in "json: "
  } cases[] = {
      {"tampered", doc + " ", doc, 32, "untrusted manifest: manifest signature is invalid"},
      {"signed but invalid", R"({"format": 1, "files": []})", R"({"format": 1, "files": []})", 32,
       "untrusted manifest: manifest has no version"},
      {"signed but not json", "not json", "not json", 32, "untrusted manifest: manifest json: "},
      {"key of 31 bytes", doc, doc, 31, "untrusted manifest: no valid public key embedded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestServer s;
    s.manifest = c.manifest;
    s.signature = ztest::SignWithTestKey(c.signed_text);
    s.Start();
    Updater u = s.Make();
    u.PublicKey.resize(c.key_size);
    auto got = u.FetchManifest(base::Context::Background());
    ASSERT_FALSE(got.ok());
    const base::Error& err = got.error();
    if (c.want.ends_with("json: ")) {
      EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
      EXPECT_GT(err.message().size(), c.want.size());
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    EXPECT_TRUE(err.Is(ErrUntrustedManifest));
    EXPECT_EQ(err.Unwrap().message(), "untrusted manifest") << "the cause is not wrapped";
    EXPECT_TRUE(err.Unwrap().Unwrap().ok());
  }
}

TEST(FetchManifest, DeadlineWhileReadingTheBodyIsAFetchFailure) {
  const std::string doc = validManifest();
  for (bool in_signature : {false, true}) {
    SCOPED_TRACE(in_signature ? "signature" : "manifest");
    ztest::HttpServer srv;
    testhelp::Stall stall;
    srv.server().Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
      if (in_signature) {
        res.set_content(doc, "application/octet-stream");
      } else {
        stall.Serve(res, doc.substr(0, 10), doc.size());
      }
    });
    srv.server().Get(kSignaturePath, [&](const httplib::Request&, httplib::Response& res) {
      stall.Serve(res, "abc", 88);
    });
    srv.Start();
    Updater u;
    u.ManifestURL = srv.URL(kManifestPath);
    u.PublicKey = TestKey();
    auto ctx =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    auto got = u.FetchManifest(ctx);
    stall.Release();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded)) << got.error().message();
    EXPECT_FALSE(got.error().Is(ErrUntrustedManifest));
    EXPECT_TRUE(got.error().message().starts_with(in_signature ? "manifest signature: GET "
                                                               : "manifest: GET "))
        << got.error().message();
  }
}

// The manifest and its signature stop at the stall limit too, as a fetch failure.
TEST(FetchManifest, StalledBodyIsAFetchFailure) {
  const std::string doc = validManifest();
  for (bool in_signature : {false, true}) {
    SCOPED_TRACE(in_signature ? "signature" : "manifest");
    ztest::BadServer srv;
    srv.Put(kManifestPath, doc);
    srv.Put(kSignaturePath, ztest::SignWithTestKey(doc));
    if (in_signature) {
      srv.CutNext({{.at = 1 << 20}, {.at = 3, .stall = true}});
    } else {
      srv.CutNext({{.at = 10, .stall = true}});
    }
    Updater u;
    u.ManifestURL = srv.URL(kManifestPath);
    u.PublicKey = TestKey();
    http::Settings settings = http::UpdaterSettings();
    settings.stall_timeout = std::chrono::milliseconds(300);
    u.HTTPClient = std::make_shared<http::Client>(settings);
    auto got = u.FetchManifest(base::Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().Is(ErrUntrustedManifest));
    const std::string url = srv.URL(in_signature ? kSignaturePath : kManifestPath);
    EXPECT_EQ(got.error().message(), std::string(in_signature ? "manifest signature" : "manifest") +
                                         ": GET " + url + ": 0,3 saniyedir veri gelmedi");
  }
}

// The pair as a server hands it out while a publication replaces it: the first pair served is
// `first` (manifest, signature), every later one `later`.
struct UploadServer {
  std::pair<std::string, std::string> first, later;
  int later_status = 200;
  Requests requests;
  ztest::HttpServer srv;

  void Start() {
    for (const char* path : {kManifestPath, kSignaturePath}) {
      const bool sig = path == kSignaturePath;
      srv.server().Get(
          path, [this, path, sig](const httplib::Request& req, httplib::Response& res) {
            requests.Add(req);
            const bool is_first = requests.Count(path) == 1;
            const auto& pair = is_first ? first : later;
            res.status = is_first ? 200 : later_status;
            if (res.status != 200) return;
            res.set_content(sig ? pair.second : pair.first, "application/octet-stream");
          });
    }
    srv.Start();
  }
};

TEST(FetchManifest, MismatchedPairIsFetchedOnceMoreAfterThePause) {
  const std::string old_doc = validManifest("r1"), new_doc = validManifest("r2");
  const std::string old_sig = ztest::SignWithTestKey(old_doc),
                    new_sig = ztest::SignWithTestKey(new_doc);
  const std::string invalid = R"({"format": 1, "files": []})";
  struct Case {
    const char* name;
    std::pair<std::string, std::string> first, later;
    int want_requests;  // of each document
    std::string want;   // the version fetched, or the error
  } cases[] = {
      {"new manifest with the old signature", {new_doc, old_sig}, {new_doc, new_sig}, 2, "r2"},
      {"a matching pair is not fetched again", {old_doc, old_sig}, {new_doc, new_sig}, 1, "r1"},
      // The second look gives the same mixed pair, so a third one asks past any cache.
      {"forgery",
       {new_doc, old_sig},
       {new_doc, old_sig},
       3,
       "untrusted manifest: manifest signature is invalid"},
      {"signed but invalid is untrusted at once",
       {invalid, ztest::SignWithTestKey(invalid)},
       {new_doc, new_sig},
       1,
       "untrusted manifest: manifest has no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadServer s;
    s.first = c.first;
    s.later = c.later;
    s.Start();
    Updater u;
    u.ManifestURL = s.srv.URL(kManifestPath);
    u.PublicKey = TestKey();
    u.RefetchPause = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    auto got = u.FetchManifest(base::Context::Background());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.requests.Count(kManifestPath), c.want_requests);
    EXPECT_EQ(s.requests.Count(kSignaturePath), c.want_requests);
    if (c.want_requests >= 2) {
      EXPECT_GE(took, std::chrono::milliseconds(200)) << "fetched again without the pause";
    }
    if (got.ok()) {
      EXPECT_EQ(got->Manifest.Version, c.want);
      continue;
    }
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(ErrUntrustedManifest));
  }
}

TEST(FetchManifest, FailedSecondFetchIsAFetchFailure) {
  const std::string doc = validManifest("r2");
  // The manifest is gone when it is asked for again: the server is failing, not forging.
  UploadServer s;
  s.first = {doc, ztest::SignWithTestKey("something else")};
  s.later_status = 404;
  s.Start();
  Updater u;
  u.ManifestURL = s.srv.URL(kManifestPath);
  u.PublicKey = TestKey();
  u.RefetchPause = std::chrono::milliseconds(1);
  auto got = u.FetchManifest(base::Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "manifest: GET " + s.srv.URL(kManifestPath) + ": 404 Not Found");
  EXPECT_FALSE(got.error().Is(ErrUntrustedManifest));

  // A run whose deadline ends during the pause fetches nothing more and is not untrusted.
  UploadServer slow;
  slow.first = {doc, ztest::SignWithTestKey("something else")};
  slow.later = {doc, ztest::SignWithTestKey(doc)};
  slow.Start();
  u.ManifestURL = slow.srv.URL(kManifestPath);
  u.RefetchPause = std::chrono::seconds(20);
  auto short_ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  got = u.FetchManifest(short_ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(ErrUntrustedManifest)) << got.error().message();
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded)) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("manifest: GET ")) << got.error().message();
}

TEST(Http, SetClientIsUsedAndOwnClientIsKept) {
  Updater own;
  EXPECT_EQ(&own.http(), &own.http()) << "one client for every request of the record";

  ManifestServer s;
  s.manifest = validManifest();
  s.signature = ztest::SignWithTestKey(s.manifest);
  s.Start();
  Updater u = s.Make();
  u.HTTPClient = std::make_shared<http::Client>(http::Settings{});
  EXPECT_EQ(&u.http(), u.HTTPClient.get());
  auto got = u.FetchManifest(base::Context::Background());
  EXPECT_TRUE(got.ok()) << got.error().message();
}

}  // namespace
}  // namespace updater
