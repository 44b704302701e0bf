// The binary form of a chunk index, and the index of a file on disk.
//
// Layout (integers little-endian):
//   0   4  magic "ZCHK"
//   4   2  version (1)
//   6   2  flags (0; any other value is refused)
//   8   4  min chunk size
//   12  4  average chunk size (a power of two)
//   16  4  max chunk size
//   20  4  chunk count
//   24  8  file size
//   32 32  the file's SHA-256
//   64 ..  per chunk: its length as an unsigned LEB128 varint in its shortest form, then the
//          first 16 bytes of its SHA-256
// Nothing follows the last chunk.

#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/chunk/chunk.h"
#include "internal/crypto/file.h"
#include "internal/platform/fs.h"

namespace chunk {

namespace {

using base::Error;

constexpr char kMagic[4] = {'Z', 'C', 'H', 'K'};
constexpr size_t kHeaderSize = 64;
// The fewest bytes a chunk takes: a one-byte varint and its digest.
constexpr size_t kShortestChunk = 1 + sizeof(ChunkDigest);

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t getLE(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

void putVarint(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads the varint at *at into *v. False when it runs past the end, does not fit 32 bits, or is
// not in its shortest form (a last byte of zero after others).
bool getVarint(std::string_view in, size_t* at, uint32_t* v) {
  uint64_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (*at >= in.size()) return false;
    const auto b = static_cast<uint8_t>(in[(*at)++]);
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if ((b == 0 && i > 0) || value > UINT32_MAX) return false;
      *v = static_cast<uint32_t>(value);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Encode(const Index& index) {
  std::string out;
  out.reserve(kHeaderSize + index.chunks.size() * (3 + sizeof(ChunkDigest)));
  out.append(kMagic, sizeof(kMagic));
  putLE(out, kIndexVersion, 2);
  putLE(out, 0, 2);
  putLE(out, index.params.min, 4);
  putLE(out, index.params.avg, 4);
  putLE(out, index.params.max, 4);
  putLE(out, index.chunks.size(), 4);
  putLE(out, static_cast<uint64_t>(index.file_size), 8);
  out.append(reinterpret_cast<const char*>(index.file_sha256.data()), index.file_sha256.size());
  for (const Chunk& c : index.chunks) {
    putVarint(out, c.length);
    out.append(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size());
  }
  return out;
}

base::Result<Index> Decode(std::string_view data) {
  if (static_cast<int64_t>(data.size()) > kMaxIndexSize) {
    return Error::New(base::Format("chunk index of %zu bytes is over the limit of %lld",
                                   data.size(), static_cast<long long>(kMaxIndexSize)));
  }
  if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, sizeof(kMagic)) != 0) {
    return Error::New("not a chunk index");
  }
  if (const uint64_t version = getLE(data, 4, 2); version != kIndexVersion) {
    return Error::New(base::Format("chunk index version %u not supported (want %u)",
                                   static_cast<unsigned>(version), kIndexVersion));
  }
  if (getLE(data, 6, 2) != 0) return Error::New("chunk index has unknown flags");
  Index index;
  index.params = {static_cast<uint32_t>(getLE(data, 8, 4)),
                  static_cast<uint32_t>(getLE(data, 12, 4)),
                  static_cast<uint32_t>(getLE(data, 16, 4))};
  if (Error err = CheckParams(index.params)) return err.Wrap("chunk index");
  const uint64_t count = getLE(data, 20, 4);
  const uint64_t file_size = getLE(data, 24, 8);
  if (file_size > static_cast<uint64_t>(kMaxFileSize)) {
    return Error::New(base::Format("chunk index: file size %llu is over the limit of %lld",
                                   static_cast<unsigned long long>(file_size),
                                   static_cast<long long>(kMaxFileSize)));
  }
  index.file_size = static_cast<int64_t>(file_size);
  std::memcpy(index.file_sha256.data(), data.data() + 32, index.file_sha256.size());
  // The count is checked against the bytes before anything is sized by it.
  if (count > (data.size() - kHeaderSize) / kShortestChunk) {
    return Error::New(base::Format("chunk index: %llu chunks do not fit in %zu bytes",
                                   static_cast<unsigned long long>(count), data.size()));
  }
  index.chunks.reserve(count);
  size_t at = kHeaderSize;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    Chunk c;
    if (!getVarint(data, &at, &c.length)) {
      return Error::New(base::Format("chunk index: bad length of chunk %llu",
                                     static_cast<unsigned long long>(i)));
    }
    const bool last = i + 1 == count;
    if (c.length == 0 || c.length > index.params.max || (!last && c.length < index.params.min)) {
      return Error::New(base::Format("chunk index: chunk %llu of %u bytes is out of bounds",
                                     static_cast<unsigned long long>(i), c.length));
    }
    if (data.size() - at < c.sha256.size()) return Error::New("chunk index is truncated");
    std::memcpy(c.sha256.data(), data.data() + at, c.sha256.size());
    at += c.sha256.size();
    sum += c.length;
    if (sum > file_size) break;
    index.chunks.push_back(c);
  }
  if (sum != file_size) {
    return Error::New(base::Format("chunk index: chunk lengths do not add up to the file size %llu",
                                   static_cast<unsigned long long>(file_size)));
  }
  if (at != data.size()) {
    return Error::New(
        base::Format("chunk index: %zu bytes after the last chunk", data.size() - at));
  }
  return index;
}

base::Result<Index> IndexFile(const std::string& path, const Params& p) {
  if (Error err = CheckParams(p)) return err;
  base::Result<platform::fs::File> f = platform::fs::File::Open(path);
  if (!f.ok()) return f.error();
  Index index;
  index.params = p;
  Chunker chunker(p);
  crypto::FileReader reader(*f);
  for (;;) {
    base::Result<std::string_view> piece = reader.Next();
    if (!piece.ok()) return piece.error();
    if (piece->empty()) break;
    index.file_size += static_cast<int64_t>(piece->size());
    if (index.file_size > kMaxFileSize) {
      return Error::New(path + ": too large for a chunk index");
    }
    chunker.Update(*piece, index.chunks);
  }
  chunker.Finish(index.chunks);
  return index;
}

}  // namespace chunk
