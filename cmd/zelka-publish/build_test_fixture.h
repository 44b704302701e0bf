// Test-only: a fixture with a signing key, an input tree folder and a publish folder, for the
// tests of build and of what reads its output.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cmd/zelka-publish/publish.h"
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

}  // namespace publish
