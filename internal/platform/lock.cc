// The locks over open, flock and, for a file, a look at what stands at its path before it is
// opened and a comparison of the locked file with the one at the path afterwards.
#include "internal/platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/platform/fs.h"

namespace platform::fs {

const base::Error ErrLockInTheWay = base::Error::New("something else stands at the lock's place");

namespace {

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// flock(LOCK_EX | LOCK_NB): 0, or an errno value (EWOULDBLOCK while another process holds it).
int lockNow(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// Whether fd is the file that path names now, the path's last element not followed. A holder
// that releases the lock removes the file first, so a lock taken on a file that is no longer
// there guards nothing.
bool stillAt(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

base::Error inTheWay(const std::string& path, mode_t mode) {
  const char* what = S_ISDIR(mode)   ? "a folder"
                     : S_ISLNK(mode) ? "a symbolic link"
                                     : "a special file";
  return base::Error::WrapText("lock " + path + ": " + what + " is in the way", ErrLockInTheWay);
}

// Opens the lock file at path for TryLock: the plain file there, or a new one when nothing is
// there. -1 when what stood there changed meanwhile (it is looked at again); an error when
// nothing there can be locked.
base::Result<int> openLockFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("open", path, errno);
    // O_EXCL never follows a link: a link made meanwhile is EEXIST, never a file made at its
    // target.
    int fd = openRetry(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) return -1;
    if (fd < 0) return PathError("open", path, errno);
    return fd;
  }
  if (!S_ISREG(st.st_mode)) return inTheWay(path, st.st_mode);
  // Non-blocking, so that a pipe put there meanwhile cannot hold the open.
  int fd = openRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Gone (a holder's release), or a link now: look again.
    if (errno == ENOENT || errno == ELOOP) return -1;
    return base::Error::WrapText(PathError("open", path, errno).message(), ErrLockInTheWay);
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    closeFd(fd);
    return -1;
  }
  return fd;
}

template <typename L>
base::Result<L> waitFor(const base::Context& ctx, const std::string& path) {
  for (;;) {
    base::Result<std::optional<L>> got = L::TryLock(path);
    if (!got.ok()) return got.error();
    if (*got) return std::move(**got);
    base::Sleep(ctx, kLockPoll);
    if (base::Error err = ctx.Err()) return err.Wrap("lock " + path);
  }
}

}  // namespace

base::Result<std::optional<FileLock>> FileLock::TryLock(const std::string& path) {
  if (path.find('\0') != std::string::npos) return PathError("open", path, EINVAL);
  for (;;) {
    base::Result<int> opened = openLockFile(path);
    if (!opened.ok()) return opened.error();
    const int fd = *opened;
    if (fd < 0) continue;
    if (int err = lockNow(fd); err != 0) {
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
  return waitFor<FileLock>(ctx, path);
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

base::Result<std::optional<FolderLock>> FolderLock::TryLock(const std::string& path) {
  if (path.find('\0') != std::string::npos) return PathError("open", path, EINVAL);
  const int fd = openRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  if (int err = lockNow(fd); err != 0) {
    closeFd(fd);
    if (err == EWOULDBLOCK) return std::optional<FolderLock>();
    return PathError("lock", path, err);
  }
  return std::optional<FolderLock>(FolderLock(fd, path));
}

base::Result<FolderLock> FolderLock::Lock(const base::Context& ctx, const std::string& path) {
  return waitFor<FolderLock>(ctx, path);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FolderLock::~FolderLock() { Unlock(); }

void FolderLock::Unlock() {
  closeFd(fd_);
  fd_ = -1;
}

}  // namespace platform::fs
