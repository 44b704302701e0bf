// The settings file: where it is, what it holds, and how it is read and written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/zelka-launcher/launch.h"
#include "cmd/zelka-launcher/launch_internal.h"
#include "cmd/zelka-launcher/launch_test_fixture.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/testing.h"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testhelp::LaunchTest;
using testhelp::readOrEmpty;
using testhelp::settingsJSON;
using ztest::EnvGuard;

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LaunchTest, ConfigPath) {
  EXPECT_EQ(configPath(), settingsFile());
  EnvGuard home("HOME", home_.path() + "/");
  EXPECT_EQ(configPath(), settingsFile()) << "trailing separator on HOME";
  home.Set(std::nullopt);
  EXPECT_EQ(configPath(), "");
  home.Set("");
  EXPECT_EQ(configPath(), "");
}

TEST_F(LaunchTest, SaveWritesExactLayoutAndLoadsBack) {
  struct Case {
    std::string folder;
    std::string quoted;  // as it must appear on disk
  };
  const Case cases[] = {
      {"/Users/ana/UO & co", R"("/Users/ana/UO \u0026 co")"},
      {"<uo>", R"("\u003cuo\u003e")"},
      {"C:\\uo \"x\"\t", R"("C:\\uo \"x\"\t")"},
      {"  blanks kept  ", R"("  blanks kept  ")"},
      {"Türkçe klasör", "\"Türkçe klasör\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    saveConfig(c.folder);
    EXPECT_EQ(readOrEmpty(settingsFile()), settingsJSON(c.quoted));
    EXPECT_EQ(loadConfig(), c.folder);
    EXPECT_EQ(listFolder(settingsFolder()), std::vector<std::string>{"config.json"})
        << "no staging file is left behind";
  }
  struct stat st {};
  ASSERT_EQ(stat(settingsFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(settingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LaunchTest, SaveReplacesWholeFile) {
  // A longer file before, with members the launcher does not know: the next save leaves the
  // one member alone, and nothing of the old text.
  writeSettings(R"({"theme": "dark", "uo_dir": "/old/folder/that/was/long", "x": [1, 2, 3]})");
  EXPECT_EQ(loadConfig(), "/old/folder/that/was/long");
  saveConfig("/new");
  EXPECT_EQ(readOrEmpty(settingsFile()), settingsJSON(R"("/new")"));
}

TEST_F(LaunchTest, LoadConfig) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {R"({"uo_dir": "/a"})", "/a"},
      {R"({"other": {"uo_dir": "/nested"}, "uo_dir": "/a", "list": [null, true]})", "/a"},
      {R"({"UO_DIR": "/caps"})", "/caps"},
      {R"({"Uo_Dir": "/mixed"})", "/mixed"},
      {R"({"uo_dir": "/first", "UO_DIR": "/last"})", "/last"},
      {R"({"uo_dir": "/a", "UO_DIR": 5})", "/a"},
      {R"({"uo_dir": "/a\u0026b\n"})", "/a&b\n"},
      {R"({"uo_dir": "  /spaced  "})", "  /spaced  "},
      {R"({"uodir": "/a"})", ""},
      {R"({"uo_dir": 5})", ""},
      {R"({"uo_dir": null})", ""},
      {R"({"uo_dir": ["/a"]})", ""},
      {R"(["/a"])", ""},
      {R"("/a")", ""},
      {R"({"uo_dir": "/a")", ""},
      {R"({"uo_dir": "/a"} x)", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeSettings(c.content);
    EXPECT_EQ(loadConfig(), c.want);
  }
}

// The settings file holds one folder; one larger than 1 MiB is not read at all.
TEST_F(LaunchTest, LoadConfigIgnoresAnOversizedFile) {
  const std::string doc = R"({"uo_dir": "/a")";
  writeSettings(doc + std::string(1024 * 1024 - doc.size() - 1, ' ') + "}");
  EXPECT_EQ(loadConfig(), "/a") << "exactly 1 MiB";
  writeSettings(doc + std::string(1024 * 1024 - doc.size(), ' ') + "}");
  EXPECT_EQ(loadConfig(), "");
}

TEST_F(LaunchTest, LoadConfigWithoutFile) {
  EXPECT_EQ(loadConfig(), "");
  stdfs::create_directories(settingsFile());  // a folder where the file belongs
  EXPECT_EQ(loadConfig(), "");
}

TEST_F(LaunchTest, WithoutHomeNothingIsReadOrWritten) {
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard env("HOME", home);
    // A settings file relative to the working folder is not the settings file.
    work_.Write("Library/Application Support/zelka-launcher/config.json", R"({"uo_dir": "/a"})");
    work_.Write("zelka-launcher/config.json", R"({"uo_dir": "/a"})");
    EXPECT_EQ(loadConfig(), "");
    stdfs::remove_all(work_.Path("Library"));
    stdfs::remove_all(work_.Path("zelka-launcher"));
    saveConfig("/b");
    EXPECT_EQ(listFolder(work_.path()), std::vector<std::string>{});
  }
  EXPECT_EQ(listFolder(home_.path()), std::vector<std::string>{});
}

TEST_F(LaunchTest, SaveFailuresAreSilent) {
  // The settings folder cannot be made: a file stands where a folder belongs.
  home_.Write("Library/Application Support", "a file");
  saveConfig("/a");
  EXPECT_EQ(loadConfig(), "");
  stdfs::remove(home_.Path("Library/Application Support"));

  // The rename fails (a non-empty folder where the settings file belongs): the staging file
  // goes, and the folder stays as it was.
  home_.Write("Library/Application Support/zelka-launcher/config.json/keep", "");
  saveConfig("/a");
  EXPECT_EQ(listFolder(settingsFolder()), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(stdfs::is_directory(settingsFile()));
}

}  // namespace
}  // namespace launcher
