// File system access: file information, whole-file reads and writes, streaming files, renames,
// folders, permission bits, and lexical path operations.
//
// Errors keep the operating system's own text behind a context of the operation and the path,
// "open /a/b: No such file or directory". An error caused by a missing entry (ENOENT) wraps
// ErrNotExist, so callers can tell "missing" from every other failure; one caused by a full disk
// wraps ErrNoSpace.
//
// Three files hold it: paths.cc the lexical path operations (Clean, IsClean, Join, Dir, Base),
// which look at no file; files.cc open files and whole files (File, ReadFile, WriteFile,
// WriteNewFile, MappedFile, StagedFile, SyncFiles); fs.cc the calls on names (Stat and its
// kin, Folder, MkdirAll, Rename, Exchange, Remove, Chmod, FreeSpace, FreeFiles, Getwd, Abs,
// EvalSymlinks) and the errors (PathError, LinkError).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace platform::fs {

// Wrapped by every error whose cause is a missing file or folder.
extern const base::Error ErrNotExist;
// Wrapped by every error whose cause is a full disk or a used-up disk quota (ENOSPC, EDQUOT).
extern const base::Error ErrNoSpace;
// Wrapped by the error of Exchange when the system or the file system cannot exchange names.
extern const base::Error ErrExchangeUnsupported;

// "<op> <path>: <strerror(err)>", wrapping ErrNotExist when err is ENOENT, ErrNoSpace when it
// is ENOSPC or EDQUOT.
base::Error PathError(std::string_view op, std::string_view path, int err);
// "<op> <from> <to>: <strerror(err)>", as PathError.
base::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

struct FileInfo {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // whole seconds * 1e9 + nanoseconds, as the file system reports it
  uint32_t mode = 0;     // st_mode
  // The file itself, whatever its names: two infos with the same device and inode describe one
  // file (SameFile).
  uint64_t device = 0;  // st_dev
  uint64_t inode = 0;   // st_ino
  bool IsDir() const;
  bool IsRegular() const;
  bool IsCharDevice() const;
  bool IsSymlink() const;  // only from LstatIfExists
};

// Whether a and b describe one file: the same device and inode, however each was reached.
inline bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// File information following symbolic links (stat).
base::Result<FileInfo> Stat(const std::string& path);
// The same for a path that may well be missing, as a file not installed yet: a missing entry is
// no error but no information, and costs no error value.
base::Result<std::optional<FileInfo>> StatIfExists(const std::string& path);
// The same without following a symbolic link in the last element (lstat): a link is described
// itself.
base::Result<std::optional<FileInfo>> LstatIfExists(const std::string& path);

// An open folder, for looking up many paths below it: each lookup walks the path from the
// folder instead of from the file system's root, which saves most of the walk for files deep
// below it. Move-only; closed on destruction. Lookups may come from several threads at once.
class Folder {
 public:
  static base::Result<Folder> Open(const std::string& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) = delete;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Stat(Join(path, rel)) for a relative rel, errors included: they name the joined path.
  base::Result<FileInfo> Stat(const std::string& rel) const;
  // StatIfExists(Join(path, rel)), in the same way.
  base::Result<std::optional<FileInfo>> StatIfExists(const std::string& rel) const;

 private:
  Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The whole file. With a limit, a file of more than limit bytes is not read (nor is room made
// for it): the error is "read <path>: file is larger than <limit> bytes".
base::Result<std::string> ReadFile(const std::string& path);
base::Result<std::string> ReadFile(const std::string& path, int64_t limit);

// A whole file mapped read-only into memory, for reading a large file straight from the page
// cache instead of copying it into memory of the process's own. Move-only; unmapped on
// destruction. Meant for files that are replaced by a rename, never rewritten in place: the
// mapping then keeps the content it had when it was opened. A file of more than limit bytes is
// refused as ReadFile refuses it, and so is a folder. A file of size 0 maps to empty data, so
// files whose size the system does not report (as under /proc) are not for this.
class MappedFile {
 public:
  static base::Result<MappedFile> Open(const std::string& path, int64_t limit);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view data() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  MappedFile(void* addr, size_t size) : addr_(addr), size_(size) {}
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// Creates or truncates path with the given permission bits (new files only, less the umask)
// and writes data. Not flushed to stable storage.
base::Error WriteFile(const std::string& path, std::string_view data, uint32_t mode);

// Creates path, which must not exist yet, with the given permission bits (less the umask),
// writes data, flushes it to stable storage (fsync) and closes it. When a step after the
// creation fails, the file is removed. Errors: "create <path>: ..." when the file cannot be
// created (an existing file included), otherwise "write <path>: ...".
base::Error WriteNewFile(const std::string& path, std::string_view data, uint32_t mode);

// Creates path and its missing parents with mode; folders that exist are left as they are.
base::Error MkdirAll(const std::string& path, uint32_t mode);

base::Error Rename(const std::string& from, const std::string& to);
// Exchanges the names a and b in one step: afterwards a names what b named and b what a named,
// and at no moment is either name missing. Both must exist. Errors: "exchange <a> <b>: ...",
// wrapping ErrExchangeUnsupported when the system or the file system offers no such exchange;
// nothing has changed then.
base::Error Exchange(const std::string& a, const std::string& b);
base::Error Remove(const std::string& path);
base::Error Chmod(const std::string& path, uint32_t mode);

// An open file descriptor. Move-only; closes on destruction when Close was not called. After
// Close, every operation fails with "<op> <path>: file already closed".
class File {
 public:
  // O_RDONLY.
  static base::Result<File> Open(const std::string& path);
  // O_WRONLY|O_CREAT|O_TRUNC with mode for a new file.
  static base::Result<File> Create(const std::string& path, uint32_t mode);
  // O_RDWR of an existing file, its content kept, the offset at its start.
  static base::Result<File> OpenReadWrite(const std::string& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to buf.size() bytes; 0 at end of file.
  base::Result<size_t> Read(std::span<char> buf);
  // Writes all of data.
  base::Error Write(std::string_view data);
  // Cuts the file to size bytes (ftruncate); the offset stays where it is.
  base::Error Truncate(int64_t size);
  // Moves the offset to offset bytes from the start.
  base::Error Seek(int64_t offset);
  // Flushes to stable storage: F_FULLFSYNC on macOS, falling back to fsync where the file
  // system refuses it; fsync elsewhere.
  base::Error Sync();
  base::Error Close();

  const std::string& path() const { return path_; }

 private:
  friend base::Error SyncFiles(const std::vector<std::string>& paths);
  friend class StagedFile;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Makes the content of the closed files at paths durable together: afterwards each holds on
// stable storage what File::Sync would have left there, for the price of one flush of each file
// system involved rather than one per file. macOS: each file is handed to the drive (fsync), then
// one F_FULLFSYNC asks the drive to write out its cache. Linux: syncfs on the file system, which
// writes out every file of it and flushes the drive. Nothing is done for an empty list. Errors:
// "sync <path>: ..." for the file, or the file the flush went through, that failed.
base::Error SyncFiles(const std::vector<std::string>& paths);

// For tests: the flushes this process has asked for so far. files counts File::Sync, each a
// flush of one file; filesystems counts the flushes of a whole file system or drive cache that
// SyncFiles makes (F_FULLFSYNC, syncfs); barriers counts the calls of SyncFiles.
struct FlushCounts {
  int64_t files = 0;
  int64_t filesystems = 0;
  int64_t barriers = 0;
};
FlushCounts Flushes();
// For tests: the next call of SyncFiles fails with the system error err, flushing nothing.
void FailNextSyncFiles(int err);

// A file written under a staging name and then moved over its target by one rename, so that a
// reader finds either the whole old file or the whole new one. The staging file never outlives
// a failure: it is removed when the object is destroyed without a successful Commit, and when
// Commit's rename fails. Move-only.
class StagedFile {
 public:
  // Creates or truncates the staging file with mode (new files only, less the umask). The
  // staging name is the caller's: beside the target, and unique where writers may meet.
  static base::Result<StagedFile> Create(const std::string& staging, uint32_t mode);

  // Creates a new staging file that no other writer shares: its name is prefix followed by
  // ".<process id>-<random hex>.part", created with O_EXCL (another name is tried on a clash).
  // Errors: "create <path>: ...".
  static base::Result<StagedFile> CreateUnique(const std::string& prefix, uint32_t mode);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  base::Error Write(std::string_view data);
  // Flushes the staging file to stable storage when sync is set (File::Sync), then closes it.
  base::Error Close(bool sync);
  // Closes the staging file when it is still open (without a flush) and renames it over target.
  base::Error Commit(const std::string& target);

  const std::string& path() const { return file_.path(); }

 private:
  explicit StagedFile(File file) : file_(std::move(file)) {}
  File file_;
  bool open_ = true;
  bool committed_ = false;
};

// Lexical path operations with "/" as separator.
std::string Clean(std::string_view path);  // runs of "/", "." and "x/.." removed; "" -> "."
bool IsClean(std::string_view path);       // Clean(path) == path, without building it
// Clean(a + "/" + b), empty parts dropped.
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);  // everything before the last "/", cleaned
std::string Base(std::string_view path);

// Bytes that an unprivileged process may still write to the file system that holds path
// (statvfs: available blocks times the fragment size).
base::Result<int64_t> FreeSpace(const std::string& path);
// File entries (files, folders, links: inodes) that an unprivileged process may still create on
// the file system that holds path; -1 where the file system sets no number of them (it reports
// none, as btrfs and FAT do). A disk of many small files can run out of them with bytes to
// spare.
base::Result<int64_t> FreeFiles(const std::string& path);

// The working folder now (getcwd).
base::Result<std::string> Getwd();
// path made absolute against the working folder and cleaned; an absolute path is only cleaned.
base::Result<std::string> Abs(std::string_view path);
// path with every symbolic link resolved (realpath).
base::Result<std::string> EvalSymlinks(const std::string& path);

}  // namespace platform::fs
