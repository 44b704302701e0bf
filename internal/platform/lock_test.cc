#include "internal/platform/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/fs.h"
#include "internal/testing/testing.h"

namespace {

using platform::fs::FileLock;

// Whether the lock at path is free now, as another descriptor sees it; the probe lets go again.
bool isFree(const std::string& path) {
  auto probe = FileLock::TryLock(path);
  EXPECT_TRUE(probe.ok()) << probe.error().message();
  return probe.ok() && probe->has_value();
}

TEST(FileLock, ExcludesAnotherDescriptorUntilReleased) {
  ztest::TempDir tmp;
  const std::string path = tmp.Path(".lock");
  {
    auto held = FileLock::Lock(path);
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_FALSE(isFree(path));

    // A waiter in another thread gets the lock only once the holder lets go.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      auto second = FileLock::Lock(path);
      EXPECT_TRUE(second.ok());
      got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got.load()) << "the second Lock returned while the first was held";
    { FileLock release = std::move(*held); }
    waiter.join();
    EXPECT_TRUE(got.load());
  }
  EXPECT_TRUE(isFree(path));
}

TEST(FileLock, ReleasedWhenTheHolderDiesAndNotPassedToPrograms) {
  ztest::TempDir tmp;
  const std::string path = tmp.Path(".lock");

  // A holder killed before it could let go: the system releases its lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto held = FileLock::Lock(path);
    char c = held.ok() ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(isFree(path)) << "another process's lock is not seen";
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(isFree(path));

  // A program started while the lock is held does not keep it after the holder lets go. The
  // pipe's end is close-on-exec too: its end of file says the program has been exec'd.
  int execd[2];
  ASSERT_EQ(::pipe(execd), 0);
  ASSERT_EQ(::fcntl(execd[1], F_SETFD, FD_CLOEXEC), 0);
  pid_t program = -1;
  {
    auto held = FileLock::Lock(path);
    ASSERT_TRUE(held.ok());
    program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ::close(execd[1]);
  ASSERT_EQ(::read(execd[0], &c, 1), 0);
  ::close(execd[0]);
  EXPECT_TRUE(isFree(path)) << "the lock went along to a started program";
  ::kill(program, SIGKILL);
  ::waitpid(program, &status, 0);
}

TEST(FileLock, Errors) {
  ztest::TempDir tmp;
  auto missing = FileLock::Lock(tmp.Path("no/such/folder/.lock"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(platform::fs::ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.Path("no/such/folder/.lock") + ": No such file or directory");
  auto folder = FileLock::TryLock(tmp.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "open " + tmp.path() + ": Is a directory");
}

}  // namespace
