// Test-only: a fixture with a signing key, an input tree folder and a publish folder, for the
// tests of build and of what reads its output; and one with three releases built in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "cmd/zelka-publish/publish.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"

namespace publish {

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = tmp_.Write("key", std::string(ztest::kTestSeedHex) + "\n");
    ::chmod(key_.c_str(), 0600);
    o_.key_file = key_;
    o_.in = tmp_.Path("game");
    o_.out = tmp_.Path("pub");
    o_.version = "2026.12";
  }
  VerifyOptions Verifier(const std::string& platform) {
    return {std::string(ztest::kTestPublicKeyHex), platform, o_.out};
  }

  ztest::TempDir tmp_;
  std::string key_;
  BuildOptions o_;
};

// A publish folder with releases r1, r2 and r3, built in that order. Each lists the shared
// file data/common.mul and a file of its own, data/<version>.mul.
class ReleasesTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    start_ = std::time(nullptr);
    for (const char* v : {"r1", "r2", "r3"}) ASSERT_TRUE(BuildRelease(v).ok()) << v;
    r_.out = o_.out;
    r_.public_key = std::string(ztest::kTestPublicKeyHex);
    r_.key_file = key_;
  }

  base::Error BuildRelease(const std::string& version) {
    std::error_code ec;
    std::filesystem::remove_all(tmp_.Path("game"), ec);
    tmp_.Write("game/data/common.mul", "common");
    tmp_.Write("game/data/" + version + ".mul", "only in " + version);
    o_.version = version;
    return Build(o_);
  }

  // The current manifest, which must verify.
  manifest::Manifest Current() {
    auto m = manifest::Authenticate(ztest::TestPublicKey(), Read("pub/manifest.json"),
                                    Read("pub/manifest.json.sig"));
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : manifest::Manifest{};
  }

  std::string Read(const std::string& rel) { return ztest::ReadFileOrDie(tmp_.Path(rel)); }

  // The content file of data/<name>.mul in the current or an archived manifest.
  std::string ContentFile(const manifest::Manifest& m, const std::string& path) {
    for (const auto& f : m.Files) {
      if (f.Path == path) return tmp_.Path("pub/" + f.URL);
    }
    return "";
  }

  // The serial of an archived release.
  int64_t Serial(const std::string& version) {
    auto m = manifest::Parse(Read("pub/releases/" + version + "/manifest.json"));
    EXPECT_TRUE(m.ok());
    return m.ok() ? m->Serial : -1;
  }

  ReleaseOptions r_;
  int64_t start_ = 0;
};

}  // namespace publish
