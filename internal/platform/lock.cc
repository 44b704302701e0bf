#include "internal/platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/platform/fs.h"

namespace platform::fs {

namespace {

int openLockFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// flock rather than fcntl's record locks: a record lock belongs to the process, so it neither
// excludes a second descriptor in the same process nor outlives the close of any other
// descriptor of the file there (a library that opens and closes the file drops it); flock's
// lock belongs to the open descriptor. macOS and Linux both have it.
int lockFile(int fd, int how) {
  int rc = 0;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

base::Result<FileLock> FileLock::Lock(const std::string& path) {
  const int fd = openLockFile(path);
  if (fd < 0) return PathError("open", path, errno);
  if (lockFile(fd, LOCK_EX) != 0) {
    const int err = errno;
    ::close(fd);
    return PathError("lock", path, err);
  }
  return FileLock(fd, path);
}

base::Result<std::optional<FileLock>> FileLock::TryLock(const std::string& path) {
  const int fd = openLockFile(path);
  if (fd < 0) return PathError("open", path, errno);
  if (lockFile(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return PathError("lock", path, err);
  }
  return std::optional<FileLock>(FileLock(fd, path));
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::fs
