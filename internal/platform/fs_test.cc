// The calls on names: file information, folders, renames and exchanges, folders made,
// removals, permission bits, free space, the working folder, links resolved, and the errors.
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
#include "internal/platform/fs_test_helpers.h"
#include "internal/testing/testing.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using ftest::permBits;
using ftest::ScopedUmask;

// The full messages are compared, so the test pins PathError's form (operation, path, then the
// system's own text) and not just the fact that the call failed.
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

  // /dev/null is a character device that Unix systems provide, so the test needs no device node of
  // its own, which would take privileges to make.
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
  // These are the 3 bytes of the target. A link described itself would report the length of the
  // path it holds instead.
  EXPECT_EQ(info->size, 3);

  stdfs::create_symlink(tmp.Path("nowhere"), tmp.Path("dangling"));
  // The link exists but the name it leads to does not, and following it ends in ENOENT.
  // LstatIfExists reports the same kind of link as present, as the next test shows.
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
    // Success is required of the "missing" row too: a missing entry comes back as an empty
    // optional, not as an error.
    ASSERT_TRUE(info.ok()) << info.error().message();
    // This has to stop the test on a mismatch, because the checks below dereference the optional.
    ASSERT_EQ(info->has_value(), c.exists);
    if (!c.exists) continue;
    EXPECT_EQ((*info)->IsSymlink(), c.link);
    EXPECT_EQ((*info)->IsRegular(), c.regular);
  }
  // A regular file used as a folder gives ENOTDIR, not ENOENT, so it stays an error and does not
  // become an empty optional.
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
  // The rows cover a plain file, links, a folder, entries missing at either depth, a file used as
  // a folder, and an uncleaned path. The last one needs its length of 5 spelled out, since a bare
  // literal would end at the NUL and become plain "sub", which exists.
  for (const std::string& rel : std::vector<std::string>{
           "sub/deeper/file", "sub/link", "sub", "missing", "sub/missing/file", "plain/child",
           "dangling", "sub/./deeper/file", std::string("sub\0x", 5)}) {
    SCOPED_TRACE(rel);
    auto maybe = folder->StatIfExists(rel);
    // The expected outcome is taken from the call on the joined path and not written down by hand,
    // so the two ways of looking up cannot drift apart, whatever the system's error text is.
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
    // After this both results are known to be of one kind, so reading the values or the errors of
    // both below is valid.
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
  // The moved-from object lives on inside the result until the test ends and is destroyed there as
  // well, so the move has to hand over the descriptor as well as the path. "plain" holds one byte.
  EXPECT_EQ(moved.Stat("plain")->size, 1);

  // A path that is no folder is refused when it is opened, not at the first lookup below it.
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
  // Taken before the rename further down, so that the later comparisons set the file's identity
  // then against what its names reach afterwards.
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
    // Only the last element is left unfollowed by lstat. "dirlink/file" therefore still reaches
    // the original through the linked folder, while "link" yields the inode of the link itself and
    // must differ.
    auto info = c.lstat ? LstatIfExists(c.path) : StatIfExists(c.path);
    ASSERT_TRUE(info.ok() && info->has_value());
    EXPECT_EQ(SameFile(**info, *original), c.same);
  }
  // A rename keeps the file; the name it leaves is free for another.
  ASSERT_FALSE(Rename(file, tmp.Path("renamed")));
  // The renamed file still exists at this point and keeps its inode in use, so the file system
  // cannot give the same number to this new file. Removing the original first would allow such
  // reuse and make the last check unreliable.
  tmp.Write("dir/file", "abc");
  EXPECT_TRUE(SameFile(*Stat(tmp.Path("renamed")), *original));
  EXPECT_FALSE(SameFile(*Stat(file), *original));
}

TEST(Stat, MtimeKeepsNanoseconds) {
  ztest::TempDir tmp;
  std::string file = tmp.Write("file", "x");
  // utimensat takes the access time first and the modification time second. The two differ here,
  // so reading the wrong one would show: 1712345678 * 1e9 + 123456789 is the value expected below.
  struct timespec times[2] = {{1700000000, 5}, {1712345678, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto info = Stat(file);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mtime_ns, int64_t{1712345678123456789});

  // Nanoseconds count forward from the whole second even before the epoch: -2 s plus 500000000 ns
  // is -2000000000 + 500000000 = -1500000000.
  struct timespec before_epoch[2] = {{0, 0}, {-2, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(Stat(file)->mtime_ns, int64_t{-1500000000});
}

TEST(Rename, ReplacesTargetAndReportsBothPaths) {
  ztest::TempDir tmp;
  std::string from = tmp.Write("from", "new");
  // The old content is longer than the new, so a target overwritten in place without being cut
  // would show a leftover tail.
  std::string to = tmp.Write("to", "old and longer");
  ASSERT_TRUE(Rename(from, to).ok());
  EXPECT_EQ(ztest::ReadFileOrDie(to), "new");
  EXPECT_FALSE(stdfs::exists(from));

  // The first rename has used up the source name, so the same call now fails with ENOENT, and the
  // message carries both paths.
  base::Error err = Rename(from, to);
  EXPECT_TRUE(err.Is(ErrNotExist));
  EXPECT_EQ(err.message(), "rename " + from + " " + to + ": No such file or directory");

  // A folder with content where the file should go.
  tmp.Write("busy/inside", "x");
  err = Rename(to, tmp.Path("busy"));
  EXPECT_FALSE(err.Is(ErrNotExist));
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. The system's reason after the prefix is left open.
  EXPECT_EQ(err.message().rfind("rename " + to + " " + tmp.Path("busy") + ": ", 0), 0u)
      << err.message();
  // A rename that fails leaves the source where it was, with its content.
  EXPECT_EQ(ztest::ReadFileOrDie(to), "new");
}

// The exchange on the file systems at hand: the test folder's, and tmpfs where it is mounted.
TEST(Exchange, SwapsTwoNamesInOneStep) {
  // The empty entry stands for the test folder's usual place, with TMPDIR left alone. It comes
  // first and is always present, so the loop runs at least once.
  std::vector<std::optional<std::string>> bases = {std::nullopt};
  int tested = 0;
  std::vector<std::string> unsupported;
  if (stdfs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
    bases.push_back("/dev/shm");
  }
  for (const auto& base : bases) {
    SCOPED_TRACE(base.value_or("$TMPDIR"));
    std::optional<ztest::EnvGuard> tmpdir;
    // The guard comes before the test folder so that the folder is created with TMPDIR already
    // changed. Locals are destroyed in reverse order, so the folder also goes before the variable
    // is restored.
    if (base) tmpdir.emplace("TMPDIR", base);
    ztest::TempDir tmp;
    std::string a = tmp.Write("a", "first");
    std::string b = tmp.Write("b", "second, longer");
    // Only a gets these bits, so finding them under b after the exchange shows that the files
    // changed names and that no content was copied across.
    ASSERT_EQ(::chmod(a.c_str(), 0755), 0);
    base::Error err = Exchange(a, b);
    // A file system without exchange is no failure of the test: its message is kept for the skip
    // below and the next base is tried.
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
    // With one side missing, an exchange must not fall back to a plain rename: a keeps its content
    // and the missing name stays missing.
    err = Exchange(missing, a);
    EXPECT_TRUE(err.Is(ErrNotExist));
    EXPECT_FALSE(err.Is(ErrExchangeUnsupported));
    EXPECT_EQ(err.message(), "exchange " + missing + " " + a + ": No such file or directory");
    EXPECT_EQ(ztest::ReadFileOrDie(a), "second, longer");
    EXPECT_FALSE(stdfs::exists(missing));
  }
  // The count is zero only if each base took the unsupported branch, since a failed assertion
  // would have left the test earlier. The list therefore has at least one entry and reading its
  // first is valid.
  if (tested == 0) GTEST_SKIP() << "no file system here exchanges names: " << unsupported[0];
}

TEST(MkdirAll, CreatesParentsAndToleratesExisting) {
  ztest::TempDir tmp;
  // The mask makes the expected bits definite: 0777 less 022 gives 0755, for the parents as well
  // as for the last folder.
  ScopedUmask mask(022);
  std::string deep = tmp.Path("a/b/c/");
  ASSERT_TRUE(MkdirAll(deep, 0777).ok());
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("a/b/c")));
  EXPECT_EQ(permBits(tmp.Path("a")), 0755u);
  EXPECT_EQ(permBits(tmp.Path("a/b/c")), 0755u);
  EXPECT_TRUE(MkdirAll(tmp.Path("a/b"), 0700).ok());
  EXPECT_EQ(permBits(tmp.Path("a/b")), 0755u) << "an existing folder is left as it is";
  // The doubled slash and the "." stand for nothing, and a/b/c is there already, so d is the one
  // folder left to make.
  EXPECT_TRUE(MkdirAll(tmp.Path("a//b/./c/d"), 0755).ok());
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("a/b/c/d")));
}

TEST(MkdirAll, FileInTheWay) {
  ztest::TempDir tmp;
  std::string file = tmp.Write("file", "x");
  // An existing folder counts as success, but an existing file does not: the caller could not put
  // anything below it.
  base::Error err = MkdirAll(file, 0755);
  EXPECT_EQ(err.message(), "mkdir " + file + ": Not a directory");
  EXPECT_FALSE(err.Is(ErrNotExist));

  // The error names the element that is in the way, not the deeper path that was asked for.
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
  // Removal is not recursive: a folder with content is refused and its content stays.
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
  // With this mask applied, 0755 would come out as 0700, so the check below tells the two apart.
  ScopedUmask mask(077);
  std::string file = tmp.Write("file", "x");
  ASSERT_TRUE(Chmod(file, 0755).ok());
  EXPECT_EQ(permBits(file), 0755u) << "the file-creation mask does not apply";
  // Going from 0755 down to 0600 shows that bits are cleared too, not merely added.
  ASSERT_TRUE(Chmod(file, 0600).ok());
  EXPECT_EQ(permBits(file), 0600u);

  base::Error err = Chmod(tmp.Path("missing"), 0755);
  EXPECT_TRUE(err.Is(ErrNotExist));
  EXPECT_EQ(err.message(), "chmod " + tmp.Path("missing") + ": No such file or directory");
}

TEST(Path, AbsAndGetwd) {
  std::string cwd = stdfs::current_path().string();
  auto wd = Getwd();
  ASSERT_TRUE(wd.ok());
  EXPECT_EQ(*wd, cwd);

  // "sub/.." cancels out and "." is dropped, leaving x/y. The root folder needs its own case
  // because appending "/x/y" to "/" would double the slash.
  EXPECT_EQ(*Abs("sub/../x/./y"), cwd == "/" ? "/x/y" : cwd + "/x/y");
  EXPECT_EQ(*Abs(""), cwd);
  EXPECT_EQ(*Abs("/a//b/../c/"), "/a/c") << "an absolute path is only cleaned";
}

TEST(Path, EvalSymlinks) {
  ztest::TempDir tmp;
  tmp.Write("real/bin/launcher", "x");
  stdfs::create_directory_symlink(tmp.Path("real"), tmp.Path("link"));
  // A relative link target is resolved from the folder that holds the link, so this one leads to
  // real/bin/launcher. Reaching it through "link" below takes two links in one path.
  stdfs::create_symlink("bin/launcher", tmp.Path("real/relative"));

  auto got = EvalSymlinks(tmp.Path("link/bin/launcher"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // This equality also relies on the test folder's own path being free of symbolic links, since
  // realpath would resolve those too.
  EXPECT_EQ(*got, tmp.Path("real/bin/launcher"));
  EXPECT_EQ(*EvalSymlinks(tmp.Path("link/relative")), tmp.Path("real/bin/launcher"));
  EXPECT_EQ(*EvalSymlinks(tmp.Path("real/./bin/../bin")), tmp.Path("real/bin"));

  auto missing = EvalSymlinks(tmp.Path("link/none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "realpath " + tmp.Path("link/none") + ": No such file or directory");
}

TEST(Path, ANulByteNeverNamesAnotherFile) {
  ztest::TempDir tmp;
  std::string file = tmp.Write("tiledata.mul", "x");
  // The length 6 covers the NUL and the five characters of ".part". Read as a C string, the whole
  // name would end at the NUL and name the existing file.
  const std::string with_nul = file + std::string("\0.part", 6);
  EXPECT_EQ(Stat(with_nul).error().message(), "stat " + with_nul + ": Invalid argument");
  // Cut at the NUL, this call would truncate the existing file, and the rename and removal below
  // would take it away. The content check at the end would catch each of these.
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
    // A failure returns -2, because -1 is already a valid answer meaning that the file system sets
    // no number.
    auto files = [&] {
      auto n = FreeFiles(tmp.Path("disk"));
      EXPECT_TRUE(n.ok()) << n.error().message();
      return n.ok() ? *n : -2;
    };
    EXPECT_EQ(files(), 7) << "the root folder takes one";
    ASSERT_FALSE(MkdirAll(tmp.Path("disk/a/b"), 0755));
    ASSERT_FALSE(WriteFile(tmp.Path("disk/a/b/f"), "x", 0644));
    // Two folders and one file take three entries: 7 - 3 = 4. Removing the file gives one back,
    // which makes 5.
    EXPECT_EQ(files(), 4);
    ASSERT_FALSE(Remove(tmp.Path("disk/a/b/f")));
    EXPECT_EQ(files(), 5);
  }
  {
    // A count of 0 asks tmpfs for no limit on entries, in contrast to the 8 above.
    ztest::Tmpfs unlimited(tmp.Path("unlimited"), 1 << 20, 0);
    // The first mount has succeeded by now, so a failure here is a real fault and no reason to
    // skip.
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
    // The error is built from the number alone and touches no file, so a used-up quota can be
    // checked without having to produce one.
    base::Error err = PathError("write", "/x/a.part", c.err);
    EXPECT_EQ(err.message(), std::string("write /x/a.part: ") + std::strerror(c.err));
    EXPECT_EQ(err.Is(ErrNotExist), c.not_exist);
    EXPECT_EQ(err.Is(ErrNoSpace), c.no_space);
  }
  // A real write to a device that is always full.
  if (!Stat("/dev/full").ok()) GTEST_SKIP() << "no /dev/full";
  // Opening the device succeeds; the lack of space shows only when something is written, so the
  // error must come from Write.
  base::Result<File> full = File::Create("/dev/full", 0644);
  ASSERT_TRUE(full.ok()) << full.error().message();
  base::Error err = full->Write("x");
  EXPECT_TRUE(err.Is(ErrNoSpace)) << err.message();
  EXPECT_EQ(err.message(), "write /dev/full: No space left on device");
}

}  // namespace
}  // namespace platform::fs
