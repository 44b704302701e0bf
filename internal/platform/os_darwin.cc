// The macOS side of the platform layer: the calls and fields of os_internal.h, and the
// executable path.
#include <crt_externs.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/platform/os_internal.h"
#include "internal/platform/process.h"

namespace platform::os {

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtimespec.tv_sec) * 1000000000 +
         static_cast<int64_t>(st.st_mtimespec.tv_nsec);
}

// fsync on macOS only hands the data to the drive, which may keep it in its cache;
// F_FULLFSYNC asks the drive to write it out. Some file systems (network shares, FAT) refuse
// F_FULLFSYNC.
bool FullSync(int fd) {
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) != -1) return true;
    if (errno != EINTR) return false;
  }
}

// fsync hands each file's data to the drive, which may keep it in its cache; one F_FULLFSYNC
// then asks the drive to write out all it holds, whichever file it is asked through. Where the
// file system refuses F_FULLFSYNC, the fsync of each file is the best on offer.
const bool kSyncEachFile = true;

int SyncFileSystem(int fd) {
  if (FullSync(fd)) return 0;
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

char** Environment() { return *_NSGetEnviron(); }

// POSIX_SPAWN_CLOEXEC_DEFAULT closes every descriptor that no action names, so the ones that
// earlier actions made (below first_closed) stay by themselves.
int KeepOnlyStdio(posix_spawn_file_actions_t* actions, short* flags, bool stdin_null, int) {
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  int err = 0;
  for (int fd = stdin_null ? STDOUT_FILENO : STDIN_FILENO; err == 0 && fd <= STDERR_FILENO; ++fd) {
    err = posix_spawn_file_actions_addinherit_np(actions, fd);
  }
  return err;
}

// Since macOS 10.12; a file system without the exchange (FAT, most network shares) answers
// ENOTSUP.
int ExchangeNames(const char* a, const char* b) {
  return ::renamex_np(a, b, RENAME_SWAP) == 0 ? 0 : errno;
}

int PipeCloexec(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

// statfs has no count for unprivileged processes apart: f_ffree is theirs too. A file system
// that reports no files in all sets no number of them.
int FreeFiles(const char* path, int64_t* files) {
  struct statfs st {};
  for (;;) {
    if (::statfs(path, &st) == 0) break;
    if (errno != EINTR) return errno;
  }
  *files = st.f_files == 0 ? -1 : static_cast<int64_t>(std::min<uint64_t>(st.f_ffree, INT64_MAX));
  return 0;
}

}  // namespace platform::os

namespace platform::process {

base::Result<std::string> RawExecutablePath() {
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
}

}  // namespace platform::process
