// What process.cc shares with the file that starts children (spawn_posix.cc or spawn_fork.cc).
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace platform::process {

// "fork/exec <program>: <strerror(err)>".
base::Error startError(const std::string& program, int err);

// Descriptors that become the child's standard output and error; -1 keeps the parent's. note,
// when not -1, becomes the child's kNoteFd; it is above kNoteFd (so never a standard stream).
struct Redirect {
  int out = -1;
  int err = -1;
  int note = -1;
};

// What the start of a child does with a Note: hands its write end on, then closes it.
struct NoteAccess {
  static int WriteEnd(const Note& note) { return note.write_fd_; }
  static void CloseWriteEnd(Note& note);
};

// Starts options.program with argv and envp (NULL-terminated), in options.dir when it is set,
// with standard input from /dev/null when options.stdin_null and standard output and error as
// redirect says; the child keeps no descriptor but standard input, output and error, and
// redirect.note at kNoteFd. The checks of Start have passed.
base::Result<Child> spawn(const StartOptions& options, const Redirect& redirect, char* const* argv,
                          char* const* envp);

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over: it is no longer closed here.
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace platform::process
