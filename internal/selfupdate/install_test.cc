// The trial run of a staged build, and the swap that puts it in place with the previous one
// beside it.

#include "internal/selfupdate/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/selfupdate/test_helpers.h"
#include "internal/testing/testing.h"

namespace selfupdate {
namespace {

namespace stdfs = std::filesystem;

using testhelp::namesIn;

class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = tmp_.Write("zelka-launcher", "current build");
    staged_ = exe_ + ".new";
  }
  // Puts a downloaded build in place as Stage leaves it: permission bits 0755.
  void Download(const std::string& content) {
    tmp_.Write("zelka-launcher.new", content);
    ASSERT_EQ(::chmod(staged_.c_str(), 0755), 0);
  }

  ztest::TempDir tmp_;
  std::string exe_, staged_;
};

TEST_F(TrialTest, BuildThatDoesNotAnswerWithTheVersionIsRemoved) {
  const std::string prefix = "trial run of the new launcher: ";
  struct Case {
    const char* name;
    std::string build;
    std::string want;
    std::chrono::milliseconds limit = std::chrono::seconds(20);
  } cases[] = {
      {"exits 1", "#!/bin/sh\necho 'dyld: Library not loaded' >&2\nexit 1\n",
       "exit status 1, error output \"dyld: Library not loaded\\n\""},
      {"exits 2 with both streams", "#!/bin/sh\necho usage\necho 'bad flag' >&2\nexit 2\n",
       "exit status 2, output \"usage\\n\", error output \"bad flag\\n\""},
      {"prints another version", "#!/bin/sh\necho 0.1.4\n",
       "printed \"0.1.4\\n\", want \"0.1.3\\n\""},
      {"no line end", "#!/bin/sh\nprintf 0.1.3\n", "printed \"0.1.3\", want \"0.1.3\\n\""},
      {"more than the version", "#!/bin/sh\necho 0.1.3\necho ready\n",
       "printed \"0.1.3\\nready\\n\", want \"0.1.3\\n\""},
      {"prints nothing", "#!/bin/sh\nexit 0\n", "printed \"\", want \"0.1.3\\n\""},
      {"crashes", "#!/bin/sh\necho partial\nkill -SEGV $$\n",
       "killed by signal 11, output \"partial\\n\""},
      {"hangs", "#!/bin/sh\necho 0.1.3\nexec sleep 60\n",
       "still running after 1500ms, output \"0.1.3\\n\"", std::chrono::milliseconds(1500)},
      {"long output is cut", "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' a\nexit 3\n",
       "exit status 3, output \"" + std::string(200, 'a') + "\"..."},
      {"not an executable", "this is not a program\n",
       "fork/exec " + staged_ + ": Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download(c.build);
    base::Error err = trial(staged_, "0.1.3", c.limit);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), prefix + c.want);
    EXPECT_EQ(namesIn(tmp_.path()), std::vector<std::string>{"zelka-launcher"})
        << "the build is removed";
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "current build");
  }
}

TEST_F(TrialTest, RunsTheBuildAsTheNextStartWouldSeeIt) {
  // The hand-over variable of a restarted launcher and standard input with something to read:
  // the build sees neither.
  ztest::EnvGuard updated_from("ZELKA_LAUNCHER_UPDATED_FROM", "0.1.1");
  ztest::EnvGuard kept("ZELKA_TRIAL_KEPT", "yes");
  ztest::PipedStdin stdin_pipe("typed\n");
  const std::string seen = tmp_.Path("seen");
  const std::string record =
      "printf '%s|' \"$#\" \"$1\" \"${ZELKA_LAUNCHER_UPDATED_FROM-unset}\" \"$ZELKA_TRIAL_KEPT\" "
      "\"$(cat)\" > '" +
      seen + "'\n";
  Download("#!/bin/sh\n" + record + "echo 'a warning' >&2\necho 0.1.3\n");
  base::Error err = Trial(staged_, "0.1.3");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ztest::ReadFileOrDie(seen), "1|-version|unset|yes||");
  EXPECT_TRUE(ztest::ReadFileOrDie(staged_).starts_with("#!/bin/sh\n")) << "the build stays";
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "current build");
}

TEST_F(TrialTest, EndsWithTheBuildNotWithWhatItLeftRunning) {
  // A process the build leaves behind keeps its output open for longer than the limit.
  Download("#!/bin/sh\nsleep 5 &\necho 0.1.3\n");
  base::Error err = trial(staged_, "0.1.3", std::chrono::seconds(3));
  EXPECT_TRUE(err.ok()) << err.message();
}

// Whether the file system of folder can exchange two names in one step.
bool canExchange(const ztest::TempDir& folder) {
  std::string a = folder.Write("probe-a", "a"), b = folder.Write("probe-b", "b");
  base::Error err = platform::fs::Exchange(a, b);
  stdfs::remove(a);
  stdfs::remove(b);
  return !err.Is(platform::fs::ErrExchangeUnsupported);
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = tmp_.Write("zelka-launcher", "previous");
    new_ = tmp_.Write("zelka-launcher.new", "next");
    exchange_ = canExchange(tmp_);
  }
  // Both ways of putting the new build in place: the exchange, and the two renames of a file
  // system without it. In exchange mode the names of an operation that failed are those of the
  // exchange's steps when the file system can exchange.
  struct Mode {
    const char* name;
    bool exchange;
  };
  static constexpr Mode kModes[] = {{"exchange", true}, {"two renames", false}};

  ztest::TempDir tmp_;
  std::string exe_, new_;
  bool exchange_ = false;
};

TEST_F(SwapTest, NewBuildInPlaceAndThePreviousAsOld) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    tmp_.Write("zelka-launcher", "previous");
    tmp_.Write("zelka-launcher.new", "next");
    tmp_.Write("zelka-launcher.old", "from an earlier update");
    ASSERT_EQ(::chmod(new_.c_str(), 0755), 0);
    base::Error err = swap(exe_, new_, mode.exchange);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "next");
    EXPECT_EQ(ztest::ReadFileOrDie(exe_ + ".old"), "previous");
    EXPECT_FALSE(stdfs::exists(new_));
    struct stat st {};
    ASSERT_EQ(stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    CleanupOld(exe_);
    EXPECT_FALSE(stdfs::exists(exe_ + ".old"));
    CleanupOld(exe_);  // nothing left to remove: no effect
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "next");
  }
}

TEST_F(SwapTest, OldThatCannotBeRemovedLeavesEverythingAsItWas) {
  tmp_.Write("zelka-launcher.old/content", "c");
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    base::Error err = swap(exe_, new_, mode.exchange);
    ASSERT_FALSE(err.ok());
    // With the exchange, the step that fails is the move of the previous build from the new
    // name to the old one, and the exchange is undone.
    const std::string moved = mode.exchange && exchange_ ? new_ : exe_;
    const std::string prefix =
        "move current launcher aside: rename " + moved + " " + exe_ + ".old: ";
    EXPECT_EQ(err.message().rfind(prefix, 0), 0u) << err.message();
    EXPECT_GT(err.message().size(), prefix.size());
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "previous");
    EXPECT_EQ(ztest::ReadFileOrDie(new_), "next");
    EXPECT_EQ(ztest::ReadFileOrDie(exe_ + ".old/content"), "c");
  }

  // CleanupOld ignores the failure as well.
  CleanupOld(exe_);
  EXPECT_TRUE(stdfs::is_directory(exe_ + ".old"));
}

TEST_F(SwapTest, FailedInstallLeavesThePreviousBuildInPlace) {
  std::string missing = tmp_.Path("nowhere/zelka-launcher.new");
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    base::Error err = swap(exe_, missing, mode.exchange);
    ASSERT_FALSE(err.ok());
    // The exchange fails before anything changes; the two renames move the previous build
    // aside and back.
    const char* op = mode.exchange && exchange_ ? "exchange " : "rename ";
    EXPECT_EQ(err.message(), "install new launcher: " + std::string(op) + missing + " " + exe_ +
                                 ": No such file or directory");
    EXPECT_TRUE(err.Is(platform::fs::ErrNotExist)) << "the cause stays identifiable";
    EXPECT_EQ(ztest::ReadFileOrDie(exe_), "previous");
    EXPECT_FALSE(stdfs::exists(exe_ + ".old"));
    EXPECT_EQ(ztest::ReadFileOrDie(new_), "next");
  }
}

// Whenever the process stops, a launcher lies at the executable's path: someone looking for it
// all through many exchanges never misses it.
TEST_F(SwapTest, ExecutablePathIsNeverEmpty) {
  if (!exchange_) GTEST_SKIP() << "the file system here cannot exchange names";
  std::atomic<bool> done{false};
  std::atomic<int> looks{0}, misses{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat st {};
      if (::stat(exe_.c_str(), &st) != 0) ++misses;
      ++looks;
    }
  });
  while (looks == 0) std::this_thread::yield();  // the watcher is looking
  constexpr int kSwaps = 2000;
  for (int i = 0; i < kSwaps; ++i) {
    tmp_.Write("zelka-launcher.new", "build " + std::to_string(i));
    base::Error err = Swap(exe_, new_);
    if (!err.ok()) {
      ADD_FAILURE() << err.message();
      break;
    }
  }
  done = true;
  watcher.join();
  EXPECT_EQ(misses.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_EQ(ztest::ReadFileOrDie(exe_), "build " + std::to_string(kSwaps - 1));
  EXPECT_EQ(ztest::ReadFileOrDie(exe_ + ".old"), "build " + std::to_string(kSwaps - 2));
}

}  // namespace
}  // namespace selfupdate
