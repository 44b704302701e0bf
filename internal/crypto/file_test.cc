// Files read to be hashed: whole, in pieces from an offset, copied on the way.

#include "internal/crypto/file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/testing/testing.h"

namespace crypto {
namespace {

namespace fs = platform::fs;

std::string hexOf(std::string_view data) { return HexLower(Sha256Of(data)); }

// Bytes whose every piece of the buffer differs, over three buffers and a bit.
std::string content() {
  std::string big(3 * kFileBuffer + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 997);
  return big;
}

TEST(HashFile, StreamsLargeFilesAndReportsOpenErrors) {
  ztest::TempDir dir;
  const std::string big = content();
  dir.Write("big", big);
  dir.Write("empty", "");
  auto got = HashFile(dir.Path("big"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->sha256, hexOf(big));
  EXPECT_EQ(got->size, static_cast<int64_t>(big.size()));
  auto empty = HashFile(dir.Path("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->size, 0);

  auto missing = HashFile(dir.Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(fs::ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Path("missing") + ": No such file or directory");
  auto folder = HashFile(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": Is a directory");
}

// A piece of a file from an offset: exactly length bytes when the file has them, all up to its
// end with a negative length, fewer when it ends sooner; the copy gets what was hashed.
TEST(HashFrom, HashesAndCopiesThePieceAskedFor) {
  ztest::TempDir dir;
  const std::string big = content();
  dir.Write("big", big);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t length;
    int64_t want;  // the bytes hashed
  } cases[] = {
      {"whole", 0, -1, static_cast<int64_t>(big.size())},
      {"to the end from an offset", 1000, -1, static_cast<int64_t>(big.size()) - 1000},
      {"one buffer across two reads", 5, static_cast<int64_t>(kFileBuffer), kFileBuffer},
      {"a few bytes", kFileBuffer - 2, 4, 4},
      {"nothing", 7, 0, 0},
      {"more than is there", static_cast<int64_t>(big.size()) - 10, 100, 10},
      {"past the end", static_cast<int64_t>(big.size()) + 5, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = fs::File::Open(dir.Path("big"));
    ASSERT_TRUE(src.ok());
    ASSERT_TRUE(src->Seek(c.offset).ok());
    auto copy = fs::File::Create(dir.Path("copy"), 0644);
    ASSERT_TRUE(copy.ok());
    Sha256 digest;
    base::Result<int64_t> n = HashFrom(base::Context::Background(), *src, c.length, digest, &*copy);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, c.want);
    ASSERT_TRUE(copy->Close().ok());
    const std::string want =
        c.want == 0 ? "" : big.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.want));
    EXPECT_EQ(HexLower(digest.Finish()), hexOf(want));
    EXPECT_TRUE(ztest::ReadFileOrDie(dir.Path("copy")) == want);
  }
}

// The same into a staged file, which the publishing tool's store writes.
TEST(HashFrom, CopiesIntoAStagedFile) {
  ztest::TempDir dir;
  const std::string big = content();
  dir.Write("big", big);
  auto src = fs::File::Open(dir.Path("big"));
  ASSERT_TRUE(src.ok());
  auto staged = fs::StagedFile::Create(dir.Path("copy.part"), 0644);
  ASSERT_TRUE(staged.ok());
  Sha256 digest;
  base::Result<int64_t> n = HashFrom(base::Context::Background(), *src, -1, digest, *staged);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, static_cast<int64_t>(big.size()));
  ASSERT_TRUE(staged->Commit(dir.Path("copy")).ok());
  EXPECT_EQ(HexLower(digest.Finish()), hexOf(big));
  EXPECT_TRUE(ztest::ReadFileOrDie(dir.Path("copy")) == big);
}

// A context that has ended stops the reading before the next piece; a copy that cannot be
// written stops it with its error.
TEST(HashFrom, StopsOnTheContextAndOnAFailedCopy) {
  ztest::TempDir dir;
  dir.Write("big", content());
  auto src = fs::File::Open(dir.Path("big"));
  ASSERT_TRUE(src.ok());
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  Sha256 digest;
  base::Result<int64_t> n = HashFrom(ctx, *src, -1, digest);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::ErrCanceled)) << n.error().message();

  auto copy = fs::File::Create(dir.Path("copy"), 0644);
  ASSERT_TRUE(copy.ok());
  ASSERT_TRUE(copy->Close().ok());
  n = HashFrom(base::Context::Background(), *src, -1, digest, &*copy);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "write " + dir.Path("copy") + ": file already closed");
}

// Pieces are at most one buffer long and stop at the limit.
TEST(FileReader, PiecesOfAtMostOneBuffer) {
  ztest::TempDir dir;
  const std::string big = content();
  dir.Write("big", big);
  for (int64_t limit : {int64_t{-1}, int64_t{kFileBuffer} + 1}) {
    SCOPED_TRACE(limit);
    auto file = fs::File::Open(dir.Path("big"));
    ASSERT_TRUE(file.ok());
    FileReader reader(*file, limit);
    std::string read;
    std::vector<size_t> sizes;
    for (;;) {
      auto piece = reader.Next();
      ASSERT_TRUE(piece.ok()) << piece.error().message();
      if (piece->empty()) break;
      sizes.push_back(piece->size());
      read.append(*piece);
    }
    for (size_t size : sizes) EXPECT_LE(size, kFileBuffer);
    const size_t want = limit < 0 ? big.size() : static_cast<size_t>(limit);
    EXPECT_EQ(reader.done(), static_cast<int64_t>(want));
    EXPECT_TRUE(read == big.substr(0, want));
  }
}

}  // namespace
}  // namespace crypto
