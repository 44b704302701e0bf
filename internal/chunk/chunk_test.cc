/*
 * Checks the chunker against a slow, plain version of its cut rule, and the index format against
 * round trips, hand-built faults and random damage. Inputs come from seeded generators, so a
 * failure repeats on the next run. The chunker tests compare lengths, digests and whole chunk
 * lists, then measure how much survives an edit. The index tests build headers byte by byte rather
 * than through Encode, so a fault shared by Encode and Decode cannot hide.
 */
#include "internal/chunk/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>

#include "internal/platform/fs.h"
#include "internal/testing/testing.h"

namespace chunk {
namespace {

// Each 64-bit value is spent lowest byte first, which keeps the data independent of the machine's
// byte order. The test on i + k stops the last value early when n is not a multiple of 8.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// The cut rule written out plainly over the whole input, one byte at a time: the chunker must
// agree with it whatever buffers it is given.
std::vector<uint32_t> referenceCuts(std::string_view data, const Params& p) {
  std::vector<uint32_t> lengths;
  size_t start = 0;
  const int bits = std::countr_zero(p.avg);
  while (start < data.size()) {
    const size_t left = data.size() - start;
    // The length stands at the forced cut, or at the end of the data, unless the hash finds an
    // earlier place.
    size_t len = std::min<size_t>(left, p.max);
    uint64_t h = 0;
    // The first min bytes are skipped, not hashed, so the earliest cut by hash gives min + 1
    // bytes. The hash starts from 0 for every chunk, which makes a cut depend on nothing before
    // the chunk's start.
    for (size_t k = p.min; k < std::min<size_t>(left, p.max); ++k) {
      h = (h << 1) + kGear[static_cast<uint8_t>(data[start + k])];
      // With avg 65536, bits is 16: the top 18 bits must be zero before avg and only the top 14
      // from there on. The shift pushes a byte out of the hash after 64 steps, so only the latest
      // 64 bytes count.
      const int mask_bits = k < p.avg ? bits + 2 : bits - 2;
      if ((h >> (64 - mask_bits)) == 0) {
        // The byte that completes the match belongs to this chunk, hence k + 1.
        len = k + 1;
        break;
      }
    }
    lengths.push_back(static_cast<uint32_t>(len));
    start += len;
  }
  return lengths;
}

// The reference yields no digests, so only lengths can be compared with it.
std::vector<uint32_t> lengthsOf(const std::vector<Chunk>& chunks) {
  std::vector<uint32_t> out;
  for (const Chunk& c : chunks) out.push_back(c.length);
  return out;
}

std::vector<Chunk> chunkWhole(std::string_view data, const Params& p = kDefaultParams) {
  Chunker c(p);
  std::vector<Chunk> out;
  c.Update(data, out);
  c.Finish(out);
  return out;
}

// The cuts follow from this table, so a changed value would move them and stop new chunks from
// matching those in existing indexes.
TEST(Gear, IsTheFixedSplitmixTable) {
  // Values of splitmix64 from the seed "zelkacdc", computed apart from this code.
  EXPECT_EQ(kGear[0], 0x21af699ced05e65dULL);
  EXPECT_EQ(kGear[1], 0x4a698b1488791ad0ULL);
  EXPECT_EQ(kGear[255], 0xe09732c510703041ULL);
}

// On zeros the hash settles on one non-matching value, so 1 MiB gives four chunks of 256 KiB. The
// 1000-byte input gives a single chunk below min, and the empty one gives none.
TEST(Chunker, CutsAsTheRuleSaysAndHashesEveryChunk) {
  const Params small{64, 256, 1024};
  struct Case {
    const char* name;
    std::string data;
    Params p;
  } cases[] = {
      {"random", randomBytes(3 << 20, 1), kDefaultParams},
      {"zeros (forced cuts at max)", std::string(1 << 20, '\0'), kDefaultParams},
      {"shorter than min", randomBytes(1000, 2), kDefaultParams},
      {"empty", "", kDefaultParams},
      {"small parameters", randomBytes(200000, 3), small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Chunk> chunks = chunkWhole(c.data, c.p);
    EXPECT_EQ(lengthsOf(chunks), referenceCuts(c.data, c.p));
    size_t at = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const Chunk& ch = chunks[i];
      ASSERT_LE(ch.length, c.p.max);
      // Only the last chunk may be shorter than min, since the stream can end anywhere.
      if (i + 1 < chunks.size()) {
        ASSERT_GE(ch.length, c.p.min);
      }
      // The digest is taken afresh from the bytes at the running offset, so a chunk hashed over
      // the wrong range fails even when its length is right.
      const crypto::Digest d = crypto::Sha256Of(std::string_view(c.data).substr(at, ch.length));
      ASSERT_TRUE(std::equal(ch.sha256.begin(), ch.sha256.end(), d.begin())) << "chunk " << i;
      at += ch.length;
    }
    EXPECT_EQ(at, c.data.size());
  }
}

TEST(Chunker, BuffersOfAnySizeGiveTheSameChunks) {
  const std::string data = randomBytes(2 << 20, 4);
  const std::vector<Chunk> whole = chunkWhole(data);
  std::mt19937 rng(5);
  for (int round = 0; round < 6; ++round) {
    // Round 0 feeds single bytes for a while; later rounds take sizes up to a few chunks.
    const size_t top = round == 0 ? 1 : size_t{1} << (6 + 2 * round);
    Chunker c(kDefaultParams);
    std::vector<Chunk> out;
    size_t at = 0;
    while (at < data.size()) {
      // A size of 0 can come up, so empty updates are covered too. Sizes reach 256 in round 1 and
      // 65536 in round 5.
      size_t n = std::uniform_int_distribution<size_t>(0, top)(rng);
      // 300000 single-byte steps go past the 262144-byte maximum, so at least one whole chunk is
      // cut that way before the larger steps save time.
      if (round == 0 && at > 300000) n = 100000;
      n = std::min(n, data.size() - at);
      c.Update(std::string_view(data).substr(at, n), out);
      at += n;
    }
    c.Finish(out);
    EXPECT_EQ(out, whole) << "round " << round;
    // The chunker takes a new stream after Finish.
    out.clear();
    c.Update(data, out);
    c.Finish(out);
    EXPECT_EQ(out, whole);
  }
}

// What the index is for: an edit moves only the chunks around it, and the sizes gather around
// the average.
TEST(Chunker, AnEditMovesOnlyTheChunksAroundIt) {
  const std::string data = randomBytes(8 << 20, 6);
  const std::vector<Chunk> before = chunkWhole(data);
  // For 8 MiB the two bounds allow 86 to 170 chunks.
  const double average = static_cast<double>(data.size()) / static_cast<double>(before.size());
  EXPECT_GT(average, 48 * 1024);
  EXPECT_LT(average, 96 * 1024);

  std::string edited = data;
  edited.insert(1000, randomBytes(1 << 20, 7));  // 1 MiB inserted near the start
  // Offsets count in the already edited text: 5 MiB here was 4 MiB in the original, because of the
  // insertion before it.
  edited.erase(5 << 20, 3000);                   // and 3000 bytes cut out further on
  // Flipping a bit always changes the byte, where writing a fixed value might not.
  edited[7 << 20] ^= 1;
  std::vector<std::array<uint8_t, 16>> known;
  for (const Chunk& c : before) known.push_back(c.sha256);
  // binary_search below needs sorted digests.
  std::sort(known.begin(), known.end());
  // Counts the bytes of edited chunks whose digest is already known. The limit allows six chunks
  // of maximum size to be lost, so more than 6.5 of the 8 MiB must be found again.
  int64_t reused = 0;
  for (const Chunk& c : chunkWhole(edited)) {
    if (std::binary_search(known.begin(), known.end(), c.sha256)) reused += c.length;
  }
  // Three edits cost a few chunks each (at most max bytes per chunk).
  EXPECT_GT(reused, static_cast<int64_t>(data.size()) - 6 * 256 * 1024);
}

TEST(Index, EncodesAndDecodesAFileCompactly) {
  ztest::TempDir dir;
  const std::string data = randomBytes(6 << 20, 8);
  const std::string path = platform::fs::Join(dir.path(), "big.mul");
  ASSERT_FALSE(platform::fs::WriteFile(path, data, 0644));
  base::Result<Index> index = IndexFile(path);
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->file_size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(index->chunks, chunkWhole(data));
  // IndexFile leaves this digest zero. Setting it before Encode makes the round trip cover a
  // non-zero value.
  index->file_sha256 = crypto::Sha256Of(data);

  const std::string encoded = Encode(*index);
  // The limit is 6291 bytes. A chunk takes 16 digest bytes and a 3-byte length at these sizes, so
  // about 96 chunks of average size need some 1900 bytes with the header.
  EXPECT_LE(encoded.size() * 1000, data.size()) << "more than 0.1 % of the file";
  base::Result<Index> back = Decode(encoded);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, *index);

  EXPECT_FALSE(IndexFile(platform::fs::Join(dir.path(), "missing")).ok());
  // Both min and avg lie under their lower bounds of 64 and 256, so the parameters are refused
  // although the file exists.
  EXPECT_FALSE(IndexFile(path, Params{16, 64, 128}).ok());
}

// Lowest byte first: le(300, 2) gives 2c 01.
std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// A header with the given fields and then body as the chunks.
std::string indexBytes(uint64_t count, uint64_t size, std::string_view body,
                       Params p = Params{64, 256, 1024}, std::string_view magic = "ZCHK",
                       uint16_t version = 1, uint16_t flags = 0) {
  // The fields add up to 64 bytes, so the 63-byte case is one short. The file digest is filler, as
  // Decode has no file to check it against.
  return std::string(magic) + le(version, 2) + le(flags, 2) + le(p.min, 4) + le(p.avg, 4) +
         le(p.max, 4) + le(count, 4) + le(size, 8) + std::string(32, 's') + std::string(body);
}

// The smallest chunk is thus 17 bytes: a one-byte length and the digest.
std::string chunkBytes(std::string_view varint) {
  return std::string(varint) + std::string(16, 'd');
}

TEST(Index, DecodeRefusesMalformedInput) {
  const std::string c100 = chunkBytes("\x64");       // 100
  // Seven bits a byte, lowest first, with the high bit meaning more follows: 0x2c + (2 << 7) = 44
  // + 256 = 300.
  const std::string c300 = chunkBytes("\xac\x02");   // 300
  const std::string c2000 = chunkBytes("\xd0\x0f");  // 2000, over max
  // Each input is meant to reach one particular check. The truncated case holds 18 + 16 = 34
  // bytes, just what two smallest chunks need, so the count fits and the second digest runs out.
  // The bytes e4 00 spell 100 in two bytes where one is enough. The oversized input also lacks the
  // magic, so its message shows that the size is checked first.
  struct Case {
    const char* name;
    std::string data;
    const char* want;  // part of the message
  } cases[] = {
      {"empty", "", "not a chunk index"},
      {"short header", indexBytes(0, 0, "").substr(0, 63), "not a chunk index"},
      {"bad magic", indexBytes(0, 0, "", Params{64, 256, 1024}, "ZCHX"), "not a chunk index"},
      {"version 2", indexBytes(0, 0, "", Params{64, 256, 1024}, "ZCHK", 2), "version 2"},
      {"flags", indexBytes(0, 0, "", Params{64, 256, 1024}, "ZCHK", 1, 1), "flags"},
      {"avg not a power of two", indexBytes(0, 0, "", Params{64, 300, 1024}), "out of bounds"},
      {"min over avg", indexBytes(0, 0, "", Params{512, 256, 1024}), "out of bounds"},
      {"max too large", indexBytes(0, 0, "", Params{64, 256, kMaxChunk + 1}), "out of bounds"},
      {"file over the cap", indexBytes(0, uint64_t{1} << 41, ""), "over the limit"},
      {"count past the bytes", indexBytes(0xffffffff, 100, c100), "do not fit"},
      {"count above the chunks", indexBytes(2, 100, c100), "do not fit"},
      {"truncated digest", indexBytes(2, 400, c300 + c100.substr(0, 16)), "truncated"},
      {"lengths short of the size", indexBytes(1, 101, c100), "do not add up"},
      {"lengths past the size", indexBytes(2, 350, c300 + c100), "do not add up"},
      {"chunk over max", indexBytes(1, 2000, c2000), "out of bounds"},
      {"chunk under min before the last", indexBytes(2, 350, chunkBytes("\x32") + c300),
       "out of bounds"},
      {"zero-length chunk", indexBytes(1, 0, chunkBytes(std::string(1, '\0'))), "out of bounds"},
      {"varint not shortest", indexBytes(1, 100, chunkBytes(std::string("\xe4\x00", 2))),
       "bad length"},
      {"varint past 32 bits", indexBytes(1, 100, chunkBytes("\xff\xff\xff\xff\x7f")), "bad length"},
      {"trailing bytes", indexBytes(1, 100, c100 + "x"), "after the last chunk"},
      {"over the size cap", std::string(kMaxIndexSize + 1, 'Z'), "over the limit"},
  };
  for (const Case& c : cases) {
    base::Result<Index> got = Decode(c.data);
    ASSERT_FALSE(got.ok()) << c.name;
    // Matching the message shows that the intended check refused the input, not another one that
    // happened to fail earlier.
    EXPECT_NE(got.error().message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().message();
  }
  // The same bytes with their faults mended decode.
  EXPECT_TRUE(Decode(indexBytes(2, 400, c300 + c100)).ok());
  // An empty file is valid: no chunks and size 0.
  EXPECT_TRUE(Decode(indexBytes(0, 0, "")).ok());
}

// Whatever bytes come in, Decode either refuses them or returns the index whose encoding they
// are: an index has one form.
TEST(Index, DecodeOfDamagedIndexesIsSafeAndCanonical) {
  Index index;
  index.params = {64, 256, 1024};
  index.file_size = 200000;
  index.chunks = chunkWhole(randomBytes(200000, 9), index.params);
  index.file_sha256.fill(7);
  const std::string good = Encode(index);
  std::mt19937 rng(10);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int e = 0; e < edits; ++e) {
      // The range needs a non-empty string. The index has at least 196 chunks, over 3000 bytes,
      // and four edits remove at most 80.
      const size_t at = std::uniform_int_distribution<size_t>(0, bad.size() - 1)(rng);
      switch (rng() % 3) {
        case 0: bad[at] = static_cast<char>(rng()); break;
        case 1: bad.erase(at, 1 + rng() % 20); break;
        default: bad.insert(at, 1 + rng() % 3, static_cast<char>(rng())); break;
      }
    }
    base::Result<Index> got = Decode(bad);
    // A refusal is a correct outcome. Damage confined to a digest can be accepted, since any
    // digest bytes are well formed.
    if (!got.ok()) continue;
    ++accepted;
    EXPECT_EQ(Encode(*got), bad);
  }
  // At least one damaged input must be refused, or the loop would also pass with a decoder that
  // accepts everything.
  EXPECT_LT(accepted, 3000);
}

}  // namespace
}  // namespace chunk
