// An input folder that holds a launcher build is refused, by the build's names and by its
// content, before anything of the publish folder changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/zelka-publish/build_test_fixture.h"
#include "cmd/zelka-publish/publish.h"
#include "internal/manifest/manifest.h"
#include "internal/testing/testing.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

const std::string kBuild =
    "\x7f"
    "ELF launcher build";
const std::string kTail =
    ". Players' launchers would install such a file as a game file, and a later release without "
    "it would make them remove their own program; take each out of the input folder (launcher "
    "builds are offered with -launcher)";

TEST_F(BuildTest, RefusesAnInputFolderThatHoldsALauncherBuild) {
  struct Case {
    std::map<std::string, std::string> files;  // below the input folder
    std::string held;                          // what the error says the folder holds
  } cases[] = {
      {{{"zelka-launcher", "other program"}},
       R"(a launcher build: zelka-launcher (named as the launcher's own file "zelka-launcher"))"},
      // The root of a platform's folder is the install root too, and a Mac's disk takes every
      // spelling of the name for it: letter case, and a Kelvin sign for the "k".
      {{{"darwin-arm64/Zelka-Launcher.OLD", "x"}},
       "a launcher build: darwin-arm64/Zelka-Launcher.OLD (named as the launcher's own file "
       "\"zelka-launcher.old\")"},
      {{{"linux-amd64/zel\xe2\x84\xaa"
         "a-launcher.new",
         "x"}},
       "a launcher build: linux-amd64/zel\xe2\x84\xaa"
       "a-launcher.new (named as the launcher's "
       "own file \"zelka-launcher.new\")"},
      // The build given with -launcher, under any name at any depth; named once with its name.
      {{{"data/tools/play.bin", kBuild}, {"zelka-launcher.new.part", kBuild}, {"data/map", "map"}},
       "2 launcher builds: data/tools/play.bin (the content of the launcher build for "
       "darwin-arm64 given with -launcher), zelka-launcher.new.part (named as the launcher's "
       "own file \"zelka-launcher.new.part\")"},
  };
  for (const auto& c : cases) {
    ztest::TempDir dir;
    for (const auto& [path, content] : c.files) dir.Write("game/" + path, content);
    BuildOptions o = o_;
    o.in = dir.Path("game");
    o.out = dir.Path("pub");
    o.platform_dirs = {"darwin-arm64", "linux-amd64"};
    o.launcher_version = "0.1.3";
    o.launchers = {"darwin-arm64=" + dir.Write("dist/zelka-launcher", kBuild)};
    EXPECT_EQ(Build(o).message(), "input folder " + o.in + " holds " + c.held + kTail);
    EXPECT_FALSE(stdfs::exists(o.out)) << c.held;
  }

  // Beyond ten, the rest are counted.
  ztest::TempDir many;
  for (int i = 0; i < 12; ++i) many.Write("game/copy" + std::to_string(i + 10), kBuild);
  BuildOptions o = o_;
  o.in = many.Path("game");
  o.out = many.Path("pub");
  o.launcher_version = "0.1.3";
  o.launchers = {"linux-amd64=" + many.Write("dist/zelka-launcher", kBuild)};
  const std::string message = Build(o).message();
  EXPECT_TRUE(message.starts_with("input folder " + o.in + " holds 12 launcher builds: copy10 ("))
      << message;
  EXPECT_TRUE(
      message.ends_with("copy19 (the content of the launcher build for linux-amd64 given "
                        "with -launcher) and 2 more" +
                        kTail))
      << message;
}

// What only looks like a launcher build is published: the name below the install root, names
// the launcher does not use, and an empty file beside an empty build.
TEST_F(BuildTest, PublishesWhatIsNoLauncherBuild) {
  const std::map<std::string, std::string> files = {{"data/zelka-launcher", "data"},
                                                    {"zelka-launcher.part", "a"},
                                                    {"zelka-launcher.txt", "b"},
                                                    {"zelka-launcher.old.part", "c"},
                                                    {"darwin-arm64/docs/zelka-launcher.new", "d"},
                                                    {"empty", ""}};
  for (const auto& [path, content] : files) tmp_.Write("game/" + path, content);
  o_.platform_dirs = {"darwin-arm64"};
  o_.launcher_version = "0.1.3";
  o_.launchers = {"darwin-arm64=" + tmp_.Write("dist/zelka-launcher", "")};
  ASSERT_EQ(Build(o_).message(), "");
  auto m = manifest::Parse(ztest::ReadFileOrDie(o_.out + "/manifest.json"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Files.size(), files.size());
}

// The builds that archived releases offered are what players run now: a copy of one under any
// name is refused too, and the publish folder stays as it was.
TEST_F(BuildTest, RefusesTheLauncherBuildsOfArchivedReleases) {
  tmp_.Write("game/data/map", "map");
  o_.version = "r1";
  o_.launcher_version = "0.1.2";
  o_.launchers = {"darwin-arm64=" + tmp_.Write("dist/zelka-launcher", kBuild)};
  ASSERT_EQ(Build(o_).message(), "");

  tmp_.Write("game/Oyna", kBuild);
  o_.version = "r2";
  o_.launcher_version.clear();
  o_.launchers.clear();
  const std::map<std::string, std::string> before = ztest::TreeOf(o_.out);
  EXPECT_EQ(Build(o_).message(),
            "input folder " + o_.in +
                " holds a launcher build: Oyna (the content of launcher 0.1.2 for darwin-arm64, "
                "offered by release r1)" +
                kTail);
  EXPECT_EQ(ztest::TreeOf(o_.out), before);

  stdfs::remove(tmp_.Path("game/Oyna"));
  EXPECT_EQ(Build(o_).message(), "");
}

}  // namespace
}  // namespace publish
