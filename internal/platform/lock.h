// An exclusive advisory lock on a file, held by one open descriptor of it (flock), for writers
// that must take turns on one folder.
//
// The lock belongs to the descriptor: it is released when the object is destroyed, and by the
// system when the process ends however it ends, so a killed holder leaves no stale lock. The
// descriptor is close-on-exec, so a program the holder starts never inherits the lock. Two
// descriptors exclude each other even within one process. Advisory: only processes that ask
// for the lock wait for it; nothing stops a writer that does not.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace platform::fs {

class FileLock {
 public:
  // Opens path (created with mode 0644 when missing; its folder must exist) and waits until the
  // lock is held. Errors: "open <path>: ..." or "lock <path>: ...".
  static base::Result<FileLock> Lock(const std::string& path);
  // The same without waiting: no value (and no error) while another descriptor holds the lock.
  static base::Result<std::optional<FileLock>> TryLock(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform::fs
