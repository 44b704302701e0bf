// Content-defined chunks of large files and their index: the pieces an update of a large file
// needs to move only the parts that changed.
//
// The chunker cuts a byte stream where a rolling hash of the last bytes meets a mask (a gear hash
// with normalized chunking), so an edit moves only the cuts around it, and it hashes every chunk
// with SHA-256 in the same pass. The index lists a file's chunks (length and the first 16 bytes
// of the digest) in a small binary form whose layout docs/design.md gives. It never decides what
// gets installed: a file built from chunks is checked against its whole-file digest like any
// download. The decoder is strict and bounded by its input, whatever the bytes are.
//
// Owns no state beyond a Chunker's current chunk; reads files only in IndexFile, through a fixed
// buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/crypto/crypto.h"

namespace chunk {

// How the chunker cuts. The gear table and the way the two masks follow from avg are fixed by
// the index version; these three numbers travel in every index.
struct Params {
  uint32_t min = 0;  // no chunk but the last is shorter
  uint32_t avg = 0;  // a power of two: the normal size, where the stricter mask gives way
  uint32_t max = 0;  // no chunk is longer: the cut is forced here

  bool operator==(const Params&) const = default;
};

// What zelka-publish writes: 16 KiB, 64 KiB, 256 KiB.
inline constexpr Params kDefaultParams{16 * 1024, 64 * 1024, 256 * 1024};

// The bounds a Params must keep: 64 <= min < avg < max <= kMaxChunk, avg a power of two from
// 256 on. Empty when they are kept.
base::Error CheckParams(const Params& p);
inline constexpr uint32_t kMaxChunk = 16 * 1024 * 1024;

// The digest bytes an index keeps of a chunk.
using ChunkDigest = std::array<uint8_t, 16>;

struct Chunk {
  uint32_t length = 0;
  ChunkDigest sha256{};  // the first 16 bytes of the chunk's SHA-256

  bool operator==(const Chunk&) const = default;
};

// The gear table: 256 values from splitmix64 with seed 0x7a656c6b61636463 ("zelkacdc"), the
// first value for byte 0. Computed at compile time from integer arithmetic alone, so it is the
// same on every platform; a change of it is a new index version.
extern const std::array<uint64_t, 256> kGear;

// Cuts a stream given in buffers of any size into chunks. The cuts depend only on the bytes, never
// on how they were split into buffers. Each chunk is hashed while it is cut.
class Chunker {
 public:
  // p must pass CheckParams.
  explicit Chunker(const Params& p);

  // Takes the next bytes of the stream and appends every chunk they complete to out.
  void Update(std::string_view data, std::vector<Chunk>& out);
  // Ends the stream: appends the last chunk, if any bytes are left, to out. The chunker can then
  // take a new stream.
  void Finish(std::vector<Chunk>& out);

 private:
  void cut(std::vector<Chunk>& out);

  Params p_;
  uint64_t mask_small_;  // before avg: harder to meet
  uint64_t mask_large_;  // from avg on: easier to meet
  uint64_t hash_ = 0;
  uint32_t pos_ = 0;  // bytes of the current chunk seen so far
  crypto::Sha256 sha_;
};

// The index of one file.
struct Index {
  Params params;
  int64_t file_size = 0;
  crypto::Digest file_sha256{};  // the whole file's SHA-256, tying the index to its content
  std::vector<Chunk> chunks;

  bool operator==(const Index&) const = default;
};

inline constexpr uint16_t kIndexVersion = 1;
// The largest index a decoder takes and a publisher writes: a file of about 200 GiB at the
// default parameters.
inline constexpr int64_t kMaxIndexSize = 64 * 1024 * 1024;
// The largest file an index may describe.
inline constexpr int64_t kMaxFileSize = int64_t{1} << 40;

// The binary form of index (version kIndexVersion). index must be sound: what Decode accepts.
std::string Encode(const Index& index);

// The index in data, or an error naming the first fault: a wrong magic, an unknown version or
// flags, parameters out of bounds, a size over kMaxIndexSize or kMaxFileSize, a chunk longer
// than max (or, before the last, shorter than min), lengths that do not add up to the file size,
// a count that does not match the chunks, a varint not written in its shortest form, or bytes
// after the last chunk. Memory stays within a small multiple of data's size.
base::Result<Index> Decode(std::string_view data);

// Chunks the file at path with p, streaming it through a fixed buffer: the index with its chunks
// and file size. file_sha256 is left zero: the caller knows the digest it vouches for (a
// manifest entry, a stored file's name) and sets it.
base::Result<Index> IndexFile(const std::string& path, const Params& p = kDefaultParams);

}  // namespace chunk
