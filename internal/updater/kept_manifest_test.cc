// The manifest kept beside the install and its validators: conditional requests, a 304 that
// reuses the kept document, and what is kept.

#include "internal/updater/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/testing/testing.h"
#include "internal/updater/manifest_test_server.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

using testhelp::kManifestPath;
using testhelp::kSignaturePath;
using testhelp::TestKey;
using testhelp::validManifest;

// Serves the manifest with validators, as a static file server does: a request whose
// If-None-Match (or, without one, If-Modified-Since) names the current ones is answered 304
// without a body. Records the conditions of every manifest request. After switch_after manifest
// requests it serves next and next_etag instead (a publication while a launcher asks).
struct ConditionalServer {
  // Publish signs the document it stores, so the two match until a test overwrites signature
  // afterwards to stage a mismatch. The handlers send whatever stands here and check nothing.
  std::string manifest, signature;
  std::string etag, last_modified;  // sent with the manifest when not empty
  bool honours = true;              // false: every request gets the whole manifest
  // Compared with the number of requests already recorded, so 3 means the fourth manifest request
  // is the first to get next. The default of -1 equals no count and leaves the switch off.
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
      // The handlers run on the server's threads while the test thread calls Publish and Seen, so
      // the lock covers the whole answer: the document, its validators and the recorded entry
      // belong together.
      std::lock_guard<std::mutex> lock(mu);
      if (static_cast<int>(asked.size()) == switch_after) {
        manifest = next;
        etag = next_etag;
      }
      Asked a{req.get_header_value("If-None-Match"), req.get_header_value("If-Modified-Since"),
              req.get_header_value("Cache-Control")};
      // A present If-None-Match decides alone, even when the date would match. The checks for
      // empty keep a request without conditions from matching a server that has no validators,
      // where both sides would be empty strings. The date is compared as text, so the client has
      // to send back exactly what it was given.
      const bool same = !a.if_none_match.empty()
                            ? a.if_none_match == etag
                            : !a.if_modified_since.empty() && a.if_modified_since == last_modified;
      // The validators go out with a 304 as well as with a full answer.
      if (!etag.empty()) res.set_header("ETag", etag);
      if (!last_modified.empty()) res.set_header("Last-Modified", last_modified);
      if (honours && same) {
        res.status = 304;
      } else {
        res.set_content(manifest, "application/octet-stream");
      }
      // Anything other than the 304 set above is recorded as 200, because httplib settles the
      // default status after the handler has returned.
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

  // Replaces the document, its signature and its ETag in one step under the lock, so no request
  // sees half a release. last_modified stays as it was. An empty new_etag makes the server stop
  // sending an ETag.
  void Publish(const std::string& doc, const std::string& new_etag) {
    std::lock_guard<std::mutex> lock(mu);
    manifest = doc;
    signature = ztest::SignWithTestKey(doc);
    etag = new_etag;
  }

  // Returns a copy made under the lock, so a test can walk the list without holding mu.
  std::vector<Asked> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return asked;
  }

  // Each call gives an independent Updater for the given folder, so one server can serve several
  // install folders. The pause is cut to a millisecond to keep a refetch from slowing the tests; a
  // test that measures the pause sets its own.
  Updater Make(const std::string& root) {
    Updater u;
    u.ManifestURL = srv.URL(kManifestPath);
    u.Root = root;
    u.PublicKey = TestKey();
    u.RefetchPause = std::chrono::milliseconds(1);
    return u;
  }
};

// Gives a marker instead of failing when the path is missing or is a folder, so that absence can
// be compared like content. The overload with an error code reports a missing path as false rather
// than throwing.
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
    // The exact bytes of the validators file. Both keys are written even when the server sent one
    // validator, the other being an empty string, and the quotes of the ETag are part of its
    // value.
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
    // The release lists no files because this server has handlers for the manifest and its
    // signature alone; the Apply below then has nothing to download.
    s.Publish(R"({"format": 1, "version": "r1", "files": []})", c.etag);
    s.Start();
    Updater u = s.Make(root.path());

    auto first = u.FetchManifest(base::Context::Background());
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(keptDocument(root), s.manifest);
    EXPECT_EQ(keptValidators(root), c.want_validators);

    auto second = u.FetchManifest(base::Context::Background());
    ASSERT_TRUE(second.ok()) << second.error().message();
    // The 304 carried no body, so these bytes can have come from nowhere but the kept document.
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
    // Each validator the server sent comes back unchanged. In a case without one, the expected
    // empty string means the header was absent, since httplib returns an empty value for a missing
    // header.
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
    // Status 304 stands for the conditional request and each 200 after it for a full fetch, so
    // {304, 200} is one fallback and {304, 200, 200} is a fallback followed by a refetch of the
    // pair.
    std::vector<int> want_statuses;  // of the manifest requests of the second run
    // One signature serves for checking both the kept document and the full manifest that replaces
    // it. A second one is fetched when the pair is fetched again.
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
         // The added space leaves the JSON valid but changes the signed bytes, so the signature
         // check has to catch it. The validators file is untouched, which is why the request is
         // still conditional and gets a 304.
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
         // The first run is request one, the 304 is request two and the full r1 is request three,
         // so three entries are recorded when the fourth arrives and gets r2. That one matches the
         // signature already in place.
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
    // Where no pause may happen it is set to 20 seconds, so taking it by mistake breaks the 10
    // second limit below. The case that does need the pause gets 200 milliseconds and stays well
    // inside the limit.
    u.RefetchPause = std::chrono::milliseconds(c.want_signatures > 1 ? 200 : 20000);
    const auto start = std::chrono::steady_clock::now();
    auto second = u.FetchManifest(base::Context::Background());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->Manifest.Version, c.want_version);
    EXPECT_LT(took, std::chrono::seconds(10)) << "a kept document that fails costs no pause";

    const auto seen = s.Seen();
    std::vector<int> statuses;
    // Entry 0 is the first run's request and is left out.
    for (size_t i = 1; i < seen.size(); ++i) statuses.push_back(seen[i].status);
    EXPECT_EQ(statuses, c.want_statuses);
    // Entry 1 is the conditional request that got the 304. Sending the condition again after it
    // could bring the same 304 and the same unusable document, so the later ones must go without.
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
    // Without an ETag in the new answer the old validators no longer describe anything. The first
    // run of the loop still holds "v1" from the earlier fetch; its answer clears the kept files,
    // so the second run has nothing to ask with.
    if (!validators) s.Publish(doc, "");
    for (int run = 0; run < 2; ++run) {
      auto got = u.FetchManifest(base::Context::Background());
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Raw.view(), doc);
    }
    const auto seen = s.Seen();
    // One fetch before the loop and two in it, so no run needed a second request.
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
    // False for the folder case, where a directory occupies the document's path. The fetch must
    // still succeed there, but the kept files are not checked afterwards.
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
         // A directory cannot be created while a regular file has the same name, so the file goes
         // first.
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
    // Damage follows a successful fetch, so both files were in place and the case spoils one of
    // them. The oversized document is 8388609 bytes, one more than 8 MiB.
    c.damage(root);
    auto got = u.FetchManifest(base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Raw.view(), doc);
    const auto seen = s.Seen();
    // Two requests in all means the kept files were judged before asking. Had the condition been
    // sent, the server would have answered 304 and a third request would have been needed.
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
    // Kept apart from doc because Publish would sign doc correctly; the untrusted case pairs r2
    // with the signature of r1.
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
    // The state records serial 5 and r2 carries 3, which makes it stale. The untrusted case uses
    // r2 as well and must still report the signature, so the signature is judged before the
    // serial.
    fresh.Write(".zelka-state.json", R"({"version": "r1", "serial": 5, "files": {}})");
    ConditionalServer s;
    s.Publish(c.doc, "\"v2\"");
    // Has to come after Publish, which sets a matching signature of its own.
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
    // The serial of r1 equals the 5 in the state, and an equal serial is accepted; a lower one is
    // refused.
    s.Publish(r1, "\"v1\"");
    Updater u = s.Make(root.path());
    ASSERT_TRUE(u.FetchManifest(base::Context::Background()).ok());
    const std::string validators = keptValidators(root);
    s.Publish(c.doc, "\"v2\"");
    s.signature = c.signature;
    got = u.FetchManifest(base::Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message();
    // The server's ETag is now "v2", so the request with "v1" got the full r2. Keeping its
    // document or its validators before the checks had passed would show here.
    EXPECT_EQ(keptDocument(root), r1);
    EXPECT_EQ(keptValidators(root), validators);
  }
}

}  // namespace
}  // namespace updater
