// The process and its children over waitpid and the start of spawn_posix.cc or spawn_fork.cc.
// The executable path is each system's own (os_darwin.cc, os_linux.cc).
#include "internal/platform/process.h"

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
