// File system access over the POSIX calls. Every OS error is turned into a base::Error here, in
// PathError/LinkError, so the rest of the program sees one form: "<op> <path>: <strerror>".
#include "internal/platform/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/os_internal.h"

namespace platform::fs {

const base::Error ErrNotExist = base::Error::New("file does not exist");
const base::Error ErrNoSpace = base::Error::New("no space left on device");
const base::Error ErrExchangeUnsupported = base::Error::New("exchange not supported");

namespace {

// What SyncFiles and File::Sync have asked of the disk, and a failure a test wants the next
// SyncFiles to meet.
struct {
  std::atomic<int64_t> files{0};
  std::atomic<int64_t> filesystems{0};
  std::atomic<int64_t> barriers{0};
} flushes;
std::atomic<int> sync_fault{0};

// The OS error text, wrapping ErrNotExist for a missing entry and ErrNoSpace for a full disk.
base::Error osError(std::string text, int err) {
  if (err == ENOENT) return base::Error::WrapText(std::move(text), ErrNotExist);
  if (err == ENOSPC || err == EDQUOT) return base::Error::WrapText(std::move(text), ErrNoSpace);
  return base::Error::New(std::move(text));
}

// Calls f until it fails with something other than EINTR.
template <typename F>
auto retryEINTR(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// The system calls take C strings, which end at the first NUL byte: a path holding one would
// name another file. Such a path is refused, as the kernel refuses other malformed names.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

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

base::Error closedError(std::string_view op, std::string_view path) {
  return base::Error::New(std::string(op) + " " + std::string(path) + ": file already closed");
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

base::Result<std::string> ReadFile(const std::string& path) {
  return ReadFile(path, std::numeric_limits<int64_t>::max());
}

// The buffer is sized once from the file's size (one byte more, so that the read which finds
// the end needs no room of its own) and grows only if the file does. A file over the limit is
// refused before anything is allocated for it, so a huge or sparse file costs nothing.
base::Result<std::string> ReadFile(const std::string& path, int64_t limit) {
  constexpr size_t kStart = 64 * 1024;
  auto file = File::Open(path);
  if (!file.ok()) return file.error();
  auto tooLarge = [&] {
    return base::Error::New(base::Format("read %s: file is larger than %lld bytes", path.c_str(),
                                         static_cast<long long>(limit)));
  };
  const auto max = static_cast<size_t>(std::min<int64_t>(limit, PTRDIFF_MAX - 1));
  size_t cap = std::min(kStart, max + 1);
  if (auto info = Stat(path); info.ok() && info->size > 0) {
    if (info->size > limit) return tooLarge();
    cap = static_cast<size_t>(info->size) + 1;
  }
  std::string data(cap, '\0');
  size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (have > max) return tooLarge();
      data.resize(std::min(2 * data.size(), max + 1));
    }
    auto n = file->Read(std::span<char>(data.data() + have, data.size() - have));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  if (auto err = file->Close()) return err;
  return data;
}

base::Result<MappedFile> MappedFile::Open(const std::string& path, int64_t limit) {
  if (hasNul(path)) return PathError("open", path, EINVAL);
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return PathError("stat", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return PathError("read", path, EISDIR);
  }
  if (st.st_size > limit) {
    ::close(fd);
    return base::Error::New(base::Format("read %s: file is larger than %lld bytes", path.c_str(),
                                         static_cast<long long>(limit)));
  }
  if (st.st_size <= 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
  // All pages at once: one call instead of a fault per page as they are read.
  flags |= MAP_POPULATE;
#endif
  const auto size = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
  const int err = errno;
  ::close(fd);
  if (addr == MAP_FAILED) return PathError("mmap", path, err);
  return MappedFile(addr, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (addr_) ::munmap(addr_, size_);
}

base::Error WriteFile(const std::string& path, std::string_view data, uint32_t mode) {
  auto file = File::Create(path, mode);
  if (!file.ok()) return file.error();
  base::Error err = file->Write(data);
  base::Error close_err = file->Close();
  return err ? err : close_err;
}

// One write(2) for the whole text, as a key file is a few bytes: a short write counts as a
// failure, and the error is that of the last call that failed.
base::Error WriteNewFile(const std::string& path, std::string_view data, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return PathError("create", path, errno);
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = ::fsync(fd) == 0 && ok;
  int close_rc = ::close(fd);
  if (!ok || close_rc != 0) {
    int e = errno;
    Remove(path);
    return PathError("write", path, e);
  }
  return {};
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

base::Result<File> File::Open(const std::string& path) {
  if (hasNul(path)) return PathError("open", path, EINVAL);
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return PathError("open", path, errno);
  return File(fd, path);
}

base::Result<File> File::OpenReadWrite(const std::string& path) {
  if (hasNul(path)) return PathError("open", path, EINVAL);
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
  if (fd < 0) return PathError("open", path, errno);
  return File(fd, path);
}

base::Result<File> File::Create(const std::string& path, uint32_t mode) {
  if (hasNul(path)) return PathError("open", path, EINVAL);
  int fd = retryEINTR([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  });
  if (fd < 0) return PathError("open", path, errno);
  return File(fd, path);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return closedError("read", path_);
  ssize_t n = retryEINTR([&] { return ::read(fd_, buf.data(), buf.size()); });
  if (n < 0) return PathError("read", path_, errno);
  return static_cast<size_t>(n);
}

base::Error File::Write(std::string_view data) {
  if (fd_ < 0) return closedError("write", path_);
  while (!data.empty()) {
    ssize_t n = retryEINTR([&] { return ::write(fd_, data.data(), data.size()); });
    if (n < 0) return PathError("write", path_, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error File::Truncate(int64_t size) {
  if (fd_ < 0) return closedError("truncate", path_);
  if (retryEINTR([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0) {
    return PathError("truncate", path_, errno);
  }
  return {};
}

base::Error File::Seek(int64_t offset) {
  if (fd_ < 0) return closedError("seek", path_);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return PathError("seek", path_, errno);
  return {};
}

base::Error File::Sync() {
  if (fd_ < 0) return closedError("sync", path_);
  flushes.files.fetch_add(1, std::memory_order_relaxed);
  if (os::FullSync(fd_)) return {};
  if (retryEINTR([&] { return ::fsync(fd_); }) != 0) return PathError("sync", path_, errno);
  return {};
}

// A barrier holds one open file of each file system it met, for the flush of that file system
// at the end; there is rarely more than one.
base::Error SyncFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  flushes.barriers.fetch_add(1, std::memory_order_relaxed);
  if (int err = sync_fault.exchange(0)) return PathError("sync", paths[0], err);
  std::vector<std::pair<dev_t, File>> through;
  auto keep = [&](dev_t dev, auto&& open) -> base::Error {
    for (const auto& t : through) {
      if (t.first == dev) return {};
    }
    base::Result<File> f = open();
    if (!f.ok()) return f.error();
    through.emplace_back(dev, std::move(*f));
    return {};
  };
  for (const std::string& path : paths) {
    struct stat st;
    if (os::kSyncEachFile) {
      base::Result<File> f = File::Open(path);
      if (!f.ok()) return f.error();
      if (retryEINTR([&] { return ::fsync(f->fd_); }) != 0) return PathError("sync", path, errno);
      if (::fstat(f->fd_, &st) != 0) return PathError("fstat", path, errno);
      if (auto err = keep(st.st_dev, [&] { return std::move(f); })) return err;
    } else {
      if (hasNul(path)) return PathError("stat", path, EINVAL);
      if (retryEINTR([&] { return ::stat(path.c_str(), &st); }) != 0) {
        return PathError("stat", path, errno);
      }
      if (auto err = keep(st.st_dev, [&] { return File::Open(path); })) return err;
    }
  }
  for (auto& [dev, file] : through) {
    flushes.filesystems.fetch_add(1, std::memory_order_relaxed);
    if (int err = os::SyncFileSystem(file.fd_)) return PathError("sync", file.path(), err);
  }
  return {};
}

FlushCounts Flushes() {
  return {flushes.files.load(std::memory_order_relaxed),
          flushes.filesystems.load(std::memory_order_relaxed),
          flushes.barriers.load(std::memory_order_relaxed)};
}

void FailNextSyncFiles(int err) { sync_fault.store(err); }

// The descriptor is released whatever close reports (also on EINTR), so it is never closed twice.
base::Error File::Close() {
  if (fd_ < 0) return closedError("close", path_);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return PathError("close", path_, errno);
  return {};
}

base::Result<StagedFile> StagedFile::Create(const std::string& staging, uint32_t mode) {
  base::Result<File> file = File::Create(staging, mode);
  if (!file.ok()) return file.error();
  return StagedFile(std::move(*file));
}

base::Result<StagedFile> StagedFile::CreateUnique(const std::string& prefix, uint32_t mode) {
  if (hasNul(prefix)) return PathError("open", prefix, EINVAL);
  // The process id tells processes apart, the counter this process's files, and the random part
  // a process whose id the system has given out again; O_EXCL settles whatever still clashes.
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  for (int attempt = 0;; ++attempt) {
    const uint64_t n = counter.fetch_add(1);
    const std::string path =
        base::Format("%s.%d-%08llx%04llx.part", prefix.c_str(), static_cast<int>(::getpid()),
                     static_cast<unsigned long long>((seed ^ (n * 0x9E3779B97F4A7C15ull)) >> 32),
                     static_cast<unsigned long long>(n & 0xFFFF));
    const int fd = retryEINTR([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    });
    if (fd >= 0) return StagedFile(File(fd, path));
    if (errno != EEXIST || attempt == 100) return PathError("create", path, errno);
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)),
      open_(std::exchange(other.open_, false)),
      committed_(std::exchange(other.committed_, true)) {}

StagedFile::~StagedFile() {
  if (committed_) return;
  if (open_) (void)file_.Close();
  (void)Remove(file_.path());
}

base::Error StagedFile::Write(std::string_view data) { return file_.Write(data); }

base::Error StagedFile::Close(bool sync) {
  base::Error err;
  if (sync) err = file_.Sync();
  open_ = false;
  base::Error close_err = file_.Close();
  return err ? err : close_err;
}

base::Error StagedFile::Commit(const std::string& target) {
  if (open_) {
    if (base::Error err = Close(false)) return err;
  }
  if (base::Error err = Rename(file_.path(), target)) return err;
  committed_ = true;
  return {};
}

// The lexical operations follow the rules of Go's path/filepath on systems with "/" as the
// only separator, so paths print and compare the same way in every message.
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/" || path == ".") return true;
  const bool rooted = path[0] == '/';
  // ".." stays only at the start of a relative path, where there is nothing to remove.
  bool leading = !rooted;
  size_t i = rooted ? 1 : 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") return false;
    if (elem != "..") {
      leading = false;
    } else if (!leading) {
      return false;
    }
    if (j == path.size()) return true;
    i = j + 1;
  }
}

std::string Clean(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be shortened by a ".." element
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  if (IsClean(joined)) return joined;
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return Clean(path.substr(0, i));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.empty()) return "/";
  return std::string(path);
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
