// An exclusive advisory lock on a file (flock), so that two processes of this program never
// work on the same folder at once. The lock belongs to the open file, which is never handed to
// a child (close-on-exec), and the system releases it when the process ends however it ends, so
// a killed holder leaves no lock behind (the file may stay; it holds nothing).
//
// Release removes the file while the lock is still held. A process that opened the file before
// and gets the lock afterwards holds it on a file no longer at the path: it finds that out by
// comparing the file it locked with the one at the path, and starts over.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace platform::fs {

class FileLock {
 public:
  // How often Lock looks again while another process holds the lock.
  static constexpr std::chrono::milliseconds kPoll{50};

  // Takes the lock on path, creating the file (permission bits 0644, less the umask) when it is
  // missing. None when another process holds it. Errors: "open <path>: ..." or
  // "lock <path>: ..." (a file system without locks, for example).
  static base::Result<std::optional<FileLock>> TryLock(const std::string& path);

  // TryLock until it gets the lock, looking again every kPoll, or until ctx ends: then
  // "lock <path>: " followed by ctx's error, which it wraps.
  static base::Result<FileLock> Lock(const base::Context& ctx, const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Unlock.
  ~FileLock();

  // Removes the file and releases the lock; nothing when it is not held.
  void Unlock();

  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform::fs
