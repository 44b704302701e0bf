// The file lock over open, flock and a comparison of the locked file with the one at the path.
#include "internal/platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/platform/fs.h"

namespace platform::fs {

namespace {

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Whether fd is the file that path names now. A holder that releases the lock removes the file
// first, so a lock taken on a file that is no longer there guards nothing.
bool stillAt(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

base::Result<std::optional<FileLock>> FileLock::TryLock(const std::string& path) {
  if (path.find('\0') != std::string::npos) return PathError("open", path, EINVAL);
  for (;;) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return PathError("open", path, errno);
    int r;
    do {
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int err = errno;
      closeFd(fd);
      if (err == EWOULDBLOCK) return std::optional<FileLock>();
      return PathError("lock", path, err);
    }
    if (stillAt(fd, path)) return std::optional<FileLock>(FileLock(fd, path));
    // The holder released it and removed the file between our open and our lock: the file at
    // the path now, if any, is the one to lock.
    closeFd(fd);
  }
}

base::Result<FileLock> FileLock::Lock(const base::Context& ctx, const std::string& path) {
  for (;;) {
    base::Result<std::optional<FileLock>> got = TryLock(path);
    if (!got.ok()) return got.error();
    if (*got) return std::move(**got);
    base::Sleep(ctx, kPoll);
    if (base::Error err = ctx.Err()) return err.Wrap("lock " + path);
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

void FileLock::Unlock() {
  if (fd_ < 0) return;
  // Removed while still held, so nobody can lock this file and take it for the current one.
  if (stillAt(fd_, path_)) ::unlink(path_.c_str());
  closeFd(fd_);
  fd_ = -1;
}

}  // namespace platform::fs
