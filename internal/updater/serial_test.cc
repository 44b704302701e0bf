// The serial of a fetched manifest: stale, expired, and the serial installed for a manifest URL
// and key.

#include "internal/updater/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/testing/testing.h"
#include "internal/updater/manifest_test_server.h"
#include "internal/updater/test_helpers.h"
#include "internal/updater/updater_internal.h"

namespace updater {
namespace {

using testhelp::ManifestServer;
using testhelp::TestKey;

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

}  // namespace
}  // namespace updater
