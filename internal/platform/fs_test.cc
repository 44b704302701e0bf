#include "internal/platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/testing/testing.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

uint32_t permBits(const std::string& path) {
  auto info = Stat(path);
  EXPECT_TRUE(info.ok()) << info.error().message();
  return info.ok() ? info->mode & 07777 : 0;
}

TEST(Stat, KindsAndErrors) {
  ztest::TempDir tmp;
  std::string file = tmp.Write("file", "12345");
  auto info = Stat(file);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->size, 5);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_FALSE(info->IsDir());

  auto dir = Stat(tmp.path());
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->IsDir());
  EXPECT_FALSE(dir->IsRegular());

  auto null = Stat("/dev/null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->IsCharDevice());

  std::string missing = tmp.Path("missing");
  auto gone = Stat(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrNotExist));
  EXPECT_EQ(gone.error().message(), "stat " + missing + ": No such file or directory");

  // A regular file where a folder belongs is a different fault from a missing entry.
  std::string through = file + "/x";
  auto notdir = Stat(through);
  ASSERT_FALSE(notdir.ok());
  EXPECT_FALSE(notdir.error().Is(ErrNotExist));
  EXPECT_EQ(notdir.error().message(), "stat " + through + ": Not a directory");
}

TEST(Stat, FollowsSymlinks) {
  ztest::TempDir tmp;
  std::string target = tmp.Write("target", "abc");
  stdfs::create_symlink(target, tmp.Path("link"));
  auto info = Stat(tmp.Path("link"));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 3);

  stdfs::create_symlink(tmp.Path("nowhere"), tmp.Path("dangling"));
  EXPECT_TRUE(Stat(tmp.Path("dangling")).error().Is(ErrNotExist));
}

// A link in the last element is described itself, one above it is followed; a missing entry,
// a dangling link's target or a link through a file are told apart as Stat tells them.
TEST(LstatIfExists, DescribesTheLinkItself) {
  ztest::TempDir tmp;
  std::string target = tmp.Write("dir/target", "abc");
  stdfs::create_symlink(target, tmp.Path("link"));
  stdfs::create_symlink(tmp.Path("dir"), tmp.Path("dirlink"));
  stdfs::create_symlink(tmp.Path("nowhere"), tmp.Path("dangling"));
  struct Case {
    std::string rel;
    bool exists;
    bool link;
    bool regular;
  } cases[] = {
      {"link", true, true, false},           {"dirlink", true, true, false},
      {"dirlink/target", true, false, true}, {"dangling", true, true, false},
      {"missing", false, false, false},      {"dir", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto info = LstatIfExists(tmp.Path(c.rel));
    ASSERT_TRUE(info.ok()) << info.error().message();
    ASSERT_EQ(info->has_value(), c.exists);
    if (!c.exists) continue;
    EXPECT_EQ((*info)->IsSymlink(), c.link);
    EXPECT_EQ((*info)->IsRegular(), c.regular);
  }
  auto through = LstatIfExists(target + "/x");
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().message(), "lstat " + target + "/x: Not a directory");
}

// A lookup below an open folder is the lookup of the joined path, in every outcome.
TEST(Folder, StatIsStatOfTheJoinedPath) {
  ztest::TempDir tmp;
  tmp.Write("sub/deeper/file", "12345");
  tmp.Write("plain", "x");
  stdfs::create_symlink(tmp.Path("sub/deeper/file"), tmp.Path("sub/link"));
  stdfs::create_symlink(tmp.Path("nowhere"), tmp.Path("dangling"));
  auto folder = Folder::Open(tmp.path());
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  for (const std::string& rel : std::vector<std::string>{
           "sub/deeper/file", "sub/link", "sub", "missing", "sub/missing/file", "plain/child",
           "dangling", "sub/./deeper/file", std::string("sub\0x", 5)}) {
    SCOPED_TRACE(rel);
    auto maybe = folder->StatIfExists(rel);
    auto want_maybe = StatIfExists(Join(tmp.path(), rel));
    ASSERT_EQ(maybe.ok(), want_maybe.ok());
    if (want_maybe.ok()) {
      EXPECT_EQ(maybe->has_value(), want_maybe->has_value());
    } else {
      EXPECT_EQ(maybe.error().message(), want_maybe.error().message());
    }
    auto got = folder->Stat(rel);
    auto want = Stat(Join(tmp.path(), rel));
    // Only a missing entry is no information rather than an error.
    EXPECT_EQ(want_maybe.ok() && !*want_maybe, !want.ok() && want.error().Is(ErrNotExist));
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(got->size, want->size);
      EXPECT_EQ(got->mtime_ns, want->mtime_ns);
      EXPECT_EQ(got->mode, want->mode);
      EXPECT_TRUE(SameFile(*got, *want));
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
      EXPECT_EQ(got.error().Is(ErrNotExist), want.error().Is(ErrNotExist));
    }
  }
  // Moved, the folder still answers.
  Folder moved = std::move(*folder);
  EXPECT_EQ(moved.Stat("plain")->size, 1);

  EXPECT_EQ(Folder::Open(tmp.Path("plain")).error().message(),
            "open " + tmp.Path("plain") + ": Not a directory");
  EXPECT_TRUE(Folder::Open(tmp.Path("missing")).error().Is(ErrNotExist));
}

// One file is one file through every name that reaches it (a hard link, a link followed, a
// renamed name); a copy with the same bytes, a link described itself or a folder is another.
TEST(Stat, SameFileByDeviceAndInode) {
  ztest::TempDir tmp;
  const std::string file = tmp.Write("dir/file", "abc");
  tmp.Write("copy", "abc");
  stdfs::create_hard_link(file, tmp.Path("hard"));
  stdfs::create_symlink(file, tmp.Path("link"));
  stdfs::create_symlink(tmp.Path("dir"), tmp.Path("dirlink"));
  auto original = Stat(file);
  ASSERT_TRUE(original.ok()) << original.error().message();
  struct Case {
    std::string path;
    bool lstat;
    bool same;
  } cases[] = {
      {tmp.Path("hard"), false, true},        {tmp.Path("link"), false, true},
      {tmp.Path("dirlink/file"), true, true}, {tmp.Path("dir/./file"), false, true},
      {tmp.Path("link"), true, false},        {tmp.Path("copy"), false, false},
      {tmp.Path("dir"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.lstat ? " (lstat)" : ""));
    auto info = c.lstat ? LstatIfExists(c.path) : StatIfExists(c.path);
    ASSERT_TRUE(info.ok() && info->has_value());
    EXPECT_EQ(SameFile(**info, *original), c.same);
  }
  // A rename keeps the file; the name it leaves is free for another.
  ASSERT_FALSE(Rename(file, tmp.Path("renamed")));
  tmp.Write("dir/file", "abc");
  EXPECT_TRUE(SameFile(*Stat(tmp.Path("renamed")), *original));
  EXPECT_FALSE(SameFile(*Stat(file), *original));
}

TEST(Stat, MtimeKeepsNanoseconds) {
  ztest::TempDir tmp;
  std::string file = tmp.Write("file", "x");
  struct timespec times[2] = {{1700000000, 5}, {1712345678, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto info = Stat(file);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mtime_ns, int64_t{1712345678123456789});

  struct timespec before_epoch[2] = {{0, 0}, {-2, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(Stat(file)->mtime_ns, int64_t{-1500000000});
}

TEST(ReadWriteFile, RoundTripAndErrors) {
  ztest::TempDir tmp;
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string path = tmp.Path("data");
  ASSERT_TRUE(WriteFile(path, data, 0644).ok());
  auto back = ReadFile(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, data);

  ASSERT_TRUE(WriteFile(path, "short", 0644).ok());
  EXPECT_EQ(*ReadFile(path), "short") << "an existing file is truncated";

  auto missing = ReadFile(tmp.Path("missing"));
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.Path("missing") + ": No such file or directory");

  auto dir = ReadFile(tmp.path());
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": Is a directory");

  base::Error into_dir = WriteFile(tmp.path(), "x", 0644);
  EXPECT_EQ(into_dir.message(), "open " + tmp.path() + ": Is a directory");
  EXPECT_FALSE(into_dir.Is(ErrNotExist));
}

TEST(ReadWriteFile, LimitRefusesLargerFilesWithoutMakingRoomForThem) {
  ztest::TempDir tmp;
  const std::string path = tmp.Write("data", std::string(1000, 'x'));
  struct Case {
    int64_t limit;
    bool ok;
  } cases[] = {{1000, true}, {5000, true}, {999, false}, {0, false}};
  for (const Case& c : cases) {
    auto got = ReadFile(path, c.limit);
    EXPECT_EQ(got.ok(), c.ok) << c.limit;
    if (c.ok) {
      EXPECT_EQ(got->size(), 1000u) << c.limit;
    } else {
      EXPECT_EQ(got.error().message(), base::Format("read %s: file is larger than %lld bytes",
                                                    path.c_str(), static_cast<long long>(c.limit)));
    }
  }

  // A sparse file of a terabyte: without the limit the whole size would be allocated at once.
  const std::string sparse = tmp.Write("sparse", "");
  ASSERT_EQ(::truncate(sparse.c_str(), int64_t{1} << 40), 0) << std::strerror(errno);
  EXPECT_FALSE(ReadFile(sparse, 1 << 20).ok());

  // A file that reports no size (as many under /proc do) is read up to the limit.
  if (Stat("/proc/self/status").ok()) {
    EXPECT_TRUE(ReadFile("/proc/self/status", 1 << 20).ok());
    EXPECT_FALSE(ReadFile("/proc/self/status", 10).ok());
  }
}

TEST(MappedFile, ContentLimitAndErrors) {
  ztest::TempDir tmp;
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string path = tmp.Write("data", data);
  {
    auto mapped = MappedFile::Open(path, 100000);
    ASSERT_TRUE(mapped.ok()) << mapped.error().message();
    // Replaced by a rename while mapped: the mapping keeps what it had.
    ASSERT_TRUE(WriteFile(tmp.Path("next"), "next", 0644).ok());
    ASSERT_TRUE(Rename(tmp.Path("next"), path).ok());
    MappedFile moved = std::move(*mapped);
    EXPECT_EQ(moved.data(), data);
    EXPECT_TRUE(mapped->data().empty());
  }
  auto empty = MappedFile::Open(tmp.Write("empty", ""), 10);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->data().empty());

  auto large = MappedFile::Open(path, 3);
  EXPECT_EQ(large.error().message(), "read " + path + ": file is larger than 3 bytes");
  auto missing = MappedFile::Open(tmp.Path("missing"), 10);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.Path("missing") + ": No such file or directory");
  auto dir = MappedFile::Open(tmp.path(), 1 << 20);
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": Is a directory");
}

TEST(File, CreateModeUnderUmask) {
  ztest::TempDir tmp;
  {
    ScopedUmask mask(022);
    auto f = File::Create(tmp.Path("a"), 0666);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(permBits(tmp.Path("a")), 0644u);
  }
  {
    ScopedUmask mask(077);
    ASSERT_TRUE(WriteFile(tmp.Path("b"), "x", 0644).ok());
    EXPECT_EQ(permBits(tmp.Path("b")), 0600u);
    // The mode applies to new files only.
    ASSERT_TRUE(File::Create(tmp.Path("a"), 0600).ok());
    EXPECT_EQ(permBits(tmp.Path("a")), 0644u);
  }
}

TEST(File, TruncatesWritesSyncsAndCloses) {
  ztest::TempDir tmp;
  std::string path = tmp.Write("f", "a much longer old content that must disappear");
  auto f = File::Create(path, 0644);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->path(), path);
  ASSERT_TRUE(f->Write("new").ok());
  ASSERT_TRUE(f->Write("").ok());
  ASSERT_TRUE(f->Write(" data").ok());
  EXPECT_TRUE(f->Sync().ok());
  EXPECT_TRUE(f->Close().ok());
  EXPECT_EQ(ztest::ReadFileOrDie(path), "new data");

  EXPECT_EQ(f->Close().message(), "close " + path + ": file already closed");
  EXPECT_EQ(f->Write("x").message(), "write " + path + ": file already closed");
  EXPECT_EQ(f->Sync().message(), "sync " + path + ": file already closed");

  // A file opened for reading cannot be written to.
  auto r = File::Open(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Write("x").message(), "write " + path + ": Bad file descriptor");
}

// Files of one folder share a file system: one flush covers them all, and the counts say so.
TEST(SyncFiles, OneFlushPerFileSystemAndErrors) {
  ztest::TempDir tmp;
  std::vector<std::string> paths;
  for (const char* name : {"a", "sub/b", "sub/deeper/c"}) paths.push_back(tmp.Write(name, name));
  const FlushCounts before = Flushes();
  ASSERT_TRUE(SyncFiles(paths).ok());
  FlushCounts after = Flushes();
  EXPECT_EQ(after.barriers - before.barriers, 1);
  EXPECT_EQ(after.filesystems - before.filesystems, 1);
  EXPECT_EQ(after.files - before.files, 0) << "File::Sync is not how a barrier flushes";
  EXPECT_EQ(ztest::ReadFileOrDie(paths[1]), "sub/b");

  ASSERT_TRUE(SyncFiles({}).ok());
  EXPECT_EQ(Flushes().filesystems, after.filesystems) << "nothing to flush";

  // A missing file fails the barrier and names the file.
  paths.push_back(tmp.Path("gone"));
  base::Error err = SyncFiles(paths);
  EXPECT_TRUE(err.Is(ErrNotExist)) << err.message();
  EXPECT_TRUE(err.message().ends_with(tmp.Path("gone") + ": No such file or directory"))
      << err.message();

  // The failure a test asks for comes once, before anything is flushed.
  after = Flushes();
  FailNextSyncFiles(EIO);
  EXPECT_EQ(SyncFiles({paths[0]}).message(), "sync " + paths[0] + ": Input/output error");
  EXPECT_EQ(Flushes().filesystems, after.filesystems);
  EXPECT_TRUE(SyncFiles({paths[0]}).ok());
}

TEST(File, ReadsToEndOfFile) {
  ztest::TempDir tmp;
  std::string path = tmp.Write("f", "hello world");
  auto f = File::Open(path);
  ASSERT_TRUE(f.ok());
  char buf[4];
  std::string got;
  for (;;) {
    auto n = f->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");

  // Moving hands the descriptor over; the moved-from file no longer holds it.
  File moved = std::move(*f);
  EXPECT_TRUE(moved.Close().ok());

  auto w = File::Create(tmp.Path("w"), 0644);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Read(buf).error().message(), "read " + tmp.Path("w") + ": Bad file descriptor");
}

TEST(Rename, ReplacesTargetAndReportsBothPaths) {
  ztest::TempDir tmp;
  std::string from = tmp.Write("from", "new");
  std::string to = tmp.Write("to", "old and longer");
  ASSERT_TRUE(Rename(from, to).ok());
  EXPECT_EQ(ztest::ReadFileOrDie(to), "new");
  EXPECT_FALSE(stdfs::exists(from));

  base::Error err = Rename(from, to);
  EXPECT_TRUE(err.Is(ErrNotExist));
  EXPECT_EQ(err.message(), "rename " + from + " " + to + ": No such file or directory");

  // A folder with content where the file should go.
  tmp.Write("busy/inside", "x");
  err = Rename(to, tmp.Path("busy"));
  EXPECT_FALSE(err.Is(ErrNotExist));
  EXPECT_EQ(err.message().rfind("rename " + to + " " + tmp.Path("busy") + ": ", 0), 0u)
      << err.message();
  EXPECT_EQ(ztest::ReadFileOrDie(to), "new");
}

// The exchange on the file systems at hand: the test folder's, and tmpfs where it is mounted.
TEST(Exchange, SwapsTwoNamesInOneStep) {
  std::vector<std::optional<std::string>> bases = {std::nullopt};
  int tested = 0;
  std::vector<std::string> unsupported;
  if (stdfs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
    bases.push_back("/dev/shm");
  }
  for (const auto& base : bases) {
    SCOPED_TRACE(base.value_or("$TMPDIR"));
    std::optional<ztest::EnvGuard> tmpdir;
    if (base) tmpdir.emplace("TMPDIR", base);
    ztest::TempDir tmp;
    std::string a = tmp.Write("a", "first");
    std::string b = tmp.Write("b", "second, longer");
    ASSERT_EQ(::chmod(a.c_str(), 0755), 0);
    base::Error err = Exchange(a, b);
    if (err.Is(ErrExchangeUnsupported)) {
      unsupported.push_back(err.message());
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    ++tested;
    EXPECT_EQ(ztest::ReadFileOrDie(a), "second, longer");
    EXPECT_EQ(ztest::ReadFileOrDie(b), "first");
    EXPECT_EQ(permBits(b), 0755u) << "the file itself moves, with its permission bits";

    // One name missing: nothing changes, and the error is not the unsupported one.
    std::string missing = tmp.Path("missing");
    err = Exchange(missing, a);
    EXPECT_TRUE(err.Is(ErrNotExist));
    EXPECT_FALSE(err.Is(ErrExchangeUnsupported));
    EXPECT_EQ(err.message(), "exchange " + missing + " " + a + ": No such file or directory");
    EXPECT_EQ(ztest::ReadFileOrDie(a), "second, longer");
    EXPECT_FALSE(stdfs::exists(missing));
  }
  if (tested == 0) GTEST_SKIP() << "no file system here exchanges names: " << unsupported[0];
}

TEST(StagedFile, CommitReplacesTargetWhole) {
  ztest::TempDir tmp;
  std::string target = tmp.Write("state.json", "old");
  for (bool sync : {false, true}) {
    auto staged = StagedFile::Create(target + ".part", 0644);
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    ASSERT_FALSE(staged->Write("new ")) << "sync " << sync;
    ASSERT_FALSE(staged->Write("text")) << "sync " << sync;
    EXPECT_EQ(ztest::ReadFileOrDie(target), "old") << "target untouched before the commit";
    ASSERT_FALSE(staged->Close(sync)) << "sync " << sync;
    base::Error err = staged->Commit(target);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(ztest::ReadFileOrDie(target), "new text") << "sync " << sync;
    EXPECT_FALSE(stdfs::exists(target + ".part")) << "sync " << sync;
    tmp.Write("state.json", "old");
  }
}

// Whatever fails, or when the writer gives up, the staging file is gone and the target is as
// it was.
TEST(StagedFile, FailureLeavesNoStagingFile) {
  struct Case {
    const char* name;
    bool folder_target;  // a folder with an entry stands where the file belongs
    bool commit;         // false: the object goes out of scope without a commit
    std::string want;    // Commit's error text after the target path
  };
  const Case cases[] = {
      {"rename onto a folder", true, true, ": Is a directory"},
      {"abandoned", false, false, ""},
  };
  for (const Case& c : cases) {
    ztest::TempDir tmp;
    std::string target = c.folder_target ? tmp.Path("target") : tmp.Write("target", "old");
    if (c.folder_target) tmp.Write("target/keep", "");
    std::string staging = target + ".part.7";
    {
      auto staged = StagedFile::Create(staging, 0600);
      ASSERT_TRUE(staged.ok()) << c.name << ": " << staged.error().message();
      ASSERT_FALSE(staged->Write("new")) << c.name;
      EXPECT_TRUE(stdfs::exists(staging)) << c.name;
      if (c.commit) {
        base::Error err = staged->Commit(target);
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err.message(), "rename " + staging + " " + target + c.want) << c.name;
      }
    }
    EXPECT_FALSE(stdfs::exists(staging)) << c.name;
    if (!c.folder_target) {
      EXPECT_EQ(ztest::ReadFileOrDie(target), "old") << c.name;
    }
  }
}

// Two writers of one target never share a staging file, and an abandoned one goes.
TEST(StagedFile, UniqueNamesAreNeverShared) {
  ztest::TempDir tmp;
  const std::string prefix = tmp.Path(".manifest.json");
  std::string first_path;
  {
    auto first = StagedFile::CreateUnique(prefix, 0644);
    auto second = StagedFile::CreateUnique(prefix, 0644);
    ASSERT_TRUE(first.ok() && second.ok());
    first_path = first->path();
    EXPECT_NE(first->path(), second->path());
    for (const std::string& p : {first->path(), second->path()}) {
      EXPECT_TRUE(p.starts_with(prefix + "." + std::to_string(::getpid()) + "-")) << p;
      EXPECT_TRUE(p.ends_with(".part")) << p;
    }
    ASSERT_FALSE(first->Write("first"));
    ASSERT_FALSE(second->Write("second"));
    ASSERT_FALSE(second->Commit(tmp.Path("manifest.json")));
  }
  EXPECT_EQ(ztest::ReadFileOrDie(tmp.Path("manifest.json")), "second");
  EXPECT_FALSE(stdfs::exists(first_path));
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(tmp.path())) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{tmp.Path("manifest.json")});

  auto missing = StagedFile::CreateUnique(tmp.Path("no/such/x"), 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(platform::fs::ErrNotExist)) << missing.error().message();
}

TEST(MkdirAll, CreatesParentsAndToleratesExisting) {
  ztest::TempDir tmp;
  ScopedUmask mask(022);
  std::string deep = tmp.Path("a/b/c/");
  ASSERT_TRUE(MkdirAll(deep, 0777).ok());
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("a/b/c")));
  EXPECT_EQ(permBits(tmp.Path("a")), 0755u);
  EXPECT_EQ(permBits(tmp.Path("a/b/c")), 0755u);
  EXPECT_TRUE(MkdirAll(tmp.Path("a/b"), 0700).ok());
  EXPECT_EQ(permBits(tmp.Path("a/b")), 0755u) << "an existing folder is left as it is";
  EXPECT_TRUE(MkdirAll(tmp.Path("a//b/./c/d"), 0755).ok());
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("a/b/c/d")));
}

TEST(MkdirAll, FileInTheWay) {
  ztest::TempDir tmp;
  std::string file = tmp.Write("file", "x");
  base::Error err = MkdirAll(file, 0755);
  EXPECT_EQ(err.message(), "mkdir " + file + ": Not a directory");
  EXPECT_FALSE(err.Is(ErrNotExist));

  err = MkdirAll(file + "/sub/deeper", 0755);
  EXPECT_EQ(err.message(), "mkdir " + file + ": Not a directory");
  EXPECT_EQ(ztest::ReadFileOrDie(file), "x");
}

TEST(Remove, FilesEmptyFoldersAndErrors) {
  ztest::TempDir tmp;
  std::string file = tmp.Write("file", "x");
  EXPECT_TRUE(Remove(file).ok());
  EXPECT_FALSE(stdfs::exists(file));

  ASSERT_TRUE(stdfs::create_directory(tmp.Path("empty")));
  EXPECT_TRUE(Remove(tmp.Path("empty")).ok());
  EXPECT_FALSE(stdfs::exists(tmp.Path("empty")));

  tmp.Write("full/inside", "x");
  base::Error err = Remove(tmp.Path("full"));
  EXPECT_EQ(err.message(), "remove " + tmp.Path("full") + ": Directory not empty");
  EXPECT_TRUE(stdfs::exists(tmp.Path("full/inside")));

  err = Remove(file);
  EXPECT_TRUE(err.Is(ErrNotExist));
  EXPECT_EQ(err.message(), "remove " + file + ": No such file or directory");

  // A symbolic link is removed, not what it points to.
  std::string target = tmp.Write("target", "x");
  stdfs::create_symlink(target, tmp.Path("link"));
  EXPECT_TRUE(Remove(tmp.Path("link")).ok());
  EXPECT_TRUE(stdfs::exists(target));
}

TEST(Chmod, SetsExactBits) {
  ztest::TempDir tmp;
  ScopedUmask mask(077);
  std::string file = tmp.Write("file", "x");
  ASSERT_TRUE(Chmod(file, 0755).ok());
  EXPECT_EQ(permBits(file), 0755u) << "the file-creation mask does not apply";
  ASSERT_TRUE(Chmod(file, 0600).ok());
  EXPECT_EQ(permBits(file), 0600u);

  base::Error err = Chmod(tmp.Path("missing"), 0755);
  EXPECT_TRUE(err.Is(ErrNotExist));
  EXPECT_EQ(err.message(), "chmod " + tmp.Path("missing") + ": No such file or directory");
}

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/../c", "../c"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../../..", "/"},
      {"..a/.b/...", "..a/.b/..."},
      {"client/cuo", "client/cuo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
  }
}

// IsClean must agree with Clean on every path of up to eight of the characters that matter.
TEST(Path, IsCleanAgreesWithClean) {
  const char kAlphabet[] = {'a', '.', '/'};
  std::vector<std::string> paths = {""};
  for (size_t begin = 0; begin < paths.size(); ++begin) {
    if (paths[begin].size() == 8) break;
    for (char c : kAlphabet) paths.push_back(paths[begin] + c);
  }
  for (const std::string& p : paths) {
    EXPECT_EQ(IsClean(p), Clean(p) == p) << "IsClean(\"" << p << "\")";
  }
}

TEST(Path, JoinDirBase) {
  struct JoinCase {
    const char* a;
    const char* b;
    const char* want;
  } joins[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"", "/b/", "/b"},
      {"a", "b", "a/b"},
      {"/root/", "/client//cuo", "/root/client/cuo"},
      {"/root", "../x", "/x"},
      {"/", "x", "/x"},
      {"a/b", "../../..", ".."},
  };
  for (const JoinCase& c : joins) {
    EXPECT_EQ(Join(c.a, c.b), c.want) << "Join(\"" << c.a << "\", \"" << c.b << "\")";
  }

  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", "."},
      {"a", ".", "a"},
      {"/a", "/", "a"},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"a/b", "a", "b"},
      {"a/b/", "a/b", "b"},
      {"/x/y/z.exe", "/x/y", "z.exe"},
      {"/x//y/../z", "/x", "z"},
      {"./a", ".", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(\"" << c.in << "\")";
    EXPECT_EQ(Base(c.in), c.base) << "Base(\"" << c.in << "\")";
  }
}

TEST(Path, AbsAndGetwd) {
  std::string cwd = stdfs::current_path().string();
  auto wd = Getwd();
  ASSERT_TRUE(wd.ok());
  EXPECT_EQ(*wd, cwd);

  EXPECT_EQ(*Abs("sub/../x/./y"), cwd == "/" ? "/x/y" : cwd + "/x/y");
  EXPECT_EQ(*Abs(""), cwd);
  EXPECT_EQ(*Abs("/a//b/../c/"), "/a/c") << "an absolute path is only cleaned";
}

TEST(Path, EvalSymlinks) {
  ztest::TempDir tmp;
  tmp.Write("real/bin/launcher", "x");
  stdfs::create_directory_symlink(tmp.Path("real"), tmp.Path("link"));
  stdfs::create_symlink("bin/launcher", tmp.Path("real/relative"));

  auto got = EvalSymlinks(tmp.Path("link/bin/launcher"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, tmp.Path("real/bin/launcher"));
  EXPECT_EQ(*EvalSymlinks(tmp.Path("link/relative")), tmp.Path("real/bin/launcher"));
  EXPECT_EQ(*EvalSymlinks(tmp.Path("real/./bin/../bin")), tmp.Path("real/bin"));

  auto missing = EvalSymlinks(tmp.Path("link/none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "realpath " + tmp.Path("link/none") + ": No such file or directory");
}

}  // namespace
}  // namespace platform::fs

namespace platform::fs {
namespace {

TEST(Path, ANulByteNeverNamesAnotherFile) {
  ztest::TempDir tmp;
  std::string file = tmp.Write("tiledata.mul", "x");
  const std::string with_nul = file + std::string("\0.part", 6);
  EXPECT_EQ(Stat(with_nul).error().message(), "stat " + with_nul + ": Invalid argument");
  EXPECT_FALSE(File::Create(with_nul, 0644).ok());
  EXPECT_FALSE(File::Open(with_nul).ok());
  EXPECT_FALSE(Rename(with_nul, tmp.Path("other")).ok());
  EXPECT_FALSE(Remove(with_nul).ok());
  EXPECT_FALSE(MkdirAll(tmp.Path(std::string("d\0e", 3)), 0755).ok());
  EXPECT_EQ(ztest::ReadFileOrDie(file), "x") << "the file before the NUL is untouched";
}

TEST(FreeSpace, OfAFolderAndOfNothing) {
  ztest::TempDir tmp;
  auto free = FreeSpace(tmp.path());
  ASSERT_TRUE(free.ok()) << free.error().message();
  EXPECT_GT(*free, 0);
  auto missing = FreeSpace(tmp.Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "statvfs " + tmp.Path("missing") + ": No such file or directory");
}

// The file entries left on a disk with a fixed number of them, counted down by a file and a
// folder and back up by their removal; a disk without such a number says so.
TEST(FreeFiles, CountedOnASmallDiskAndUnknownWithoutALimit) {
  ztest::TempDir tmp;
  {
    ztest::Tmpfs disk(tmp.Path("disk"), 1 << 20, 8);
    if (!disk.Mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    auto files = [&] {
      auto n = FreeFiles(tmp.Path("disk"));
      EXPECT_TRUE(n.ok()) << n.error().message();
      return n.ok() ? *n : -2;
    };
    EXPECT_EQ(files(), 7) << "the root folder takes one";
    ASSERT_FALSE(MkdirAll(tmp.Path("disk/a/b"), 0755));
    ASSERT_FALSE(WriteFile(tmp.Path("disk/a/b/f"), "x", 0644));
    EXPECT_EQ(files(), 4);
    ASSERT_FALSE(Remove(tmp.Path("disk/a/b/f")));
    EXPECT_EQ(files(), 5);
  }
  {
    ztest::Tmpfs unlimited(tmp.Path("unlimited"), 1 << 20, 0);
    ASSERT_TRUE(unlimited.Mounted());
    auto n = FreeFiles(tmp.Path("unlimited"));
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, -1);
  }
  auto missing = FreeFiles(tmp.Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "statvfs " + tmp.Path("missing") + ": No such file or directory");
}

// A staging file opened again keeps its content; cut and written on, it holds the kept prefix
// and the new bytes.
TEST(File, OpenReadWriteKeepsAndTruncateCuts) {
  ztest::TempDir tmp;
  const std::string path = tmp.Write("f.part", "keep-this-drop");
  auto file = File::OpenReadWrite(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  char buf[9];
  auto n = file->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "keep-this");
  ASSERT_TRUE(file->Truncate(9).ok());
  ASSERT_TRUE(file->Write("+new").ok());
  ASSERT_TRUE(file->Seek(4).ok());
  ASSERT_TRUE(file->Write("_").ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(ztest::ReadFileOrDie(path), "keep_this+new");
  EXPECT_TRUE(File::OpenReadWrite(tmp.Path("none")).error().Is(ErrNotExist));
}

// The errors a caller must tell apart keep the platform's own text behind their context.
TEST(PathError, SentinelsForMissingEntriesAndFullDisks) {
  struct Case {
    int err;
    bool not_exist, no_space;
  } cases[] = {
      {ENOENT, true, false},
      {ENOSPC, false, true},
      {EDQUOT, false, true},
      {EACCES, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    base::Error err = PathError("write", "/x/a.part", c.err);
    EXPECT_EQ(err.message(), std::string("write /x/a.part: ") + std::strerror(c.err));
    EXPECT_EQ(err.Is(ErrNotExist), c.not_exist);
    EXPECT_EQ(err.Is(ErrNoSpace), c.no_space);
  }
  // A real write to a device that is always full.
  if (!Stat("/dev/full").ok()) GTEST_SKIP() << "no /dev/full";
  base::Result<File> full = File::Create("/dev/full", 0644);
  ASSERT_TRUE(full.ok()) << full.error().message();
  base::Error err = full->Write("x");
  EXPECT_TRUE(err.Is(ErrNoSpace)) << err.message();
  EXPECT_EQ(err.message(), "write /dev/full: No space left on device");
}

}  // namespace
}  // namespace platform::fs
