// The process and its children over waitpid and the start of spawn_posix.cc or spawn_fork.cc.
// The executable path is each system's own (os_darwin.cc, os_linux.cc).
#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <utility>

#include "internal/platform/fs.h"
#include "internal/platform/os_internal.h"
#include "internal/platform/process_internal.h"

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

// NULL-terminated pointer arrays into strings that outlive the call.
std::vector<char*> cArray(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus statusOf(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

base::Result<Child> startWith(const StartOptions& options, Redirect redirect) {
  // However the start ends, the parent lets go of the note's write end after it.
  struct CloseNote {
    Note* note;
    ~CloseNote() {
      if (note != nullptr) NoteAccess::CloseWriteEnd(*note);
    }
  } close_note{options.note};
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
  if (options.note != nullptr) redirect.note = NoteAccess::WriteEnd(*options.note);
  return spawn(options, redirect, argv.data(), envp.data());
}

// Appends what fd holds now to *to, up to max bytes in all, and drops the rest, setting *cut.
// Reads at most a bounded amount per call, so a child that writes without pause cannot hold
// the caller here. False once the stream is over: end of input, or a read error.
bool readAvailable(int fd, std::string* to, bool* cut, size_t max) {
  char buf[4096];
  for (int reads = 0; reads < 16; ++reads) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    size_t room = max > to->size() ? max - to->size() : 0;
    size_t take = std::min(room, static_cast<size_t>(n));
    to->append(buf, take);
    if (take < static_cast<size_t>(n)) *cut = true;
  }
  return true;
}

// What Note::Read takes in at most.
constexpr size_t kNoteLimit = 4096;

base::Error noteError(int err) {
  return base::Error::New(std::string("pipe: ") + std::strerror(err));
}

}  // namespace

base::Error startError(const std::string& program, int err) {
  return fs::PathError("fork/exec", program, err);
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
  for (char** e = os::Environment(); e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

int Pid() { return static_cast<int>(::getpid()); }

base::Error KeepFromChildren(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)) {
    return base::Error::New(std::string("fcntl: ") + std::strerror(errno));
  }
  return {};
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void Unsetenv(const char* name) { ::unsetenv(name); }

void NoteAccess::CloseWriteEnd(Note& note) {
  if (note.write_fd_ >= 0) ::close(note.write_fd_);
  note.write_fd_ = -1;
}

base::Result<Note> Note::Open() {
  int fds[2];
  if (os::PipeCloexec(fds) != 0) return noteError(errno);
  Fd read_end(fds[0]);
  int write_end = fds[1];
  // The start of a child moves the write end to kNoteFd; from a number above it, that move
  // never lands on the descriptor it moves, nor on one of the standard streams.
  if (write_end <= kNoteFd) {
    int moved = ::fcntl(write_end, F_DUPFD_CLOEXEC, kNoteFd + 1);
    const int err = errno;
    ::close(write_end);
    if (moved < 0) return noteError(err);
    write_end = moved;
  }
  return Note(read_end.Release(), write_end);
}

Note::Note(Note&& other) noexcept
    : read_fd_(std::exchange(other.read_fd_, -1)), write_fd_(std::exchange(other.write_fd_, -1)) {}

Note::~Note() {
  for (int fd : {read_fd_, write_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Note::Read() {
  std::string got;
  if (read_fd_ < 0) return got;
  ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
  bool cut = false;
  readAvailable(read_fd_, &got, &cut, kNoteLimit);
  return got;
}

std::optional<NoteWriter> NoteWriter::Adopt(int fd) {
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return NoteWriter(fd);
}

NoteWriter::NoteWriter(NoteWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NoteWriter& NoteWriter::operator=(NoteWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NoteWriter::~NoteWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool NoteWriter::Write(char c) {
  if (fd_ < 0) return false;
  // A parent that has gone leaves the pipe without a reader, and a write to it raises SIGPIPE,
  // which would end this process. The signal is blocked for this thread around the write and,
  // when the write raised it, taken from the thread's pending signals before it is unblocked.
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd_, &c, 1);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  if (err == EPIPE && !was_pending && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGPIPE) == 1) {
    int sig;
    sigwait(&pipe_only, &sig);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return n == 1;
}

base::Result<Child> Start(const StartOptions& options) { return startWith(options, Redirect{}); }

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
  return statusOf(status);
}

base::Result<Captured> Capture(const StartOptions& options, std::chrono::milliseconds limit,
                               size_t max_bytes) {
  int out_fds[2], err_fds[2];
  if (os::PipeCloexec(out_fds) != 0) return startError(options.program, errno);
  Fd out_read(out_fds[0]), out_write(out_fds[1]);
  if (os::PipeCloexec(err_fds) != 0) return startError(options.program, errno);
  Fd err_read(err_fds[0]), err_write(err_fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::Result<Child> child = startWith(options, Redirect{out_write.get(), err_write.get()});
  if (!child.ok()) return child.error();
  // Only the child holds the write ends now, so the reads see the end of its output.
  out_write.Close();
  err_write.Close();
  for (int fd : {out_read.get(), err_read.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  Captured c;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  bool* cuts[2] = {&c.out_cut, &c.err_cut};
  auto collect = [&] {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && !readAvailable(fds[i].fd, sinks[i], cuts[i], max_bytes)) {
        fds[i].fd = -1;  // poll skips it from now on
      }
    }
  };
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) break;
    if (r < 0 && errno != EINTR) {
      int err = errno;
      return base::Error::New(std::string("wait: ") + std::strerror(err));
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(child->pid, SIGKILL);
      c.timed_out = true;
      while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // Output wakes the poll at once. The end of the child is looked for every few milliseconds
    // rather than at the end of its output, since a process it started may hold the pipes.
    ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 10)));
    collect();
  }
  collect();  // what the child wrote just before it ended
  c.status = statusOf(status);
  return c;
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
