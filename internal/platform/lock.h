// Exclusive advisory locks (flock), so that two processes of this program never work on the
// same folder at once: FolderLock on a folder itself, FileLock on a file in it. A lock belongs to
// its open descriptor, which is never handed to a child (close-on-exec), and the system releases
// it when the process ends however it ends, so a killed holder leaves no lock behind.
//
// A folder lock creates nothing, so nothing in the folder can stand in its way, and it works in a
// folder this process may not write. A file lock needs a plain file at its path: it is opened
// read-only, never through a symbolic link, and created (never through a link either) only when
// nothing is there, so whatever stands at the path, nothing is ever created or opened outside
// the folder. Release removes the file while the lock is still held. A process that opened the
// file before and gets the lock afterwards holds it on a file no longer at the path: it finds
// that out by comparing the file it locked with the one at the path, and starts over.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace platform::fs {

// How often Lock looks again while another process holds the lock.
inline constexpr std::chrono::milliseconds kLockPoll{50};

// Wrapped by the error of FileLock when something other than a plain file this process may read
// stands at the lock's path: a folder, a symbolic link (whether its target exists or not), a
// device, pipe or socket, or a file it may not read. Removing it lets the lock be taken.
extern const base::Error ErrLockInTheWay;

class FileLock {
 public:
  // Takes the lock on the plain file at path, creating it (permission bits 0644, less the umask)
  // when nothing is there. A file of another owner or one this process may not write is locked
  // all the same (a lock needs only reading). None when another process holds it. Errors:
  // "open <path>: ..." (a folder that is missing or read-only, for example), "lock <path>: ..."
  // (a file system without locks), and, wrapping ErrLockInTheWay, "lock <path>: a folder is in
  // the way" (or "a symbolic link", "a special file") and "open <path>: Permission denied".
  static base::Result<std::optional<FileLock>> TryLock(const std::string& path);

  // TryLock until it gets the lock, looking again every kLockPoll, or until ctx ends: then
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

class FolderLock {
 public:
  // Takes the lock on the folder at path (which may be reached through symbolic links), opened
  // read-only. None when another process holds it. Errors: "open <path>: ..." (missing, not a
  // folder, not readable) or "lock <path>: ..." (a file system without locks).
  static base::Result<std::optional<FolderLock>> TryLock(const std::string& path);

  // TryLock until it gets the lock, looking again every kLockPoll, or until ctx ends: then
  // "lock <path>: " followed by ctx's error, which it wraps.
  static base::Result<FolderLock> Lock(const base::Context& ctx, const std::string& path);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Unlock.
  ~FolderLock();

  // Releases the lock; nothing when it is not held.
  void Unlock();

  const std::string& path() const { return path_; }

 private:
  FolderLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform::fs
