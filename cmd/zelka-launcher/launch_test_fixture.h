// The fixture of the launcher's settings, data folder and client tests: HOME and the working
// folder in fresh folders, standard input replaced, the texts the player sees.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/testing.h"

namespace launcher::testhelp {

// Puts fd in place of standard input for the life of the guard.
class StdinGuard {
 public:
  explicit StdinGuard(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
  ~StdinGuard() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  StdinGuard(const StdinGuard&) = delete;
  StdinGuard& operator=(const StdinGuard&) = delete;

 private:
  int saved_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

inline std::string notFoundText() {
  return "Ultima Online Classic veri dosyalari bulunamadi.\n"
         "ZELKA, resmi ve ucretsiz Ultima Online Classic istemcisinin veri dosyalarini "
         "kullanir;\n"
         "bu dosyalari biz dagitmiyoruz. Lutfen resmi istemciyi su adresten indirip kurun:\n"
         "  " +
         std::string(buildinfo::ClientDownloadURL()) +
         "\n"
         "Kurduktan sonra launcher'i tekrar calistirin ya da klasoru -uo-dir ile verin.";
}

inline std::string readOrEmpty(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "";
  return ztest::ReadFileOrDie(path);
}

// Every test runs with HOME in a fresh folder, no ZELKA_UO_DIR, and the working folder in a
// second fresh folder, so neither the usual places nor the settings of the machine take part.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest()
      : home_env_("HOME", home_.path()),
        uo_env_("ZELKA_UO_DIR", std::nullopt),
        old_cwd_(std::filesystem::current_path()) {
    std::filesystem::current_path(work_.path());
  }
  ~LaunchTest() override { std::filesystem::current_path(old_cwd_); }

  std::string settingsFolder() const {
    return home_.path() + "/Library/Application Support/zelka-launcher";
  }
  std::string settingsFile() const { return settingsFolder() + "/config.json"; }
  // A game data folder (holding the marker) below the work folder.
  std::string gameFolder(const std::string& rel) const {
    work_.Write(rel + "/tiledata.mul", "tiles");
    return work_.Path(rel);
  }
  void writeSettings(const std::string& content) const {
    std::filesystem::create_directories(settingsFolder());
    std::ofstream(settingsFile(), std::ios::binary) << content;
  }

  ztest::TempDir home_;
  ztest::TempDir work_;
  ztest::EnvGuard home_env_;
  ztest::EnvGuard uo_env_;
  std::filesystem::path old_cwd_;
};

// The settings file holding the folder quoted (a JSON string).
inline std::string settingsJSON(const std::string& quoted) {
  return "{\n  \"uo_dir\": " + quoted + "\n}";
}

}  // namespace launcher::testhelp
