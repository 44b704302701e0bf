#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zelka-launcher/launch.h"
#include "cmd/zelka-launcher/launch_internal.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/testing.h"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using ztest::EnvGuard;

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

// A pseudo-terminal: the test types on the master side, the code under test reads the slave.
class Pty {
 public:
  Pty() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_.get() < 0 || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_ = std::make_unique<Fd>(open(ptsname(master_.get()), O_RDWR | O_NOCTTY));
    if (slave_->get() < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    // No echo, so nothing piles up on the master side that nobody reads.
    termios t{};
    tcgetattr(slave_->get(), &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave_->get(), TCSANOW, &t);
  }
  // Raw mode: a read returns whatever is there, several lines at once.
  void MakeRaw() {
    termios t{};
    tcgetattr(slave_->get(), &t);
    cfmakeraw(&t);
    tcsetattr(slave_->get(), TCSANOW, &t);
  }
  void Type(std::string_view text) {
    ASSERT_EQ(write(master_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits until n bytes can be read from the slave side.
  void WaitReadable(int n) {
    for (int i = 0; i < 10000; ++i) {
      int avail = 0;
      if (ioctl(slave_->get(), FIONREAD, &avail) == 0 && avail >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int slave() const { return slave_->get(); }

 private:
  Fd master_;
  std::unique_ptr<Fd> slave_;
};

constexpr char kPrompt[] =
    "[zelka] Ultima Online Classic klasorunu girin (tiledata.mul olan klasor): ";
constexpr char kWrong[] = "[zelka] Bu klasorde tiledata.mul yok.\n";
// The terminal's end-of-file character at the start of a line: the read returns nothing.
constexpr char kEndOfInput[] = "\x04";

std::string notFoundText() {
  return "Ultima Online Classic veri dosyalari bulunamadi.\n"
         "ZELKA, resmi ve ucretsiz Ultima Online Classic istemcisinin veri dosyalarini "
         "kullanir;\n"
         "bu dosyalari biz dagitmiyoruz. Lutfen resmi istemciyi su adresten indirip kurun:\n"
         "  " +
         std::string(buildinfo::ClientDownloadURL()) +
         "\n"
         "Kurduktan sonra launcher'i tekrar calistirin ya da klasoru -uo-dir ile verin.";
}

std::string readOrEmpty(const std::string& path) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return "";
  return ztest::ReadFileOrDie(path);
}

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every test runs with HOME in a fresh folder, no ZELKA_UO_DIR, and the working folder in a
// second fresh folder, so neither the usual places nor the settings of the machine take part.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest()
      : home_env_("HOME", home_.path()),
        uo_env_("ZELKA_UO_DIR", std::nullopt),
        old_cwd_(stdfs::current_path()) {
    stdfs::current_path(work_.path());
  }
  ~LaunchTest() override { stdfs::current_path(old_cwd_); }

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
    stdfs::create_directories(settingsFolder());
    std::ofstream(settingsFile(), std::ios::binary) << content;
  }

  ztest::TempDir home_;
  ztest::TempDir work_;
  EnvGuard home_env_;
  EnvGuard uo_env_;
  stdfs::path old_cwd_;
};

std::string settingsJSON(const std::string& quoted) { return "{\n  \"uo_dir\": " + quoted + "\n}"; }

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

TEST_F(LaunchTest, ResolveOrder) {
  const std::string opt = gameFolder("opt");
  const std::string env = gameFolder("env");
  const std::string saved = gameFolder("saved");
  const std::string found = home_.Path("Desktop/Ultima Online Classic");
  const std::string bad = work_.Path("no-marker");
  stdfs::create_directories(bad);

  struct Case {
    const char* name;
    std::string option, env, saved;
    bool found_valid;
    std::string want;
  };
  const Case cases[] = {
      {"option wins", opt, env, saved, true, opt},
      {"variable next", bad, env, saved, true, env},
      {"empty option", "", env, saved, true, env},
      {"saved next", bad, bad, saved, true, saved},
      {"usual place last", bad, "", bad, true, found},
      {"usual place, nothing saved", "", "", "", true, found},
      {"option over saved", opt, "", saved, false, opt},
      {"saved alone", "", "", saved, false, saved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(home_.Path("Desktop"), ec);
    if (c.found_valid) home_.Write("Desktop/Ultima Online Classic/tiledata.mul", "tiles");
    // An extra member shows whether the file was rewritten.
    std::string before;
    if (!c.saved.empty()) {
      before = R"({"uo_dir": ")" + c.saved + R"(", "keep": 1})";
      writeSettings(before);
    } else {
      stdfs::remove_all(settingsFolder(), ec);
    }
    EnvGuard uo("ZELKA_UO_DIR", c.env);

    ::testing::internal::CaptureStdout();
    auto got = resolveUODir(c.option, true);
    std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(out, "[zelka] UO veri klasoru: " + c.want + "\n");
    EXPECT_EQ(loadConfig(), c.want);
    if (c.want == c.saved) {
      EXPECT_EQ(readOrEmpty(settingsFile()), before) << "unchanged folder, file not rewritten";
    } else {
      EXPECT_EQ(readOrEmpty(settingsFile()), settingsJSON("\"" + c.want + "\""));
    }
  }
}

TEST_F(LaunchTest, ResolveSavesRelativeAsGiven) {
  gameFolder("rel/uo");
  ::testing::internal::CaptureStdout();
  auto got = resolveUODir("rel/./uo/", true);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "rel/./uo/");
  EXPECT_EQ(loadConfig(), "rel/./uo/");
  EXPECT_EQ(out, "[zelka] UO veri klasoru: rel/./uo/\n");
}

TEST_F(LaunchTest, ResolveFailsWithoutValidSource) {
  const std::string stale = work_.Path("uninstalled");
  const std::string before = R"({"uo_dir": ")" + stale + R"("})";
  writeSettings(before);
  EnvGuard uo("ZELKA_UO_DIR", work_.Path("missing"));
  home_.Write("Documents/Ultima Online Classic/art.mul", "no marker");

  ::testing::internal::CaptureStdout();
  auto got = resolveUODir(work_.path(), true);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), notFoundText());
  EXPECT_EQ(out, "");
  EXPECT_EQ(readOrEmpty(settingsFile()), before) << "a stale saved folder stays saved";
}

// The prompt: what the player sees on standard output, and the outcome.
struct PromptOutcome {
  std::string out;
  base::Result<std::string> got = std::string();
};

PromptOutcome resolveWithStdin(int fd, bool never_ask) {
  StdinGuard in(fd);
  PromptOutcome o;
  ::testing::internal::CaptureStdout();
  o.got = resolveUODir("", never_ask);
  o.out = ::testing::internal::GetCapturedStdout();
  return o;
}

TEST_F(LaunchTest, PromptAcceptsCleanedAnswer) {
  const std::string uo = gameFolder("Ultima Online Classic");
  struct Case {
    std::string typed;
  };
  const Case cases[] = {
      {uo + "\n"},
      {"  \"" + uo + "\"  \r\n"},
      {"'" + uo + "'\n"},
      {"\t\"'\"" + uo + "'\"'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::error_code ec;
    stdfs::remove_all(settingsFolder(), ec);
    Pty pty;
    // An end of input follows, so a rejected answer ends the questions instead of waiting.
    pty.Type(c.typed + kEndOfInput);
    PromptOutcome o = resolveWithStdin(pty.slave(), false);
    ASSERT_TRUE(o.got.ok()) << o.got.error().message();
    EXPECT_EQ(*o.got, uo);
    EXPECT_EQ(o.out, kPrompt) << "one prompt, and no announcement of a typed folder";
    EXPECT_EQ(readOrEmpty(settingsFile()), settingsJSON("\"" + uo + "\""));
  }
}

TEST_F(LaunchTest, PromptGivesUpAfterThreeWrongAnswers) {
  const std::string uo = gameFolder("uo");
  Pty pty;
  // The fourth line is valid but never asked for.
  pty.Type("nope\n'" + work_.path() + "/missing'\n\n" + uo + "\n");
  PromptOutcome o = resolveWithStdin(pty.slave(), false);
  ASSERT_FALSE(o.got.ok());
  EXPECT_EQ(o.got.error().message(), notFoundText());
  EXPECT_EQ(o.out, std::string(kPrompt) + kWrong + kPrompt + kWrong + kPrompt + kWrong);
  EXPECT_EQ(readOrEmpty(settingsFile()), "");
}

TEST_F(LaunchTest, PromptThirdAnswerAccepted) {
  const std::string uo = gameFolder("uo");
  Pty pty;
  pty.Type("a\nb\n" + uo + "\n" + kEndOfInput);
  PromptOutcome o = resolveWithStdin(pty.slave(), false);
  ASSERT_TRUE(o.got.ok());
  EXPECT_EQ(*o.got, uo);
  EXPECT_EQ(o.out, std::string(kPrompt) + kWrong + kPrompt + kWrong + kPrompt);
}

TEST_F(LaunchTest, PromptLastLineWithoutLineEnd) {
  const std::string uo = gameFolder("uo");
  Pty pty;
  // Two end-of-file characters: the first hands over the pending text, the second reads as the
  // end of input.
  pty.Type(uo + kEndOfInput + kEndOfInput);
  PromptOutcome o = resolveWithStdin(pty.slave(), false);
  ASSERT_TRUE(o.got.ok()) << o.got.error().message();
  EXPECT_EQ(*o.got, uo);
}

TEST_F(LaunchTest, PromptInputCarriesOverBetweenQuestions) {
  // In raw mode the first read returns every typed line at once; the second question must
  // take its answer from what the first read left over.
  const std::string uo = gameFolder("uo");
  Pty pty;
  pty.MakeRaw();
  const std::string typed = "wrong\n" + uo + "\n";
  pty.Type(typed);
  pty.WaitReadable(static_cast<int>(typed.size()));

  // Should the answer be lost, the next question would wait for input forever: after a while,
  // keep typing empty lines so the test ends (and fails) instead.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
    while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
      pty.Type("\n");
    }
  });
  PromptOutcome o = resolveWithStdin(pty.slave(), false);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();

  ASSERT_TRUE(o.got.ok()) << o.got.error().message();
  EXPECT_EQ(*o.got, uo);
  EXPECT_EQ(o.out, std::string(kPrompt) + kWrong + kPrompt);
}

TEST_F(LaunchTest, PromptNullDeviceAsksOnce) {
  Fd null(open("/dev/null", O_RDONLY));
  PromptOutcome o = resolveWithStdin(null.get(), false);
  ASSERT_FALSE(o.got.ok());
  EXPECT_EQ(o.got.error().message(), notFoundText());
  EXPECT_EQ(o.out, kPrompt);
}

TEST_F(LaunchTest, NoPromptWithoutTerminalOrWithNeverAsk) {
  const std::string uo = gameFolder("uo");
  const std::string answer = uo + "\n";
  {
    SCOPED_TRACE("pipe");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Fd r(p[0]);
    ASSERT_EQ(write(p[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    close(p[1]);
    PromptOutcome o = resolveWithStdin(r.get(), false);
    EXPECT_FALSE(o.got.ok());
    EXPECT_EQ(o.out, "");
  }
  {
    SCOPED_TRACE("regular file");
    Fd f(open(work_.Write("answers.txt", answer).c_str(), O_RDONLY));
    PromptOutcome o = resolveWithStdin(f.get(), false);
    EXPECT_FALSE(o.got.ok());
    EXPECT_EQ(o.out, "");
  }
  {
    SCOPED_TRACE("terminal with never-ask");
    Pty pty;
    pty.Type(answer);
    PromptOutcome o = resolveWithStdin(pty.slave(), true);
    ASSERT_FALSE(o.got.ok());
    EXPECT_EQ(o.got.error().message(), notFoundText());
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(readOrEmpty(settingsFile()), "");
}

TEST_F(LaunchTest, ClientCommand) {
  const std::string platform(buildinfo::HostPlatform());
  ztest::TempDir root;
  root.Write("client/cuo", "#!/bin/sh\n");
  root.Write("bin/game", "");
  stdfs::create_directories(root.Path("bin/folder-game"));

  manifest::Manifest for_us;
  for_us.Client.Exe = {{platform, "bin/game"}, {"other-os", "bin/other"}};
  for_us.Client.Args = {"-b", "2 words", "-a"};
  manifest::Manifest for_others;
  for_others.Client.Exe = {{"other-os", "bin/other"}};
  for_others.Client.Args = {"-x"};
  manifest::Manifest empty_entry;
  empty_entry.Client.Exe = {{platform, ""}};
  manifest::Manifest folder_entry;
  folder_entry.Client.Exe = {{platform, "bin/folder-game"}};
  manifest::Manifest no_client;

  struct Case {
    const char* name;
    std::string root;
    const manifest::Manifest* m;
    std::string program;
    std::vector<std::string> args;
  };
  const std::string uo = "/Games/UO dir";
  const Case cases[] = {
      {"no manifest", root.path(), nullptr, root.Path("client/cuo"), {"-uopath", uo}},
      {"manifest program and arguments",
       root.path(),
       &for_us,
       root.Path("bin/game"),
       {"-uopath", uo, "-b", "2 words", "-a"}},
      {"no entry for this platform",
       root.path(),
       &for_others,
       root.Path("client/cuo"),
       {"-uopath", uo, "-x"}},
      {"empty entry", root.path(), &empty_entry, root.Path("client/cuo"), {"-uopath", uo}},
      {"manifest without client",
       root.path(),
       &no_client,
       root.Path("client/cuo"),
       {"-uopath", uo}},
      {"only existence is tested",
       root.path(),
       &folder_entry,
       root.Path("bin/folder-game"),
       {"-uopath", uo}},
      {"root cleaned", root.path() + "//./", nullptr, root.Path("client/cuo"), {"-uopath", uo}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = clientCommand(c.root, c.m, uo);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->program, c.program);
    EXPECT_EQ(got->args, c.args);
  }
}

TEST_F(LaunchTest, ClientCommandMissingProgram) {
  const std::string platform(buildinfo::HostPlatform());
  ztest::TempDir root;
  root.Write("client/cuo", "");  // the default exists, but the manifest names another program
  stdfs::create_symlink(root.Path("nowhere"), root.Path("client/broken"));
  manifest::Manifest elsewhere;
  elsewhere.Client.Exe = {{platform, "bin/game"}};
  manifest::Manifest broken;
  broken.Client.Exe = {{platform, "client/broken"}};
  ztest::TempDir empty_root;

  // Without a manifest the update could not be made; with one, the shard does not publish the
  // program. Neither tells the player to get online.
  const std::string no_update =
      "; sunucudan guncelleme alinamadigi icin kurulum tamamlanamadi, daha sonra tekrar deneyin "
      "ya da sunucu yetkililerine bildirin";
  const std::string not_published =
      "; sunucu bu platform icin istemciyi yayinlamiyor, sunucu yetkililerine bildirin";
  struct Case {
    std::string root;
    const manifest::Manifest* m;
    std::string path;
    const std::string& why;
  };
  const Case cases[] = {
      {empty_root.path(), nullptr, empty_root.Path("client/cuo"), no_update},
      {empty_root.path() + "/", nullptr, empty_root.Path("client/cuo"), no_update},
      {root.path(), &elsewhere, root.Path("bin/game"), not_published},
      {root.path(), &broken, root.Path("client/broken"), not_published},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = clientCommand(c.root, c.m, "/uo");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "istemci bulunamadi (" + c.path + ")" + c.why);
  }
}

// A stand-in for the game client that records what it was given into files of rec, writes a
// line to standard output and ends as FAKE_CLIENT_EXIT or FAKE_CLIENT_SIGNAL say.
std::string fakeClient(const std::string& rec) {
  return "#!/bin/sh\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
         rec +
         "/args'\n"
         "pwd -P > '" +
         rec +
         "/pwd'\n"
         "cat > '" +
         rec +
         "/stdin'\n"
         "env > '" +
         rec +
         "/env'\n"
         "echo 'client output'\n"
         "if [ -n \"$FAKE_CLIENT_SIGNAL\" ]; then kill -\"$FAKE_CLIENT_SIGNAL\" $$; fi\n"
         "exit \"${FAKE_CLIENT_EXIT:-0}\"\n";
}

void installClient(const ztest::TempDir& root, const std::string& rel, const std::string& rec) {
  root.Write(rel, fakeClient(rec));
  stdfs::permissions(root.Path(rel), stdfs::perms::owner_all);
}

TEST_F(LaunchTest, LaunchStageStartsClient) {
  const std::string uo = gameFolder("UO data");
  ztest::TempDir root, rec;
  installClient(root, "bin/game", rec.path());
  manifest::Manifest m;
  m.Client.Exe = {{std::string(buildinfo::HostPlatform()), "bin/game"}};
  m.Client.Args = {"-m1", "m 2"};
  EnvGuard mark("FAKE_CLIENT_MARK", "a b=c");

  // Standard input of the launcher holds text the client must not see.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Fd r(p[0]);
  ASSERT_EQ(write(p[1], "typed\n", 6), 6);
  close(p[1]);
  StdinGuard in(r.get());

  LaunchOptions options;
  options.uo_dir = uo;
  options.yes = true;
  options.wait = true;
  options.root = root.path();
  options.manifest = &m;
  options.passthrough = {"-p1", "", "p 3"};
  ::testing::internal::CaptureStdout();
  base::Error err = launchStage(options);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(out, "[zelka] UO veri klasoru: " + uo + "\n[zelka] istemci baslatiliyor: " +
                     root.Path("bin/game") + "\nclient output\n");
  EXPECT_EQ(ztest::Lines(readOrEmpty(rec.Path("args"))),
            (std::vector<std::string>{"-uopath", uo, "-m1", "m 2", "-p1", "", "p 3"}));
  EXPECT_EQ(readOrEmpty(rec.Path("pwd")), root.Path("bin") + "\n");
  EXPECT_EQ(readOrEmpty(rec.Path("stdin")), "");
  auto env = ztest::Lines(readOrEmpty(rec.Path("env")));
  EXPECT_NE(std::find(env.begin(), env.end(), "FAKE_CLIENT_MARK=a b=c"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + home_.path()), env.end());
}

TEST_F(LaunchTest, LaunchStageWaitOutcome) {
  const std::string uo = gameFolder("uo");
  ztest::TempDir root, rec;
  installClient(root, "client/cuo", rec.path());
  struct Case {
    std::optional<std::string> exit_code;
    std::optional<std::string> signal;
    std::string want;  // error text; empty for success
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"3", std::nullopt, "istemci cikis durumu 3 ile bitti"},
      {"255", std::nullopt, "istemci cikis durumu 255 ile bitti"},
      {std::nullopt, "9", "istemci 9 sinyali ile bitti"},
      {std::nullopt, "15", "istemci 15 sinyali ile bitti"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EnvGuard code("FAKE_CLIENT_EXIT", c.exit_code);
    EnvGuard sig("FAKE_CLIENT_SIGNAL", c.signal);
    LaunchOptions options;
    options.uo_dir = uo;
    options.yes = true;
    options.wait = true;
    options.root = root.path();
    ::testing::internal::CaptureStdout();
    base::Error err = launchStage(options);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST_F(LaunchTest, LaunchStageErrors) {
  ztest::TempDir root;
  LaunchOptions options;
  options.yes = true;
  options.root = root.path();
  {
    SCOPED_TRACE("no data folder");
    ::testing::internal::CaptureStdout();
    base::Error err = launchStage(options);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err.message(), notFoundText());
  }
  options.uo_dir = gameFolder("uo");
  {
    SCOPED_TRACE("no client");
    ::testing::internal::CaptureStdout();
    base::Error err = launchStage(options);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[zelka] UO veri klasoru: " + options.uo_dir + "\n");
    EXPECT_EQ(err.message(), "istemci bulunamadi (" + root.Path("client/cuo") +
                                 "); sunucudan guncelleme alinamadigi icin kurulum tamamlanamadi, "
                                 "daha sonra tekrar deneyin ya da sunucu yetkililerine bildirin");
    EXPECT_EQ(loadConfig(), options.uo_dir) << "the folder is saved before the client fails";
  }
  {
    SCOPED_TRACE("client not executable");
    root.Write("client/cuo", "#!/bin/sh\n");
    stdfs::permissions(root.Path("client/cuo"),
                       stdfs::perms::owner_read | stdfs::perms::owner_write);
    ::testing::internal::CaptureStdout();
    base::Error err = launchStage(options);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find(root.Path("client/cuo")), std::string::npos) << err.message();
    EXPECT_NE(out.find("[zelka] istemci baslatiliyor: " + root.Path("client/cuo") + "\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace launcher
