// Finding the game data folder: the order of the sources, and the prompt on a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zelka-launcher/launch.h"
#include "cmd/zelka-launcher/launch_internal.h"
#include "cmd/zelka-launcher/launch_test_fixture.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/testing.h"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using testhelp::Fd;
using testhelp::LaunchTest;
using testhelp::notFoundText;
using testhelp::readOrEmpty;
using testhelp::settingsJSON;
using testhelp::StdinGuard;
using ztest::EnvGuard;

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

}  // namespace
}  // namespace launcher
