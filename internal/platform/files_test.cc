// Open files and whole files: File, ReadFile and WriteFile, MappedFile, SyncFiles, StagedFile.
#include "internal/platform/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/fs_test_helpers.h"
#include "internal/testing/testing.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using ftest::permBits;
using ftest::ScopedUmask;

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

}  // namespace
}  // namespace platform::fs
