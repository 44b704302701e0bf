// Starting a child with posix_spawn, on systems whose posix_spawn can change the child's working
// folder and close every other descriptor. CMake compiles this file or spawn_fork.cc.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/os_internal.h"
#include "internal/platform/process_internal.h"

namespace platform::process {

namespace {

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

}  // namespace

base::Result<Child> spawn(const StartOptions& options, const Redirect& redirect, char* const* argv,
                          char* const* envp) {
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
  if (err == 0 && redirect.out >= 0) {
    err = posix_spawn_file_actions_adddup2(actions.get(), redirect.out, STDOUT_FILENO);
  }
  if (err == 0 && redirect.err >= 0) {
    err = posix_spawn_file_actions_adddup2(actions.get(), redirect.err, STDERR_FILENO);
  }
  // After the standard streams, which may have been moved from kNoteFd.
  if (err == 0 && redirect.note >= 0) {
    err = posix_spawn_file_actions_adddup2(actions.get(), redirect.note, kNoteFd);
  }
  // The child gets standard input, output and error (and a note) and nothing else of the
  // launcher's: no connection, no file a library left open without close-on-exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  const int first_closed = redirect.note >= 0 ? kNoteFd + 1 : STDERR_FILENO + 1;
  if (err == 0) err = os::KeepOnlyStdio(actions.get(), &flags, options.stdin_null, first_closed);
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

}  // namespace platform::process
