#include "internal/platform/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
  tmp.Write("file", "x");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {tmp.Path("missing/.zelka-lock"),
       "open " + tmp.Path("missing/.zelka-lock") + ": No such file or directory"},
      {tmp.Path("file/.zelka-lock"), "open " + tmp.Path("file/.zelka-lock") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    auto got = FileLock::TryLock(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_FALSE(got.error().Is(ErrLockInTheWay)) << c.path;
    auto waited = FileLock::Lock(base::Context::Background(), c.path);
    ASSERT_FALSE(waited.ok()) << c.path;
    EXPECT_EQ(waited.error().message(), c.want) << "an error other than a holder is not waited on";
  }
}

// Runs fn in a forked copy of this process as a user without privileges (nobody, when the test
// runs as root, for whom permission bits do not count) and returns the text fn gave.
std::string unprivileged(const std::function<std::string()>& fn) {
  Pipe out;
  pid_t pid = forkRun([&] {
    out.CloseRead();
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const std::string text = fn();
    (void)::write(out.fds[1], text.data(), text.size());
  });
  out.CloseWrite();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out.fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

// A file lock's outcome as text: "locked", "held elsewhere", or the error (with " [in the way]"
// when it wraps ErrLockInTheWay).
std::string tryLockText(const std::string& path) {
  auto got = FileLock::TryLock(path);
  if (!got.ok()) {
    return got.error().message() + (got.error().Is(ErrLockInTheWay) ? " [in the way]" : "");
  }
  return got->has_value() ? "locked" : "held elsewhere";
}

// Whether another open file holds a flock on path, asked without FileLock (which would remove
// the file when it lets go).
bool lockedElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Whatever stands at the lock's place is either locked safely or refused as in the way; it is
// never followed, so nothing outside the folder is created, opened or locked, and a pipe there
// does not hold the launcher up. Run as a user without privileges, so that the files of
// another owner are that.
TEST(FileLock, WhateverStandsAtThePath) {
  ztest::TempDir outside;
  const std::string target = outside.Write("target", "not ours");
  const std::string missing_target = outside.Path("made-through-a-link");
  ztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  const std::string lock = tmp.Path(".zelka-lock");
  const std::string dir = tmp.Path("folder");

  struct Case {
    std::string name;
    std::function<void()> place;  // puts the thing at lock
    std::string want;
  } cases[] = {
      {"nothing", [] {}, "locked"},
      {"a file a killed launcher left", [&] { tmp.Write(".zelka-lock", ""); }, "locked"},
      {"a file of another owner, read-only",
       [&] {
         tmp.Write(".zelka-lock", "");
         ::chmod(lock.c_str(), 0444);
       },
       "locked"},
      {"a file nobody may read",
       [&] {
         tmp.Write(".zelka-lock", "");
         ::chmod(lock.c_str(), 0);
       },
       "open " + lock + ": Permission denied [in the way]"},
      {"a folder", [&] { stdfs::create_directory(lock); },
       "lock " + lock + ": a folder is in the way [in the way]"},
      {"a link to a file outside", [&] { stdfs::create_symlink(target, lock); },
       "lock " + lock + ": a symbolic link is in the way [in the way]"},
      {"a dangling link", [&] { stdfs::create_symlink(missing_target, lock); },
       "lock " + lock + ": a symbolic link is in the way [in the way]"},
      {"a link to a folder", [&] { stdfs::create_directory_symlink(outside.path(), lock); },
       "lock " + lock + ": a symbolic link is in the way [in the way]"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); },
       "lock " + lock + ": a special file is in the way [in the way]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(lock, ec);
    c.place();
    EXPECT_EQ(unprivileged([&] { return tryLockText(lock); }), c.want);
    EXPECT_EQ(ztest::ReadFileOrDie(target), "not ours");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(missing_target))) << "made through the link";
    EXPECT_FALSE(lockedElsewhere(target)) << "the lock was taken through the link";
  }
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(outside.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"target"}) << "something was made outside";
}

// A lock on the folder itself: held by one process at a time, waited for, given up with the
// context, let go when the holder ends, and possible in a folder the process may not write.
TEST(FolderLock, OneHolderAtATime) {
  ztest::TempDir tmp;
  auto first = FolderLock::TryLock(tmp.path());
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());

  // A second open folder of the same process is another holder for flock.
  auto second = FolderLock::TryLock(tmp.path());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second->has_value()) << "a second holder got the folder";
  auto waited = FolderLock::Lock(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150)),
      tmp.path());
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(waited.error().message(), "lock " + tmp.path() + ": context deadline exceeded");
  // The file lock in the folder is a lock of its own.
  EXPECT_EQ(tryLockText(tmp.Path(".zelka-lock")), "locked");

  (*first)->Unlock();
  auto again = FolderLock::TryLock(tmp.path());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->has_value()) << "released, and still held";
  (*again)->Unlock();

  // A holder that ends without letting go leaves no lock.
  Pipe ready;
  pid_t holder = forkRun([&] {
    auto lock = FolderLock::TryLock(tmp.path());
    const char c = lock.ok() && lock->has_value() ? 'L' : 'E';
    (void)::write(ready.fds[1], &c, 1);
    ::pause();
  });
  ready.CloseWrite();
  ASSERT_EQ(readByte(ready.fds[0], std::chrono::seconds(10)), 'L');
  auto taken = FolderLock::TryLock(tmp.path());
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(taken->has_value()) << "the other process does not hold it";
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  auto freed = FolderLock::Lock(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)),
      tmp.path());
  EXPECT_TRUE(freed.ok()) << "a killed holder left its lock behind";
  if (freed.ok()) freed->Unlock();

  // A folder nobody may write (open to others) is locked all the same, and nothing is made.
  const std::string read_only = tmp.Path("read-only");
  stdfs::create_directory(read_only);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0555), 0);
  EXPECT_EQ(unprivileged([&] {
              auto got = FolderLock::TryLock(read_only);
              return got.ok() ? (got->has_value() ? "locked" : "held elsewhere")
                              : got.error().message();
            }),
            "locked");
  EXPECT_TRUE(stdfs::is_empty(read_only));
}

TEST(FolderLock, PathThatIsNoFolder) {
  ztest::TempDir tmp;
  const std::string file = tmp.Write("file", "x");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {tmp.Path("missing"), "open " + tmp.Path("missing") + ": No such file or directory"},
      {file, "open " + file + ": Not a directory"},
  };
  for (const Case& c : cases) {
    auto got = FolderLock::TryLock(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace platform::fs
