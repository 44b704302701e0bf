// Starting a child with fork and execve, on systems whose posix_spawn cannot change the child's
// working folder (a C library without posix_spawn_file_actions_addchdir_np or
// posix_spawn_file_actions_addclosefrom_np), or when the build asks for this way to test it. An
// exec failure is sent back over a pipe, so it is reported from Start as with posix_spawn.
// CMake compiles this file or spawn_posix.cc.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/os_internal.h"
#include "internal/platform/process_internal.h"

namespace platform::process {

namespace {

// Between fork and execve the child calls only async-signal-safe functions: the parent may have
// other threads, and their locks are copied in whatever state they were in.
[[noreturn]] void childAfterFork(const StartOptions& options, const Redirect& redirect,
                                 char* const* argv, char* const* envp, int report_fd) {
  int err = 0;
  if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) err = errno;
  if (err == 0 && options.stdin_null) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) {
      err = errno;
    } else if (null_fd != STDIN_FILENO) {
      if (::dup2(null_fd, STDIN_FILENO) < 0) err = errno;
      ::close(null_fd);
    }
  }
  if (err == 0 && redirect.out >= 0 && ::dup2(redirect.out, STDOUT_FILENO) < 0) err = errno;
  if (err == 0 && redirect.err >= 0 && ::dup2(redirect.err, STDERR_FILENO) < 0) err = errno;
  if (err == 0 && redirect.note >= 0) {
    // The note's write end takes kNoteFd, so report_fd moves out of its way first.
    if (report_fd == kNoteFd) {
      int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, kNoteFd + 1);
      if (moved < 0) {
        err = errno;
      } else {
        report_fd = moved;
      }
    }
    if (err == 0 && ::dup2(redirect.note, kNoteFd) < 0) err = errno;
  }
  if (err == 0) {
    // Standard input, output and error (and the note) only; report_fd closes itself on a
    // successful exec.
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = STDERR_FILENO + 1; fd < max_fd; ++fd) {
      if (fd != report_fd && !(fd == kNoteFd && redirect.note >= 0)) ::close(fd);
    }
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(options.program.c_str(), argv, envp);
    err = errno;
  }
  const char* p = reinterpret_cast<const char*>(&err);
  size_t left = sizeof err;
  while (left > 0) {
    ssize_t n = ::write(report_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(127);
}

}  // namespace

base::Result<Child> spawn(const StartOptions& options, const Redirect& redirect, char* const* argv,
                          char* const* envp) {
  int fds[2];
  if (os::PipeCloexec(fds) != 0) return startError(options.program, errno);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return startError(options.program, errno);
  if (pid == 0) childAfterFork(options, redirect, argv, envp, write_end.get());

  // The write end closes on a successful exec; the read end then sees end of input.
  write_end.Close();

  int child_err = 0;
  size_t got = 0;
  while (got < sizeof child_err) {
    ssize_t n =
        ::read(read_end.get(), reinterpret_cast<char*>(&child_err) + got, sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return Child{pid};
  // The exec failed: reap the child, which exits at once.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return startError(options.program, got == sizeof child_err ? child_err : EIO);
}

}  // namespace platform::process
