// The restart into the new build, the note it answers over, and what a restarted launcher
// cleans up or puts back.

#include "internal/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/selfupdate/selfupdate_internal.h"
#include "internal/selfupdate/test_helpers.h"
#include "internal/testing/testing.h"

extern char** environ;

namespace selfupdate {
namespace {

namespace stdfs = std::filesystem;

using testhelp::namesIn;

// When this test binary is started with SELFUPDATE_TEST_DUMP_ENV naming a file, it writes its
// raw environment there, one entry a line, and exits with status 7 before any test runs. The
// restart test uses it as the "new launcher" to see exactly what a child receives.
[[maybe_unused]] const bool kDumpedEnvironment = [] {
  const char* out = std::getenv("SELFUPDATE_TEST_DUMP_ENV");
  if (out == nullptr || *out == '\0') return false;
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  for (char** e = environ; *e != nullptr; ++e) f << *e << '\n';
  f.close();
  _exit(f ? 7 : 8);
}();

// Runs fn in a forked copy of this process and returns that copy's wait status.
int inChild(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(100);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Sets a signal's action to the default for one scope, so that a child started meanwhile does
// not inherit an ignored signal (as a test run in the background without job control would).
class DefaultAction {
 public:
  explicit DefaultAction(int sig) : sig_(sig), old_(std::signal(sig, SIG_DFL)) {}
  ~DefaultAction() { std::signal(sig_, old_); }
  DefaultAction(const DefaultAction&) = delete;
  DefaultAction& operator=(const DefaultAction&) = delete;

 private:
  int sig_;
  void (*old_)(int);
};

// Restart hands back how the new build ended, and Classify tells a crash of the program from an
// exit and from a stop asked for from outside.
TEST(Restart, ReportsHowTheChildEnded) {
  ztest::TempDir tmp;
  // The "new launcher" is a shell under the launcher's name: with -c and no further
  // arguments, $0 is the program name it was given.
  std::string exe = tmp.Path("zelka-launcher");
  stdfs::create_symlink("/bin/sh", exe);
  std::string out = tmp.Path("argv0");
  DefaultAction interrupt(SIGINT), hangup(SIGHUP), pipe(SIGPIPE);
  struct Case {
    std::string how;  // the end of the script
    bool exited;
    int code_or_signal;
    Ending want;
  } cases[] = {
      {"exit 0", true, 0, Ending::kExited},
      {"exit 3", true, 3, Ending::kExited},
      {"exit 255", true, 255, Ending::kExited},
      {"kill -s SEGV $$", false, SIGSEGV, Ending::kCrashed},
      {"kill -s BUS $$", false, SIGBUS, Ending::kCrashed},
      {"kill -s ILL $$", false, SIGILL, Ending::kCrashed},
      {"kill -s ABRT $$", false, SIGABRT, Ending::kCrashed},
      {"kill -s FPE $$", false, SIGFPE, Ending::kCrashed},
      {"kill -s TRAP $$", false, SIGTRAP, Ending::kCrashed},
      {"kill -s SYS $$", false, SIGSYS, Ending::kCrashed},
      {"kill -s INT $$", false, SIGINT, Ending::kStopped},
      {"kill -s TERM $$", false, SIGTERM, Ending::kStopped},
      {"kill -s HUP $$", false, SIGHUP, Ending::kStopped},
      {"kill -s KILL $$", false, SIGKILL, Ending::kStopped},
      {"kill -s PIPE $$", false, SIGPIPE, Ending::kStopped},
      {"kill -s USR1 $$", false, SIGUSR1, Ending::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    stdfs::remove(out);
    // No core file of the shells that end by a fault.
    auto ended =
        Restart(exe, {"-c", "ulimit -c 0; printf %s \"$0\" > '" + out + "'; " + c.how}, "0.1.2");
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    EXPECT_EQ(ended->status.exited, c.exited);
    EXPECT_EQ(c.exited ? ended->status.code : ended->status.signal, c.code_or_signal);
    EXPECT_EQ(Classify(ended->status), c.want);
    EXPECT_FALSE(ended->client_started);
    EXPECT_EQ(ztest::ReadFileOrDie(out), exe) << "the program name is E";
  }
}

// The new build tells over its note whether it started the game client, whether it then exits
// or crashes. Each restart has a note of its own: what an earlier build wrote never counts for
// a later one.
TEST(Restart, HearsWhetherTheClientWasStarted) {
  ztest::TempDir tmp;
  std::string exe = tmp.Path("zelka-launcher");
  stdfs::create_symlink("/bin/sh", exe);
  DefaultAction segv(SIGSEGV);
  struct Case {
    std::string script;
    bool started;
  } cases[] = {
      {"printf c >&$ZELKA_LAUNCHER_REPORT_FD; kill -s SEGV $$", true},  {"kill -s SEGV $$", false},
      {"printf c >&$ZELKA_LAUNCHER_REPORT_FD; exit 0", true},           {"exit 0", false},
      {"printf x >&$ZELKA_LAUNCHER_REPORT_FD; kill -s SEGV $$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto ended = Restart(exe, {"-c", "ulimit -c 0; " + c.script}, "0.1.2");
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    EXPECT_EQ(ended->client_started, c.started);
  }
}

// What a restarted launcher finds at its start: only the note Restart hands over, in a
// launcher that was restarted, is ever written to; the variable is gone from the environment
// either way, so the game client never sees it.
TEST(Report, SpeaksOnlyOverTheRestartsNote) {
  ztest::TempDir tmp;
  const std::string file = tmp.Path("file");
  struct Case {
    const char* name;
    std::optional<std::string> updated_from;
    std::string named;
    bool pipe_at_3;  // else a file
    bool heard;
  } cases[] = {
      {"restarted", "0.1.2", "3", true, true},
      {"not restarted", std::nullopt, "3", true, false},
      {"another descriptor named", "0.1.2", "4", true, false},
      {"no pipe at the descriptor", "0.1.2", "3", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int status = inChild([&] {
      int at3 = c.pipe_at_3 ? fds[1] : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (at3 < 0 || ::dup2(at3, 3) != 3) _exit(2);
      if (c.updated_from) {
        ::setenv("ZELKA_LAUNCHER_UPDATED_FROM", c.updated_from->c_str(), 1);
      } else {
        ::unsetenv("ZELKA_LAUNCHER_UPDATED_FROM");
      }
      ::setenv("ZELKA_LAUNCHER_REPORT_FD", c.named.c_str(), 1);
      Report report = Report::Take();
      if (std::getenv("ZELKA_LAUNCHER_REPORT_FD") != nullptr) _exit(3);
      report.ClientStarted();
      _exit(0);
    });
    ::close(fds[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char buf[8];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_EQ(n == 1 && buf[0] == 'c', c.heard) << n;
    if (!c.pipe_at_3) {
      EXPECT_EQ(ztest::ReadFileOrDie(file), "") << "written to what is no note";
    }
  }
}

// The previous build stays beside a restarted launcher, for the launcher that restarted it to
// put back should the new one crash; any other run removes it.
TEST(CleanupOld, KeepsThePreviousBuildOnlyForARestartedLauncher) {
  ztest::TempDir tmp;
  const std::string exe = tmp.Write("zelka-launcher", "next");
  struct Case {
    std::optional<std::string> updated_from;
    bool kept;
  } cases[] = {{std::nullopt, false}, {"", false}, {"0.1.2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updated_from.value_or("(unset)"));
    ztest::EnvGuard env("ZELKA_LAUNCHER_UPDATED_FROM", c.updated_from);
    tmp.Write("zelka-launcher.old", "previous");
    CleanupOld(exe);
    EXPECT_EQ(stdfs::exists(exe + ".old"), c.kept);
    EXPECT_EQ(ztest::ReadFileOrDie(exe), "next");
  }
}

TEST(Restore, PutsThePreviousBuildBack) {
  ztest::TempDir tmp;
  const std::string exe = tmp.Write("zelka-launcher", "crashing build");
  tmp.Write("zelka-launcher.old", "previous");
  ASSERT_TRUE(Restore(exe).ok());
  EXPECT_EQ(ztest::ReadFileOrDie(exe), "previous");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"zelka-launcher"});

  // Without a previous build the new one stays, and the error says why.
  base::Error err = Restore(exe);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "restore previous launcher: rename " + exe + ".old " + exe +
                               ": No such file or directory");
  EXPECT_EQ(ztest::ReadFileOrDie(exe), "previous");
}

TEST(Restart, ChildEnvironmentHoldsOneHandOverEntry) {
  auto self = Executable();
  ASSERT_TRUE(self.ok()) << self.error().message();
  ASSERT_EQ(self->rfind('/', 0), 0u) << *self;
  ztest::TempDir tmp;
  std::string dump = tmp.Path("env");
  std::string dump_entry = "SELFUPDATE_TEST_DUMP_ENV=" + dump;
  int status = inChild([&] {
    // An environment with an inherited empty hand-over entry, an inherited report entry and a
    // name given twice.
    std::vector<std::string> entries = {
        "ZELKA_LAUNCHER_UPDATED_FROM=", "KEEP=1",      dump_entry,    "ZELKA_LAUNCHER_REPORT_FD=7",
        "ZELKA_LAUNCHER_UPDATED_FROM=", "TWICE=first", "TWICE=second"};
    std::vector<char*> env;
    for (auto& e : entries) env.push_back(e.data());
    env.push_back(nullptr);
    environ = env.data();
    auto ended = Restart(*self, {}, "0.1.2");
    _exit(ended.ok() && ended->status.exited ? ended->status.code : 100);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 7) << "the child did not dump its environment";
  std::vector<std::string> got;
  std::ifstream in(dump);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  std::vector<std::string> want = {"KEEP=1", dump_entry, "TWICE=second",
                                   "ZELKA_LAUNCHER_UPDATED_FROM=0.1.2",
                                   "ZELKA_LAUNCHER_REPORT_FD=3"};
  EXPECT_EQ(got, want);
}

TEST(Restart, StartFailureIsReturned) {
  ztest::TempDir tmp;
  std::string exe = tmp.Path("zelka-launcher");
  auto ended = Restart(exe, {"-no-launch"}, "0.1.2");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "fork/exec " + exe + ": No such file or directory");
  EXPECT_TRUE(namesIn(tmp.path()).empty());
}

TEST(Restart, BuildThatCannotStartPutsThePreviousOneBack) {
  ztest::TempDir tmp;
  std::string exe = tmp.Write("zelka-launcher", "not a program\n");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  tmp.Write("zelka-launcher.old", "previous build");
  auto ended = Restart(exe, {"-no-launch"}, "0.1.2");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "fork/exec " + exe + ": Exec format error");
  EXPECT_EQ(ztest::ReadFileOrDie(exe), "previous build");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"zelka-launcher"});
}

TEST(Executable, IsAbsoluteAndResolved) {
  auto exe = Executable();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  std::error_code ec;
  EXPECT_EQ(*exe, stdfs::canonical(*exe, ec).string());
  EXPECT_EQ(stdfs::path(*exe).filename(), "selfupdate_test");
}

}  // namespace
}  // namespace selfupdate
