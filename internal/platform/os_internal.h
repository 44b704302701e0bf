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

// How fs::SyncFiles makes a set of files durable together. With kSyncEachFile, each file is
// first flushed on its own (fsync) and SyncFileSystem then only has to empty the drive's cache;
// without, SyncFileSystem writes out every file of the file system itself. SyncFileSystem is
// given an open file of each file system involved and returns 0 or an errno value.
extern const bool kSyncEachFile;
int SyncFileSystem(int fd);

// The environment of the process, NULL-terminated.
char** Environment();

// Makes the child of a posix_spawn keep standard input, output and error (only output and
// error when stdin_null, since standard input is opened anew), the descriptors below first_closed
// that earlier actions made (a dup2 to kNoteFd), and no other descriptor, adding spawn flags
// where the system does it that way. Returns 0 or an errno value.
int KeepOnlyStdio(posix_spawn_file_actions_t* actions, short* flags, bool stdin_null,
                  int first_closed);

// Exchanges the names a and b in one step, as the system offers it (macOS: renamex_np with
// RENAME_SWAP, Linux: renameat2 with RENAME_EXCHANGE). Returns 0 or an errno value; the value of
// a system or file system without the exchange is one of EINVAL, ENOSYS, ENOTSUP, EOPNOTSUPP.
int ExchangeNames(const char* a, const char* b);

// pipe(2) with both ends close-on-exec. Returns 0, or -1 with errno set.
int PipeCloexec(int fds[2]);

// In *files, the file entries (inodes) an unprivileged process may still create on the file
// system that holds path, or -1 where it reports no number of them (Linux: statvfs' f_favail;
// macOS: statfs' f_ffree, whose 64 bits statvfs would cut to 32). Returns 0 or an errno value.
int FreeFiles(const char* path, int64_t* files);

}  // namespace platform::os
