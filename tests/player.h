// The fixture every end-to-end test of the launcher starts from: a player's machine in a
// temporary folder, the test launcher copied to bin/zelka-launcher and an empty home/ for HOME,
// and the run a player makes there.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/testing.h"
#include "tests/e2e.h"

namespace e2e {

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The run of the launcher in bin/ with args: HOME is home/, the working folder the temporary
  // folder, and each variable of env ("NAME=value") takes the place of the one of that name.
  e2e::Run PlayerRun(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) const;
  // The same run of another program: a launcher elsewhere, or a link to one.
  e2e::Run ProgramRun(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) const;

  // The line a launcher of that version begins its output with.
  static std::string Banner(std::string_view version = buildinfo::LauncherVersion());

  ztest::TempDir tmp_;
  std::string exe_;  // bin/zelka-launcher in tmp_
};

}  // namespace e2e
