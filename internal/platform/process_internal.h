// What process.cc shares with the file that starts children (spawn_posix.cc or spawn_fork.cc).
#pragma once

#include <unistd.h>

#include <string>

#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace platform::process {

// "fork/exec <program>: <strerror(err)>".
base::Error startError(const std::string& program, int err);

// Descriptors that become the child's standard output and error; -1 keeps the parent's.
struct Redirect {
  int out = -1;
  int err = -1;
};

// Starts options.program with argv and envp (NULL-terminated), in options.dir when it is set,
// with standard input from /dev/null when options.stdin_null and standard output and error as
// redirect says; the child keeps no descriptor but standard input, output and error. The checks
// of Start have passed.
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
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace platform::process
