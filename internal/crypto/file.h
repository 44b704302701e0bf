// The one way a file is read to be hashed: a piece at a time through one fixed buffer, into a
// SHA-256 (and, for a copy, into another file on the way). The updater's judgement of installed
// and staging files, its local copies and chunk assembly, the download's rehash of kept bytes,
// the publishing tool's store and the chunk index of an installed copy all read files this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"

namespace crypto {

// The buffer a file is read through: large enough that a read costs little beside hashing its
// bytes (SHA-256 takes about 250 us for 256 KiB), small enough for every download lane to hold
// one. It is not zero-filled, so a small file touches only the pages its bytes reach.
inline constexpr size_t kFileBuffer = 256 * 1024;

// Reads an open file from its offset, a piece at a time, through one buffer of kFileBuffer
// bytes: at most limit bytes, or up to its end when limit is negative.
class FileReader {
 public:
  explicit FileReader(platform::fs::File& file, int64_t limit = -1);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The next piece, valid until the next call; empty at the end of the file or of the limit.
  base::Result<std::string_view> Next();
  // The bytes handed out so far.
  int64_t done() const { return done_; }

 private:
  platform::fs::File& file_;
  int64_t limit_;
  int64_t done_ = 0;
  std::unique_ptr<char[]> buf_;
};

// Feeds bytes of src, from its offset, to digest through a FileReader: length of them, or all up
// to the end when length is negative. With copy, each piece is written there too (a staging
// file, a stored content). ctx is looked at before every piece, and its end is the error.
// Returns the bytes hashed, fewer than length when src ends sooner: what that means is the
// caller's to say.
base::Result<int64_t> HashFrom(const base::Context& ctx, platform::fs::File& src, int64_t length,
                               Sha256& digest, platform::fs::File* copy = nullptr);
base::Result<int64_t> HashFrom(const base::Context& ctx, platform::fs::File& src, int64_t length,
                               Sha256& digest, platform::fs::StagedFile& copy);

// A file's size and SHA-256.
struct FileDigest {
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};
// The size and digest of the file at path, read whole. Errors: the file's own ("open <path>:
// ...", "read <path>: ...").
base::Result<FileDigest> HashFile(const std::string& path);

}  // namespace crypto
