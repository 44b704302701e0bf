// Retrieval of the signed pair through a cache that keeps one document of an older publication
// beside one of the new, and ignores the launcher's "no-cache".

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/crypto/crypto.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"

namespace manifest {
namespace {

std::string doc(std::string_view version) {
  return R"({"format": 1, "version": ")" + std::string(version) + R"(", "files": []})";
}

// The cache and the origin behind it, on one server: a request whose query carries the
// launcher's cache-busting parameter is one the cache has never seen and goes to the origin;
// any other is answered from the cache. The signature is told apart by its URL ending in
// ".sig", wherever that falls (in the path, or at the end of a query).
struct CachedOrigin {
  std::pair<std::string, std::string> cached, origin;  // (manifest, signature)
  std::mutex mu;
  std::vector<std::string> targets;  // every request target, in order
  ztest::HttpServer srv;

  void Start() {
    srv.server().Get("/patch/manifest.json(.sig)?",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       std::lock_guard<std::mutex> lock(mu);
                       targets.push_back(req.target);
                       const bool busted = req.target.find("zelka-nocache=") != std::string::npos;
                       const std::string plain = req.target.substr(
                           0, busted ? req.target.find("zelka-nocache=") - 1 : std::string::npos);
                       const auto& pair = busted ? origin : cached;
                       res.set_content(plain.ends_with(".sig") ? pair.second : pair.first,
                                       "application/octet-stream");
                     });
    srv.Start();
  }
};

TEST(Fetch, ThirdLookPastTheCacheForAPairThatStaysMixed) {
  const std::string r1 = doc("r1"), r2 = doc("r2");
  const std::string sig1 = ztest::SignWithTestKey(r1), sig2 = ztest::SignWithTestKey(r2);
  const std::string forged = ztest::SignWithTestKey("something else");
  struct Case {
    const char* name;
    std::string query;  // of the configured URL, "?" included
    std::pair<std::string, std::string> cached, origin;
    std::vector<std::string> want_plain;  // the targets without the busting parameter's value
    std::string want;                     // the version, or the error
  } cases[] = {
      {"half purge: new manifest, old signature",
       "",
       {r2, sig1},
       {r2, sig2},
       {"/patch/manifest.json", "/patch/manifest.json.sig", "/patch/manifest.json",
        "/patch/manifest.json.sig",
        "/patch/manifest.json?zelka-nocache=", "/patch/manifest.json.sig?zelka-nocache="},
       "r2"},
      {"old manifest, new signature, the configured query kept",
       "?channel=beta",
       {r1, sig2},
       {r2, sig2},
       {"/patch/manifest.json?channel=beta", "/patch/manifest.json?channel=beta.sig",
        "/patch/manifest.json?channel=beta", "/patch/manifest.json?channel=beta.sig",
        "/patch/manifest.json?channel=beta&zelka-nocache=",
        "/patch/manifest.json?channel=beta.sig&zelka-nocache="},
       "r2"},
      {"a forgery at every URL",
       "",
       {r2, forged},
       {r2, forged},
       {"/patch/manifest.json", "/patch/manifest.json.sig", "/patch/manifest.json",
        "/patch/manifest.json.sig",
        "/patch/manifest.json?zelka-nocache=", "/patch/manifest.json.sig?zelka-nocache="},
       "untrusted manifest: manifest signature is invalid"},
      {"a matching pair from the cache is taken at once",
       "",
       {r1, sig1},
       {r2, sig2},
       {"/patch/manifest.json", "/patch/manifest.json.sig"},
       "r1"},
  };
  const std::array<uint8_t, 32> key = ztest::TestPublicKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CachedOrigin s;
    s.cached = c.cached;
    s.origin = c.origin;
    s.Start();
    http::Client client(http::UpdaterSettings());
    base::Result<Signed> got =
        Fetch(base::Context::Background(), client, s.srv.URL("/patch/manifest.json" + c.query), key,
              std::chrono::milliseconds(1));
    if (got.ok()) {
      EXPECT_EQ(got->manifest.Version, c.want);
      EXPECT_EQ(got->document.view(), c.want == "r1" ? r1 : r2);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(got.error().Is(ErrUntrustedManifest));
    }
    std::vector<std::string> plain;
    std::string param;  // the busting parameter's value, the same on both documents
    for (const std::string& t : s.targets) {
      const size_t at = t.find("zelka-nocache=");
      if (at == std::string::npos) {
        plain.push_back(t);
        continue;
      }
      plain.push_back(t.substr(0, at + 14));
      const std::string value = t.substr(at + 14);
      EXPECT_EQ(value.size(), 16u) << t;
      EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
      if (param.empty()) param = value;
      EXPECT_EQ(value, param) << "one parameter for the pair";
    }
    EXPECT_EQ(plain, c.want_plain);
  }
}

TEST(Fetch, EachThirdLookHasAParameterOfItsOwn) {
  // A parameter that repeated would be one a cache could have kept from the run before.
  CachedOrigin s;
  s.cached = {doc("r2"), ztest::SignWithTestKey(doc("r1"))};
  s.origin = {doc("r2"), ztest::SignWithTestKey(doc("r2"))};
  s.Start();
  http::Client client(http::UpdaterSettings());
  std::vector<std::string> busted;
  for (int run = 0; run < 3; ++run) {
    base::Result<Signed> got =
        Fetch(base::Context::Background(), client, s.srv.URL("/patch/manifest.json"),
              ztest::TestPublicKey(), std::chrono::milliseconds(1));
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  for (const std::string& t : s.targets) {
    if (t.starts_with("/patch/manifest.json?zelka-nocache=")) busted.push_back(t);
  }
  ASSERT_EQ(busted.size(), 3u);
  EXPECT_NE(busted[0], busted[1]);
  EXPECT_NE(busted[1], busted[2]);
  EXPECT_NE(busted[0], busted[2]);
}

TEST(Fetch, FailedThirdLookLeavesTheMismatch) {
  // The origin refuses unknown query parameters: the pair stays untrusted, as without the third
  // look, rather than turning into a server that cannot be reached.
  ztest::HttpServer srv;
  const std::string r2 = doc("r2");
  srv.server().Get("/m.json(.sig)?", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.params.empty()) {
      res.status = 403;
      return;
    }
    res.set_content(req.path.ends_with(".sig") ? ztest::SignWithTestKey(doc("r1")) : r2,
                    "application/octet-stream");
  });
  srv.Start();
  http::Client client(http::UpdaterSettings());
  base::Result<Signed> got = Fetch(base::Context::Background(), client, srv.URL("/m.json"),
                                   ztest::TestPublicKey(), std::chrono::milliseconds(1));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrUntrustedManifest));
  EXPECT_EQ(got.error().message(), "untrusted manifest: manifest signature is invalid");
}

// A launcher with root keys reads the online keys' signatures document beside the manifest
// (".sigs"), never the one signature of a single key (".sig"), and takes a manifest signed by
// any listed key, by none other.
TEST(Fetch, OnlineKeysSignInASignaturesDocumentOfTheirOwn) {
  const std::string r1 = doc("r1");
  const std::array<uint8_t, 32> a = crypto::Sha256Of("online a"), b = crypto::Sha256Of("online b");
  auto sigsBy = [&](const std::array<uint8_t, 32>& seed) {
    return trust::EncodeSignatures({*trust::Sign(seed, r1)});
  };
  struct Case {
    const char* name;
    std::string sigs;
    std::string want;  // the version, or the error
    size_t requests;
  } cases[] = {
      {"by a listed key", sigsBy(a), "r1", 2},
      {"by another key", sigsBy(b),
       "untrusted manifest: no signature by an online key of the key document", 6},
      {"a signatures document that is not one", ztest::SignWithTestKey(r1),
       "untrusted manifest: signatures: json: invalid character ", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::HttpServer srv;
    std::mutex mu;
    std::vector<std::string> paths;
    srv.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      paths.push_back(req.path);
      if (req.path == "/m.json") res.set_content(r1, "application/json");
      if (req.path == "/m.json.sigs") res.set_content(c.sigs, "application/json");
      if (req.path == "/m.json.sig") res.set_content(ztest::SignWithTestKey(r1), "text/plain");
    });
    srv.Start();
    http::Client client(http::UpdaterSettings());
    Signers signers;
    const std::array<uint8_t, 32> test_key = ztest::TestPublicKey();
    signers.key.assign(test_key.begin(), test_key.end());
    signers.online = {crypto::Ed25519FromSeed(a)->public_key};
    base::Result<Signed> got = Fetch(base::Context::Background(), client, srv.URL("/m.json"),
                                     signers, std::chrono::milliseconds(1));
    if (got.ok()) {
      EXPECT_EQ(got->manifest.Version, c.want);
    } else {
      EXPECT_TRUE(got.error().Is(ErrUntrustedManifest));
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(paths.size(), c.requests);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/m.json.sig"), 0);
  }
}

}  // namespace
}  // namespace manifest
