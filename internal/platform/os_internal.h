// The operating-system differences that only the platform layer sees: each system's own calls
// and fields. Each system has its own source file (os_darwin.cc, os_linux.cc); CMake compiles
// the one of the build target.
#pragma once

#include <spawn.h>
#include <sys/stat.h>

#include <cstdint>

namespace platform::os {

// The modification time of st: whole seconds * 1e9 + nanoseconds.
int64_t MtimeNs(const struct stat& st);

// Asks the drive itself to write out what fd holds, beyond what fsync promises. False when the
// system has no such request or the file system refuses it: then fsync is the best on offer.
bool FullSync(int fd);

// The environment of the process, NULL-terminated.
char** Environment();

// Makes the child of a posix_spawn keep standard input, output and error (only output and
// error when stdin_null, since standard input is opened anew) and no other descriptor, adding
// spawn flags where the system does it that way. Returns 0 or an errno value.
int KeepOnlyStdio(posix_spawn_file_actions_t* actions, short* flags, bool stdin_null);

// pipe(2) with both ends close-on-exec. Returns 0, or -1 with errno set.
int PipeCloexec(int fds[2]);

}  // namespace platform::os
