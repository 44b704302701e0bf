#include "internal/platform/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/testing/testing.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A pipe whose ends close with the object.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseRead() { ::close(std::exchange(fds[0], -1)); }
  void CloseWrite() { ::close(std::exchange(fds[1], -1)); }
};

// One byte from fd within limit; -1 when none came (the other end closed, or the time ran out).
int readByte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  unsigned char c;
  return ::read(fd, &c, 1) == 1 ? c : -1;
}

// Runs fn in a forked copy of this process, which ends with _exit(0) after it: a second holder
// of the lock, in a process of its own.
pid_t forkRun(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

bool heldElsewhere(const std::string& path) {
  auto got = FileLock::TryLock(path);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() && !got->has_value();
}

// The second process waits while the first holds the lock, gets it when the first releases it,
// and then holds it on the file at the path, although the first removed the one it had opened.
TEST(FileLock, SecondProcessWaitsForTheFirst) {
  ztest::TempDir tmp;
  const std::string path = tmp.Path(".zelka-lock");
  auto first = FileLock::TryLock(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());

  Pipe got, done;
  pid_t second = forkRun([&] {
    got.CloseRead();
    done.CloseWrite();
    auto lock = FileLock::Lock(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)), path);
    const char c = lock.ok() ? 'L' : 'E';
    (void)::write(got.fds[1], &c, 1);
    readByte(done.fds[0], std::chrono::seconds(20));  // holds it until told, then ends
  });
  got.CloseWrite();
  done.CloseRead();

  EXPECT_EQ(readByte(got.fds[0], 300ms), -1) << "the second process did not wait";
  // The release removes the file; the waiting process, which may already have made it anew,
  // must hold the file now at the path, not the one removed.
  (*first)->Unlock();
  EXPECT_EQ(readByte(got.fds[0], std::chrono::seconds(10)), 'L');
  EXPECT_TRUE(heldElsewhere(path)) << "the second process locked a file no longer at the path";

  done.CloseWrite();
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_FALSE(heldElsewhere(path)) << "the lock outlived its process";
}

TEST(FileLock, ReleaseRemovesTheFile) {
  ztest::TempDir tmp;
  const std::string path = tmp.Path(".zelka-lock");
  auto lock = FileLock::TryLock(path);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  ASSERT_TRUE(lock->has_value());
  EXPECT_TRUE(stdfs::exists(path));
  (*lock)->Unlock();
  EXPECT_FALSE(stdfs::exists(path)) << "released without removing the file";
  (*lock)->Unlock();  // a second release does nothing
}

TEST(FileLock, KilledHolderLeavesNoLock) {
  ztest::TempDir tmp;
  const std::string path = tmp.Path(".zelka-lock");
  Pipe ready;
  pid_t holder = forkRun([&] {
    auto lock = FileLock::TryLock(path);
    const char c = lock.ok() && lock->has_value() ? 'L' : 'E';
    (void)::write(ready.fds[1], &c, 1);
    ::pause();
  });
  ready.CloseWrite();
  ASSERT_EQ(readByte(ready.fds[0], std::chrono::seconds(10)), 'L');
  EXPECT_TRUE(heldElsewhere(path));

  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(stdfs::exists(path)) << "nobody removed the file of a killed holder";
  auto again = FileLock::TryLock(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->has_value()) << "a killed holder left its lock behind";
}

// A program started by the holder (the game client, a restarted launcher) never holds the lock:
// once the holder has ended, the lock is free while the program still runs. The program is
// started with a plain fork and exec, which keeps every descriptor not marked close-on-exec.
TEST(FileLock, ProgramsStartedByTheHolderDoNotHoldIt) {
  ztest::TempDir tmp;
  const std::string path = tmp.Path(".zelka-lock");
  Pipe report;
  pid_t holder = forkRun([&] {
    auto lock = FileLock::TryLock(path);
    if (!lock.ok() || !lock->has_value()) ::_exit(1);
    // The forked copy holds every descriptor until its exec: the end of a close-on-exec pipe
    // tells when the exec has happened.
    int execed[2];
    if (::pipe(execed) != 0 || ::fcntl(execed[1], F_SETFD, FD_CLOEXEC) != 0) ::_exit(1);
    pid_t program = ::fork();
    if (program == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(execed[1]);
    char c;
    while (::read(execed[0], &c, 1) > 0) {
    }
    (void)::write(report.fds[1], &program, sizeof program);
    ::_exit(0);  // ends without releasing: only the system lets go of the lock
  });
  report.CloseWrite();
  pid_t program = -1;
  ASSERT_EQ(::read(report.fds[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(::kill(program, 0), 0) << "the started program is still running";
  auto got = FileLock::TryLock(path);
  ::kill(program, SIGKILL);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->has_value()) << "the started program inherited the lock";
}

TEST(FileLock, WaitEndsWithTheContext) {
  ztest::TempDir tmp;
  const std::string path = tmp.Path(".zelka-lock");
  auto held = FileLock::TryLock(path);
  ASSERT_TRUE(held.ok() && held->has_value());
  // A second open file of the same process is another holder for flock.
  auto waited = FileLock::Lock(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150)),
      path);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(waited.error().message(), "lock " + path + ": context deadline exceeded");

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  auto gave_up = FileLock::Lock(cancelled, path);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_TRUE(gave_up.error().Is(base::ErrCanceled));
}

TEST(FileLock, PathThatCannotBeOpened) {
  ztest::TempDir tmp;
  stdfs::create_directories(tmp.Path("folder"));
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {tmp.Path("missing/.zelka-lock"),
       "open " + tmp.Path("missing/.zelka-lock") + ": No such file or directory"},
      {tmp.Path("folder"), "open " + tmp.Path("folder") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto got = FileLock::TryLock(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
    auto waited = FileLock::Lock(base::Context::Background(), c.path);
    ASSERT_FALSE(waited.ok()) << c.path;
    EXPECT_EQ(waited.error().message(), c.want) << "an error other than a holder is not waited on";
  }
}

}  // namespace
}  // namespace platform::fs
