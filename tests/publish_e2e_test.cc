// A shard published by the publishing tool and installed by the launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/zelka-publish/publish.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/testing.h"
#include "tests/e2e.h"

namespace {

namespace stdfs = std::filesystem;

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

TEST(PublishE2E, TheLauncherInstallsExactlyWhatWasPublished) {
  ztest::TempDir tmp;
  const std::string platform(buildinfo::HostPlatform());
  std::string key = tmp.Write("signing.key", std::string(ztest::kTestSeedHex) + "\n");
  ::chmod(key.c_str(), 0600);
  tmp.Write("game/data/map 0.mul", "map data");
  tmp.Write("game/" + platform + "/client/cuo", "#!/bin/sh\n");
  ::chmod(tmp.Path("game/" + platform + "/client/cuo").c_str(), 0755);
  tmp.Write("game/other-platform/client/cuo", "not for us");

  publish::BuildOptions o;
  o.key_file = key;
  o.in = tmp.Path("game");
  o.out = tmp.Path("www/patch");
  o.version = "r1";
  o.platform_dirs = {platform, "other-platform"};
  ASSERT_TRUE(publish::Build(o).ok());

  ztest::HttpServer server;
  ASSERT_TRUE(server.server().set_mount_point("/", tmp.Path("www")));
  server.Start();

  std::string exe = tmp.Path("launcher/zelka-launcher");
  stdfs::create_directories(tmp.Path("launcher"));
  ASSERT_TRUE(e2e::CopyExecutable(e2e::TestLauncher(), exe));
  e2e::Run r;
  r.argv = {exe, "-manifest", server.URL("/patch/manifest.json"), "-dir", tmp.Path("install"),
            "-no-launch"};
  r.env = e2e::BaseEnv(tmp.path());
  e2e::Outcome first = e2e::Execute(r);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("surum r1: 0 dosya guncel, 2 dosya guncellendi (18 bayt)"),
            std::string::npos)
      << first.out;

  EXPECT_EQ(ztest::ReadFileOrDie(tmp.Path("install/data/map 0.mul")), "map data");
  EXPECT_EQ(ztest::ReadFileOrDie(tmp.Path("install/client/cuo")), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(tmp.Path("install/client/cuo")), 0755u);
  std::vector<std::string> installed;
  for (const auto& e : stdfs::recursive_directory_iterator(tmp.Path("install"))) {
    if (e.is_regular_file()) installed.push_back(e.path().lexically_relative(tmp.Path("install")));
  }
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed, (std::vector<std::string>{".zelka-state.json", "client/cuo", "data/map 0.mul"}));

  e2e::Outcome second = e2e::Execute(r);
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.out.find("surum r1: 2 dosya guncel, 0 dosya guncellendi (0 bayt)"),
            std::string::npos)
      << second.out;
}

}  // namespace
