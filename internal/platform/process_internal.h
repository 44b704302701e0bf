// What process.cc shares with the file that starts children (spawn_posix.cc or spawn_fork.cc).
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace platform::process {

// "fork/exec <program>: <strerror(err)>".
base::Error startError(const std::string& program, int err);

// Starts options.program with argv and envp (NULL-terminated), in options.dir when it is set,
// with standard input from /dev/null when options.stdin_null; the child keeps no descriptor but
// standard input, output and error. The checks of Start have passed.
base::Result<Child> spawn(const StartOptions& options, char* const* argv, char* const* envp);

}  // namespace platform::process
