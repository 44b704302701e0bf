// The content-defined chunker: a gear hash with normalized chunking.
//
// The hash takes one byte at a time, h = (h << 1) + gear[byte], so bit k of h depends on the
// last k + 1 bytes: the masks test the top bits, which depend on the last 46 to 64 bytes. A
// chunk never ends before min, so the hash starts afresh at min and the bytes before it are only
// hashed with SHA-256. Between min and avg the mask has two bits more than log2(avg) (a cut is
// four times rarer), from avg on two bits fewer (four times likelier), and max forces a cut:
// chunk sizes gather around avg instead of spreading as a single mask spreads them.

#include <algorithm>
#include <bit>

#include "internal/base/strings.h"
#include "internal/chunk/chunk.h"

namespace chunk {

namespace {

constexpr uint64_t kGearSeed = 0x7a656c6b61636463;  // "zelkacdc"

constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> gear{};
  uint64_t state = kGearSeed;
  for (uint64_t& g : gear) {
    // splitmix64
    state += 0x9e3779b97f4a7c15;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    g = z ^ (z >> 31);
  }
  return gear;
}

// The top `bits` bits of a 64-bit word.
constexpr uint64_t topBits(int bits) { return ~uint64_t{0} << (64 - bits); }

}  // namespace

constinit const std::array<uint64_t, 256> kGear = makeGear();

base::Error CheckParams(const Params& p) {
  if (p.min < 64 || p.min >= p.avg || p.avg >= p.max || p.max > kMaxChunk || p.avg < 256 ||
      !std::has_single_bit(p.avg)) {
    return base::Error::New(
        base::Format("chunk sizes %u/%u/%u out of bounds", p.min, p.avg, p.max));
  }
  return {};
}

Chunker::Chunker(const Params& p) : p_(p) {
  const int bits = std::countr_zero(p.avg);
  mask_small_ = topBits(bits + 2);
  mask_large_ = topBits(bits - 2);
}

void Chunker::cut(std::vector<Chunk>& out) {
  const crypto::Digest d = sha_.Finish();
  Chunk c;
  c.length = pos_;
  std::copy_n(d.begin(), c.sha256.size(), c.sha256.begin());
  out.push_back(c);
  sha_ = crypto::Sha256();
  pos_ = 0;
  hash_ = 0;
}

void Chunker::Update(std::string_view data, std::vector<Chunk>& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  size_t hashed = 0;  // bytes of data already given to sha_
  size_t i = 0;
  while (i < n) {
    if (pos_ < p_.min) {
      const size_t skip = std::min<size_t>(p_.min - pos_, n - i);
      i += skip;
      pos_ += static_cast<uint32_t>(skip);
      continue;
    }
    const bool before_avg = pos_ < p_.avg;
    const uint64_t mask = before_avg ? mask_small_ : mask_large_;
    const uint32_t limit = before_avg ? p_.avg : p_.max;
    const size_t end = i + std::min<size_t>(limit - pos_, n - i);
    uint64_t h = hash_;
    size_t j = i;
    bool found = false;
    while (j < end) {
      h = (h << 1) + kGear[bytes[j++]];
      if ((h & mask) == 0) {
        found = true;
        break;
      }
    }
    pos_ += static_cast<uint32_t>(j - i);
    hash_ = h;
    i = j;
    if (found || pos_ == p_.max) {
      sha_.Update(bytes + hashed, i - hashed);
      hashed = i;
      cut(out);
    }
  }
  sha_.Update(bytes + hashed, n - hashed);
}

void Chunker::Finish(std::vector<Chunk>& out) {
  if (pos_ > 0) cut(out);
}

}  // namespace chunk
