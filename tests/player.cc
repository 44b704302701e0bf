/*
 * Builds a throwaway player's machine and describes launcher runs on it; the runs are only data
 * until a test executes them, so a test may still edit or repeat one.
 */
#include "tests/player.h"

#include <filesystem>

namespace e2e {

void PlayerTest::SetUp() {
  exe_ = tmp_.Path("bin/zelka-launcher");
  std::filesystem::create_directories(tmp_.Path("bin"));
  std::filesystem::create_directories(tmp_.Path("home"));
  // A fatal failure here makes GoogleTest skip the test body.
  ASSERT_TRUE(CopyExecutable(TestLauncher(), exe_));
}

e2e::Run PlayerTest::PlayerRun(const std::vector<std::string>& args,
                               const std::vector<std::string>& env) const {
  return ProgramRun(exe_, args, env);
}

e2e::Run PlayerTest::ProgramRun(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env) const {
  e2e::Run r;
  r.argv = {program};
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  r.env = BaseEnv(tmp_.Path("home"));
  for (const std::string& var : env) {
    // The name keeps its '=', so "HOME=/x" replaces "HOME=..." but leaves "HOMEDIR=..." alone.
    const std::string name = var.substr(0, var.find('=') + 1);
    std::erase_if(r.env, [&](const std::string& e) { return e.starts_with(name); });
  }
  r.env.insert(r.env.end(), env.begin(), env.end());
  r.dir = tmp_.path();
  return r;
}

std::string PlayerTest::Banner(std::string_view version) {
  return "[zelka] ZELKA launcher " + std::string(version) + " (" +
         std::string(buildinfo::HostPlatform()) + ")\n";
}

}  // namespace e2e
