// The process and its children over posix_spawn and waitpid. Where posix_spawn cannot change
// the child's working folder (a C library without posix_spawn_file_actions_addchdir_np), the
// child is made with fork and execve, and an exec failure is sent back over a pipe, so both
// ways report it from Start.
#include "internal/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <utility>

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

#include "internal/platform/fs.h"

#if defined(__APPLE__)
#include <AvailabilityMacros.h>
#if defined(MAC_OS_X_VERSION_MIN_REQUIRED) && MAC_OS_X_VERSION_MIN_REQUIRED >= 101500
#define ZELKA_SPAWN_CHDIR 1
#endif
#elif defined(__linux__)
// addchdir_np came with glibc 2.29 and addclosefrom_np with 2.34; both are needed.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define ZELKA_SPAWN_CHDIR 1
#endif
#else
#error "unsupported operating system"
#endif

// A build may force the fork path, to test it on a system that has the posix_spawn one.
#if defined(ZELKA_FORCE_FORK_EXEC)
#undef ZELKA_SPAWN_CHDIR
#endif

#if !defined(__APPLE__)
extern char** environ;
#endif

namespace platform::process {

namespace {

// The working folder at process start: captured by a static initialiser, before main can change
// it. Only plain values are stored here; the error value is made when it is asked for, since
// the error sentinels of other files may not be initialised yet at this point.
struct StartupCwd {
  std::string dir;
  int err = 0;
  StartupCwd() {
    std::string buf(4096, '\0');
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) {
        err = errno;
        return;
      }
      buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    dir = std::move(buf);
  }
};
const StartupCwd startup_cwd;

char** environment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

// NULL-terminated pointer arrays into strings that outlive the call.
std::vector<char*> cArray(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

base::Error startError(const std::string& program, int err) {
  return fs::PathError("fork/exec", program, err);
}

#if defined(ZELKA_SPAWN_CHDIR)

// RAII owners of the posix_spawn attribute objects.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

base::Result<Child> spawn(const StartOptions& options, char* const* argv, char* const* envp) {
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return startError(options.program, ENOMEM);
  int err = 0;
  if (!options.dir.empty()) {
    err = posix_spawn_file_actions_addchdir_np(actions.get(), options.dir.c_str());
  }
  if (err == 0 && options.stdin_null) {
    err = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The child gets standard input, output and error and nothing else of the launcher's: no
  // connection, no file a library left open without close-on-exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = options.stdin_null ? STDOUT_FILENO : STDIN_FILENO; err == 0 && fd <= STDERR_FILENO; ++fd) {
    err = posix_spawn_file_actions_addinherit_np(actions.get(), fd);
  }
#else
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif
  // The child starts with no blocked signals and with SIGPIPE at its default action, whatever
  // the launcher's threads and libraries did to their own.
  sigset_t empty, sigpipe;
  sigemptyset(&empty);
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  if (err == 0) err = posix_spawnattr_setsigmask(attr.get(), &empty);
  if (err == 0) err = posix_spawnattr_setsigdefault(attr.get(), &sigpipe);
  if (err == 0) err = posix_spawnattr_setflags(attr.get(), flags);
  if (err != 0) return startError(options.program, err);

  pid_t pid = -1;
  err = posix_spawn(&pid, options.program.c_str(), actions.get(), attr.get(), argv, envp);
  if (err != 0) return startError(options.program, err);
  return Child{pid};
}

#else  // !ZELKA_SPAWN_CHDIR

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Between fork and execve the child calls only async-signal-safe functions: the parent may have
// other threads, and their locks are copied in whatever state they were in.
[[noreturn]] void childAfterFork(const StartOptions& options, char* const* argv, char* const* envp,
                                 int report_fd) {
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
  if (err == 0) {
    // Standard input, output and error only; report_fd closes itself on a successful exec.
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = STDERR_FILENO + 1; fd < max_fd; ++fd) {
      if (fd != report_fd) ::close(fd);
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

base::Result<Child> spawn(const StartOptions& options, char* const* argv, char* const* envp) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(options.program, errno);
#else
  if (::pipe(fds) != 0) return startError(options.program, errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return startError(options.program, errno);
  if (pid == 0) childAfterFork(options, argv, envp, write_end.get());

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

#endif  // ZELKA_SPAWN_CHDIR

}  // namespace

base::Result<std::string> RawExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 1024;
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    // The buffer was too small; size now holds what it needs.
    buf.assign(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) {
      return base::Error::New("cannot find executable path");
    }
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
#elif defined(__linux__)
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fs::PathError("readlink", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);  // possibly cut short: try again with more room
  }
  // The kernel marks an executable whose file was removed or replaced after the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() >= kDeleted.size() &&
      std::string_view(buf).substr(buf.size() - kDeleted.size()) == kDeleted) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
#endif
}

base::Result<std::string> StartupWorkingDir() {
  if (int err = startup_cwd.err; err != 0) {
    std::string text = std::string("getwd: ") + std::strerror(err);
    if (err == ENOENT) return base::Error::WrapText(std::move(text), fs::ErrNotExist);
    return base::Error::New(std::move(text));
  }
  return startup_cwd.dir;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environment(); e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

base::Result<Child> Start(const StartOptions& options) {
  // Every text reaches the child as a C string, which would end at a NUL byte: refuse those
  // rather than start the program with other arguments than asked for.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(options.program) || hasNul(options.dir) ||
      std::any_of(options.argv.begin(), options.argv.end(), hasNul) ||
      std::any_of(options.env.begin(), options.env.end(), hasNul)) {
    return fs::PathError("fork/exec", options.program, EINVAL);
  }
  // A working folder that is not there would otherwise be reported as a failure to run the
  // program, which points at the wrong file.
  if (!options.dir.empty()) {
    struct stat st;
    if (::stat(options.dir.c_str(), &st) != 0) return fs::PathError("chdir", options.dir, errno);
  }
  std::vector<char*> argv = cArray(options.argv);
  std::vector<char*> envp = cArray(options.env);
  return spawn(options, argv.data(), envp.data());
}

base::Result<ExitStatus> Wait(Child child) {
  if (child.pid <= 0) return base::Error::New("wait: no child process");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int err = errno;
    return base::Error::New(std::string("wait: ") + std::strerror(err));
  }
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// std::exit rather than _exit: the C streams are flushed and closed, so nothing written
// through stdio is lost. The C++ standard streams are flushed first, since they may buffer
// apart from stdio. Static destructors run too; the program keeps none that does more than
// release memory.
void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace platform::process
