// Open files and whole files: File, reads and writes of whole files, MappedFile, StagedFile,
// and SyncFiles with the flush counts the tests ask for.
#include "internal/platform/fs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/fs_internal.h"
#include "internal/platform/os_internal.h"

namespace platform::fs {

namespace {

// What SyncFiles and File::Sync have asked of the disk, and a failure a test wants the next
// SyncFiles to meet.
struct {
  std::atomic<int64_t> files{0};
  std::atomic<int64_t> filesystems{0};
  std::atomic<int64_t> barriers{0};
} flushes;
std::atomic<int> sync_fault{0};

base::Error closedError(std::string_view op, std::string_view path) {
  return base::Error::New(std::string(op) + " " + std::string(path) + ": file already closed");
}

}  // namespace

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

}  // namespace platform::fs
