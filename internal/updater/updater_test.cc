// Manifest retrieval: the bounded GET, the request header, and the split between a failed
// fetch and an untrusted manifest.

#include "internal/updater/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/testing/badserver.h"
#include "internal/testing/testing.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

using testhelp::Requests;
using testhelp::TestKey;

const char kManifestPath[] = "/patch/manifest.json";
const char kSignaturePath[] = "/patch/manifest.json.sig";

std::string validManifest(std::string_view version = "2024.1") {
  return R"({"format": 1, "version": ")" + std::string(version) +
         R"(", "files": [{"path": "a.bin", "size": 1, "sha256": ")" + std::string(64, 'a') +
         R"(", "url": "a.bin"}]})";
}

// Serves a fixed manifest and signature (status 200 unless told otherwise) and records every
// request.
struct ManifestServer {
  std::string manifest;
  std::string signature;
  int manifest_status = 200;
  int signature_status = 200;
  bool gzip_manifest = false;
  Requests requests;
  ztest::HttpServer srv;

  void Start() {
    srv.server().Get(kManifestPath, [this](const httplib::Request& req, httplib::Response& res) {
      requests.Add(req);
      res.status = manifest_status;
      if (manifest_status != 200) return;
      if (gzip_manifest) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(ztest::Gzip(manifest), "application/octet-stream");
      } else {
        res.set_content(manifest, "application/octet-stream");
      }
    });
    srv.server().Get(kSignaturePath, [this](const httplib::Request& req, httplib::Response& res) {
      requests.Add(req);
      res.status = signature_status;
      if (signature_status == 200) res.set_content(signature, "text/plain");
    });
    srv.Start();
  }

  Updater Make() {
    Updater u;
    u.ManifestURL = srv.URL(kManifestPath);
    u.PublicKey = TestKey();
    u.RefetchPause = std::chrono::milliseconds(1);
    return u;
  }
};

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

TEST(FetchManifest, OlderSerialOrExpiredIsStaleNotUntrusted) {
  ztest::TempDir root;
  const std::string files = R"(, "files": []})";
  struct Case {
    const char* name;
    std::string state;  // the state file; empty: none
    std::string members;
    std::string want;  // empty: accepted
  } cases[] = {
      {"no state file", "", R"("serial": 3)", ""},
      {"equal serial", R"({"version": "r", "serial": 3, "files": {}})", R"("serial": 3)", ""},
      {"higher serial", R"({"version": "r", "serial": 3, "files": {}})", R"("serial": 4)", ""},
      {"state without a serial", R"({"version": "r", "files": {}})", R"("serial": 1)", ""},
      {"no serial, none installed", R"({"version": "r", "files": {}})", R"("format": 1)", ""},
      {"lower serial", R"({"version": "r", "serial": 3, "files": {}})", R"("serial": 2)",
       "stale manifest: release serial 2 is older than serial 3 already installed"},
      {"no serial after one was installed", R"({"version": "r", "serial": 3, "files": {}})",
       R"("format": 1)",
       "stale manifest: release serial 0 is older than serial 3 already installed"},
      {"expired", "", R"("serial": 3, "expires": 1000000000)",
       "stale manifest: expired at 2001-09-09T01:46:40Z"},
      {"not expired yet", "", R"("expires": 4102444800)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(root.Path(".zelka-state.json"), ec);
    if (!c.state.empty()) root.Write(".zelka-state.json", c.state);
    ManifestServer s;
    s.manifest = R"({"format": 1, "version": "r2", )" + c.members + files;
    s.signature = ztest::SignWithTestKey(s.manifest);
    s.Start();
    Updater u = s.Make();
    u.Root = root.path();
    auto got = u.FetchManifest(base::Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(ErrStaleManifest));
    EXPECT_FALSE(got.error().Is(ErrUntrustedManifest));
  }
}

// The serial installed counts for the manifest URL and key it came under, so an operator can
// get players past a serial nothing can follow with a new URL or key. A state file of an older
// launcher (one "serial") counts for this run's URL and key, unless it lies beyond the clock.
TEST(FetchManifest, InstalledSerialCountsForItsURLAndKeyOnly) {
  ztest::TempDir root;
  ManifestServer s;
  s.manifest = R"({"format": 1, "version": "r2", "serial": 5, "files": []})";
  s.signature = ztest::SignWithTestKey(s.manifest);
  s.Start();
  Updater u = s.Make();
  u.Root = root.path();
  const std::string same = serialKey(u);
  const std::string other_url = "https://old.example/manifest.json " + crypto::HexLower(TestKey());
  const std::string other_key = u.ManifestURL + " " + std::string(64, 'a');
  const std::string stale =
      "stale manifest: release serial 5 is older than serial 9 already installed";
  auto serials = [](const std::string& key, int64_t n) {
    return R"({"version": "r", "serials": {")" + key + R"(": )" + std::to_string(n) +
           R"(}, "files": {}})";
  };
  struct Case {
    const char* name;
    std::string state;
    std::string want;  // empty: accepted
  } cases[] = {
      {"same URL and key", serials(same, 9), stale},
      {"same URL and key, lower", serials(same, 4), ""},
      {"another URL", serials(other_url, 9), ""},
      {"another key", serials(other_key, 9), ""},
      {"older launcher's file", R"({"version": "r", "serial": 9, "files": {}})", stale},
      {"older serial beside serials",
       R"({"version": "r", "serial": 9, "serials": {}, "files": {}})", ""},
      {"older launcher's serial beyond the clock",
       R"({"version": "r", "serial": 9223372036854775807, "files": {}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.Write(".zelka-state.json", c.state);
    auto got = u.FetchManifest(base::Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(got.error().Is(ErrStaleManifest));
    }
  }
}

// Serves the manifest with validators, as a static file server does: a request whose
// If-None-Match (or, without one, If-Modified-Since) names the current ones is answered 304
// without a body. Records the conditions of every manifest request. After switch_after manifest
// requests it serves next and next_etag instead (a publication while a launcher asks).
struct ConditionalServer {
  std::string manifest, signature;
  std::string etag, last_modified;  // sent with the manifest when not empty
  bool honours = true;              // false: every request gets the whole manifest
  int switch_after = -1;
  std::string next, next_etag;

  struct Asked {
    std::string if_none_match, if_modified_since, cache_control;
    int status = 0;
  };
  std::mutex mu;
  std::vector<Asked> asked;  // manifest requests, in arrival order
  int signatures = 0;
  ztest::HttpServer srv;

  void Start() {
    srv.server().Get(kManifestPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      if (static_cast<int>(asked.size()) == switch_after) {
        manifest = next;
        etag = next_etag;
      }
      Asked a{req.get_header_value("If-None-Match"), req.get_header_value("If-Modified-Since"),
              req.get_header_value("Cache-Control")};
      const bool same = !a.if_none_match.empty()
                            ? a.if_none_match == etag
                            : !a.if_modified_since.empty() && a.if_modified_since == last_modified;
      if (!etag.empty()) res.set_header("ETag", etag);
      if (!last_modified.empty()) res.set_header("Last-Modified", last_modified);
      if (honours && same) {
        res.status = 304;
      } else {
        res.set_content(manifest, "application/octet-stream");
      }
      a.status = res.status == 304 ? 304 : 200;
      asked.push_back(a);
    });
    srv.server().Get(kSignaturePath, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      ++signatures;
      res.set_content(signature, "text/plain");
    });
    srv.Start();
  }

  void Publish(const std::string& doc, const std::string& new_etag) {
    std::lock_guard<std::mutex> lock(mu);
    manifest = doc;
    signature = ztest::SignWithTestKey(doc);
    etag = new_etag;
  }

  std::vector<Asked> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return asked;
  }

  Updater Make(const std::string& root) {
    Updater u;
    u.ManifestURL = srv.URL(kManifestPath);
    u.Root = root;
    u.PublicKey = TestKey();
    u.RefetchPause = std::chrono::milliseconds(1);
    return u;
  }
};

std::string keptDocument(const ztest::TempDir& root) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(root.Path(".zelka-manifest.json"), ec)) return "(none)";
  return ztest::ReadFileOrDie(root.Path(".zelka-manifest.json"));
}

std::string keptValidators(const ztest::TempDir& root) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(root.Path(".zelka-manifest.validators.json"), ec)) {
    return "(none)";
  }
  return ztest::ReadFileOrDie(root.Path(".zelka-manifest.validators.json"));
}

TEST(KeptManifest, NotModifiedReusesTheKeptDocument) {
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    std::string etag, last_modified;
    std::string want_validators;
  } cases[] = {
      {"etag", "\"5f-abc\"", "",
       "{\n  \"etag\": \"\\\"5f-abc\\\"\",\n  \"last_modified\": \"\"\n}"},
      {"last-modified only", "", date,
       "{\n  \"etag\": \"\",\n  \"last_modified\": \"" + date + "\"\n}"},
      {"both", "W/\"5f-abc\"", date,
       "{\n  \"etag\": \"W/\\\"5f-abc\\\"\",\n  \"last_modified\": \"" + date + "\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir root;
    ConditionalServer s;
    s.last_modified = c.last_modified;
    s.Publish(R"({"format": 1, "version": "r1", "files": []})", c.etag);
    s.Start();
    Updater u = s.Make(root.path());

    auto first = u.FetchManifest(base::Context::Background());
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(keptDocument(root), s.manifest);
    EXPECT_EQ(keptValidators(root), c.want_validators);

    auto second = u.FetchManifest(base::Context::Background());
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->Raw.view(), s.manifest);
    EXPECT_EQ(second->Manifest.Version, "r1");
    // The update goes on from the kept document as from a fetched one.
    ApplyOutcome applied =
        u.Apply(base::Context::Background(), second->Manifest, std::move(second->State));
    EXPECT_TRUE(applied.err.ok()) << applied.err.message();
    EXPECT_EQ(applied.result->Manifest->Version, "r1");

    const auto seen = s.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].if_none_match, "");
    EXPECT_EQ(seen[0].if_modified_since, "");
    EXPECT_EQ(seen[1].if_none_match, c.etag);
    EXPECT_EQ(seen[1].if_modified_since, c.last_modified);
    EXPECT_EQ(seen[1].cache_control, "no-cache");
    EXPECT_EQ(seen[1].status, 304);
    EXPECT_EQ(s.signatures, 2) << "the signature is fetched fresh every time";
    EXPECT_EQ(keptDocument(root), s.manifest);
  }
}

TEST(KeptManifest, KeptDocumentThatDoesNotMatchIsFetchedOnceWithoutCondition) {
  const std::string r1 = validManifest("r1"), r2 = validManifest("r2");
  struct Case {
    const char* name;
    // After the first run: what the server publishes, or what is done to the kept document.
    std::function<void(ConditionalServer&, const ztest::TempDir&)> change;
    std::vector<int> want_statuses;  // of the manifest requests of the second run
    int want_signatures;             // of the second run
    std::string want_version;
  } cases[] = {
      {"one validator for two versions",
       [&](ConditionalServer& s, const ztest::TempDir&) { s.Publish(r2, "\"same\""); },
       {304, 200},
       1,
       "r2"},
      {"damaged kept document",
       [&](ConditionalServer&, const ztest::TempDir& root) {
         root.Write(".zelka-manifest.json", r1 + " ");
       },
       {304, 200},
       1,
       "r1"},
      // The signature of a new release is up before its manifest: the unconditional manifest
      // does not match either, so the pair is fetched again after the pause.
      {"signature uploaded first",
       [&](ConditionalServer& s, const ztest::TempDir&) {
         s.signature = ztest::SignWithTestKey(r2);
         s.switch_after = 3;
         s.next = r2;
         s.next_etag = "\"r2\"";
       },
       {304, 200, 200},
       2,
       "r2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir root;
    ConditionalServer s;
    s.Publish(r1, "\"same\"");
    s.Start();
    Updater u = s.Make(root.path());
    auto first = u.FetchManifest(base::Context::Background());
    ASSERT_TRUE(first.ok()) << first.error().message();

    c.change(s, root);
    u.RefetchPause = std::chrono::milliseconds(c.want_signatures > 1 ? 200 : 20000);
    const auto start = std::chrono::steady_clock::now();
    auto second = u.FetchManifest(base::Context::Background());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->Manifest.Version, c.want_version);
    EXPECT_LT(took, std::chrono::seconds(10)) << "a kept document that fails costs no pause";

    const auto seen = s.Seen();
    std::vector<int> statuses;
    for (size_t i = 1; i < seen.size(); ++i) statuses.push_back(seen[i].status);
    EXPECT_EQ(statuses, c.want_statuses);
    for (size_t i = 2; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].if_none_match, "") << "request " << i << " is without condition";
    }
    EXPECT_EQ(s.signatures - 1, c.want_signatures);
    EXPECT_EQ(keptDocument(root), second->Raw.view()) << "the document that matched is kept";
  }
}

TEST(KeptManifest, ServerWithoutConditionsOrValidators) {
  const std::string doc = validManifest("r1");
  // A server that ignores the conditions sends the whole document every time, and the kept
  // files stay as they are; one that sends no validators leaves nothing to ask with, so nothing
  // is kept (and what an earlier server's validators kept is removed).
  for (bool validators : {true, false}) {
    SCOPED_TRACE(validators ? "ignores conditions" : "no validators");
    ztest::TempDir root;
    ConditionalServer s;
    s.honours = false;
    s.Publish(doc, "\"v1\"");
    s.Start();
    Updater u = s.Make(root.path());
    ASSERT_TRUE(u.FetchManifest(base::Context::Background()).ok());
    const std::string validators_before = keptValidators(root);
    if (!validators) s.Publish(doc, "");
    for (int run = 0; run < 2; ++run) {
      auto got = u.FetchManifest(base::Context::Background());
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Raw.view(), doc);
    }
    const auto seen = s.Seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& a : seen) EXPECT_EQ(a.status, 200);
    if (validators) {
      EXPECT_EQ(seen[1].if_none_match, "\"v1\"");
      EXPECT_EQ(seen[2].if_none_match, "\"v1\"");
      EXPECT_EQ(keptDocument(root), doc);
      EXPECT_EQ(keptValidators(root), validators_before);
    } else {
      EXPECT_EQ(seen[2].if_none_match, "");
      EXPECT_EQ(keptDocument(root), "(none)");
      EXPECT_EQ(keptValidators(root), "(none)");
    }
  }
}

TEST(KeptManifest, UnusableKeptFilesMeanARequestWithoutCondition) {
  const std::string doc = validManifest("r1");
  const std::string kept_doc = ".zelka-manifest.json";
  const std::string kept_val = ".zelka-manifest.validators.json";
  struct Case {
    const char* name;
    std::function<void(const ztest::TempDir&)> damage;
    bool kept_again;  // the next accepted manifest can be kept there again
  } cases[] = {
      {"no validators", [&](const ztest::TempDir& r) { std::filesystem::remove(r.Path(kept_val)); },
       true},
      {"no document", [&](const ztest::TempDir& r) { std::filesystem::remove(r.Path(kept_doc)); },
       true},
      {"validators not json", [&](const ztest::TempDir& r) { r.Write(kept_val, "\"v1\""); }, true},
      {"validators empty",
       [&](const ztest::TempDir& r) { r.Write(kept_val, R"({"etag": "", "other": 1})"); }, true},
      {"validators of the wrong type",
       [&](const ztest::TempDir& r) { r.Write(kept_val, R"({"etag": ["\"v1\""]})"); }, true},
      {"document over the size limit",
       [&](const ztest::TempDir& r) { std::filesystem::resize_file(r.Path(kept_doc), 8388609); },
       true},
      {"document is a folder",
       [&](const ztest::TempDir& r) {
         std::filesystem::remove(r.Path(kept_doc));
         std::filesystem::create_directory(r.Path(kept_doc));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir root;
    ConditionalServer s;
    s.Publish(doc, "\"v1\"");
    s.Start();
    Updater u = s.Make(root.path());
    ASSERT_TRUE(u.FetchManifest(base::Context::Background()).ok());
    c.damage(root);
    auto got = u.FetchManifest(base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Raw.view(), doc);
    const auto seen = s.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].if_none_match, "");
    EXPECT_EQ(seen[1].if_modified_since, "");
    EXPECT_EQ(seen[1].status, 200);
    if (c.kept_again) {
      EXPECT_EQ(keptDocument(root), doc);
      EXPECT_EQ(keptValidators(root),
                "{\n  \"etag\": \"\\\"v1\\\"\",\n  \"last_modified\": \"\"\n}");
    }
  }
}

TEST(KeptManifest, NothingIsKeptOfAManifestThatIsNotAccepted) {
  const std::string r1 = R"({"format": 1, "version": "r1", "serial": 5, "files": []})";
  const std::string r2 = R"({"format": 1, "version": "r2", "serial": 3, "files": []})";
  struct Case {
    const char* name;
    std::string doc, signature;
    const base::Error* want;
  } cases[] = {
      {"untrusted", r2, ztest::SignWithTestKey(r1), &ErrUntrustedManifest},
      {"stale", r2, ztest::SignWithTestKey(r2), &ErrStaleManifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a fresh install folder nothing is written at all.
    ztest::TempDir fresh;
    fresh.Write(".zelka-state.json", R"({"version": "r1", "serial": 5, "files": {}})");
    ConditionalServer s;
    s.Publish(c.doc, "\"v2\"");
    s.signature = c.signature;
    s.Start();
    auto got = s.Make(fresh.path()).FetchManifest(base::Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message();
    EXPECT_EQ(keptDocument(fresh), "(none)");
    EXPECT_EQ(keptValidators(fresh), "(none)");

    // An earlier accepted manifest stays kept, validators and all.
    ztest::TempDir root;
    root.Write(".zelka-state.json", R"({"version": "r1", "serial": 5, "files": {}})");
    s.Publish(r1, "\"v1\"");
    Updater u = s.Make(root.path());
    ASSERT_TRUE(u.FetchManifest(base::Context::Background()).ok());
    const std::string validators = keptValidators(root);
    s.Publish(c.doc, "\"v2\"");
    s.signature = c.signature;
    got = u.FetchManifest(base::Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message();
    EXPECT_EQ(keptDocument(root), r1);
    EXPECT_EQ(keptValidators(root), validators);
  }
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
