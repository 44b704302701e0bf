// The file system's calls on names: file information, open folders, folders made, renames and
// exchanges, removals, permission bits, free space, the working folder and links resolved. Every
// OS error is turned into a base::Error here, in PathError/LinkError, so the rest of the program
// sees one form: "<op> <path>: <strerror>".
#include "internal/platform/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/fs_internal.h"
#include "internal/platform/os_internal.h"

namespace platform::fs {

const base::Error ErrNotExist = base::Error::New("file does not exist");
const base::Error ErrNoSpace = base::Error::New("no space left on device");
const base::Error ErrExchangeUnsupported = base::Error::New("exchange not supported");

namespace {

// The OS error text, wrapping ErrNotExist for a missing entry and ErrNoSpace for a full disk.
base::Error osError(std::string text, int err) {
  if (err == ENOENT) return base::Error::WrapText(std::move(text), ErrNotExist);
  if (err == ENOSPC || err == EDQUOT) return base::Error::WrapText(std::move(text), ErrNoSpace);
  return base::Error::New(std::move(text));
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime_ns = os::MtimeNs(st);
  info.mode = static_cast<uint32_t>(st.st_mode);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

// path looked up from the folder dir (AT_FDCWD: the working folder, as stat does), following
// symbolic links; shown() names it in an error. errno is taken before the name is built, which
// may allocate.
// With AT_SYMLINK_NOFOLLOW in flags, a link in the last element is described itself.
template <typename Shown>
base::Result<std::optional<FileInfo>> statIfExistsAt(int dir, const std::string& path, Shown shown,
                                                     int flags = 0) {
  struct stat st;
  const char* op = flags == 0 ? "stat" : "lstat";
  if (hasNul(path)) return PathError(op, shown(), EINVAL);
  if (retryEINTR([&] { return ::fstatat(dir, path.c_str(), &st, flags); }) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<FileInfo>();
    return PathError(op, shown(), err);
  }
  return std::optional<FileInfo>(infoOf(st));
}

// A lookup where a missing entry is an error, as Stat reports it.
template <typename Shown>
base::Result<FileInfo> orMissing(base::Result<std::optional<FileInfo>> info, Shown shown) {
  if (!info.ok()) return info.error();
  if (!*info) return PathError("stat", shown(), ENOENT);
  return **info;
}

base::Result<FileInfo> lstatInfo(const std::string& path) {
  struct stat st;
  if (hasNul(path)) return PathError("lstat", path, EINVAL);
  if (retryEINTR([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return PathError("lstat", path, errno);
  }
  return infoOf(st);
}

base::Error mkdirOne(const std::string& path, uint32_t mode) {
  if (hasNul(path)) return PathError("mkdir", path, EINVAL);
  if (retryEINTR([&] { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }) != 0) {
    return PathError("mkdir", path, errno);
  }
  return {};
}

}  // namespace

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  return osError(std::move(text), err);
}

base::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string text;
  text.append(op).append(" ").append(from).append(" ").append(to).append(": ");
  text.append(std::strerror(err));
  return osError(std::move(text), err);
}

bool FileInfo::IsDir() const { return S_ISDIR(static_cast<mode_t>(mode)); }
bool FileInfo::IsRegular() const { return S_ISREG(static_cast<mode_t>(mode)); }
bool FileInfo::IsCharDevice() const { return S_ISCHR(static_cast<mode_t>(mode)); }
bool FileInfo::IsSymlink() const { return S_ISLNK(static_cast<mode_t>(mode)); }

base::Result<FileInfo> Stat(const std::string& path) {
  return orMissing(StatIfExists(path), [&] { return path; });
}

base::Result<Folder> Folder::Open(const std::string& path) {
  if (hasNul(path)) return PathError("open", path, EINVAL);
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return PathError("open", path, errno);
  return Folder(fd, path);
}

Folder::Folder(Folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<FileInfo> Folder::Stat(const std::string& rel) const {
  return orMissing(StatIfExists(rel), [&] { return Join(path_, rel); });
}

base::Result<std::optional<FileInfo>> Folder::StatIfExists(const std::string& rel) const {
  return statIfExistsAt(fd_, rel, [&] { return Join(path_, rel); });
}

base::Result<std::optional<FileInfo>> StatIfExists(const std::string& path) {
  return statIfExistsAt(AT_FDCWD, path, [&] { return path; });
}

base::Result<std::optional<FileInfo>> LstatIfExists(const std::string& path) {
  return statIfExistsAt(
      AT_FDCWD, path, [&] { return path; }, AT_SYMLINK_NOFOLLOW);
}

// Like a recursive mkdir -p: every missing parent is made with the same mode, and a folder that
// appears meanwhile (made by someone else) counts as success.
base::Error MkdirAll(const std::string& path, uint32_t mode) {
  if (auto info = Stat(path); info.ok()) {
    if (info->IsDir()) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;  // trailing separators
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;  // the last element
  if (j > 1) {
    if (auto err = MkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (auto err = mkdirOne(path, mode)) {
    if (auto info = lstatInfo(path); info.ok() && info->IsDir()) return {};
    return err;
  }
  return {};
}

base::Error Rename(const std::string& from, const std::string& to) {
  if (hasNul(from) || hasNul(to)) return LinkError("rename", from, to, EINVAL);
  if (retryEINTR([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
    return LinkError("rename", from, to, errno);
  }
  return {};
}

base::Error Exchange(const std::string& a, const std::string& b) {
  if (hasNul(a) || hasNul(b)) return LinkError("exchange", a, b, EINVAL);
  int err;
  do {
    err = os::ExchangeNames(a.c_str(), b.c_str());
  } while (err == EINTR);
  if (err == 0) return {};
  base::Error e = LinkError("exchange", a, b, err);
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) {
    return base::Error::WrapText(e.message(), ErrExchangeUnsupported);
  }
  return e;
}

base::Error Remove(const std::string& path) {
  if (hasNul(path)) return PathError("remove", path, EINVAL);
  if (retryEINTR([&] { return ::unlink(path.c_str()); }) == 0) return {};
  int unlink_err = errno;
  if (retryEINTR([&] { return ::rmdir(path.c_str()); }) == 0) return {};
  int rmdir_err = errno;
  // unlink of a folder fails with EISDIR on Linux but EPERM on macOS, so the unlink error cannot
  // tell which call met the real problem. rmdir of a file fails with ENOTDIR on both: in that
  // case the unlink error is the one that counts.
  return PathError("remove", path, rmdir_err == ENOTDIR ? unlink_err : rmdir_err);
}

base::Error Chmod(const std::string& path, uint32_t mode) {
  if (hasNul(path)) return PathError("chmod", path, EINVAL);
  if (retryEINTR([&] { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); }) != 0) {
    return PathError("chmod", path, errno);
  }
  return {};
}

base::Result<int64_t> FreeSpace(const std::string& path) {
  if (hasNul(path)) return PathError("statvfs", path, EINVAL);
  struct statvfs st {};
  if (retryEINTR([&] { return ::statvfs(path.c_str(), &st); }) != 0) {
    return PathError("statvfs", path, errno);
  }
  const unsigned long long bytes =
      static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_frsize);
  return static_cast<int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

base::Result<int64_t> FreeFiles(const std::string& path) {
  if (hasNul(path)) return PathError("statvfs", path, EINVAL);
  int64_t files = 0;
  if (int err = os::FreeFiles(path.c_str(), &files)) return PathError("statvfs", path, err);
  return files;
}

base::Result<std::string> Getwd() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) {
      int err = errno;
      return osError(std::string("getwd: ") + std::strerror(err), err);
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  auto wd = Getwd();
  if (!wd.ok()) return wd.error();
  return Join(*wd, path);
}

base::Result<std::string> EvalSymlinks(const std::string& path) {
  if (hasNul(path)) return PathError("realpath", path, EINVAL);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return PathError("realpath", path, errno);
  return std::string(resolved.get());
}

}  // namespace platform::fs
