// The key of a name on the Mac's disk: canonical decomposition, full case folding, canonical
// decomposition again, each followed by the canonical ordering of combining marks. And the
// simple lower-casing by which names compared before that key, and still compare elsewhere.

#include "internal/manifest/names.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "internal/base/strings.h"

namespace manifest {

namespace {

// A code point and where its mapping lies in the text array beside the table.
struct Mapping {
  char32_t cp;
  uint16_t at;
  uint8_t len;
};

// Code points lo to hi, all of canonical combining class ccc (never 0).
struct ClassRange {
  char32_t lo;
  char32_t hi;
  uint8_t ccc;
};

#include "internal/manifest/names_table.inc"

// A byte that is not part of valid UTF-8 travels through the steps as a value past the Unicode
// range: it maps to nothing, is a starter, and is written back as the byte it was.
constexpr char32_t kRawByte = 0x110000;

// Hangul syllables decompose by arithmetic into a leading consonant, a vowel and, for most, a
// trailing consonant.
constexpr char32_t kSyllableBase = 0xAC00;
constexpr char32_t kLeadBase = 0x1100;
constexpr char32_t kVowelBase = 0x1161;
constexpr char32_t kTrailBase = 0x11A7;
constexpr char32_t kVowels = 21;
constexpr char32_t kTrails = 28;
constexpr char32_t kSyllables = 19 * kVowels * kTrails;

template <size_t N>
const Mapping* find(const Mapping (&table)[N], char32_t c) {
  const Mapping* end = std::end(table);
  const Mapping* it = std::lower_bound(std::begin(table), end, c,
                                       [](const Mapping& m, char32_t x) { return m.cp < x; });
  return it != end && it->cp == c ? it : nullptr;
}

uint8_t combiningClass(char32_t c) {
  if (c < 0x300) return 0;
  const ClassRange* end = std::end(kCombiningClasses);
  const ClassRange* it = std::lower_bound(std::begin(kCombiningClasses), end, c,
                                          [](const ClassRange& r, char32_t x) { return r.hi < x; });
  return it != end && it->lo <= c ? it->ccc : 0;
}

void decompose(char32_t c, std::u32string& out) {
  if (c >= kSyllableBase && c < kSyllableBase + kSyllables) {
    const char32_t s = c - kSyllableBase;
    out.push_back(kLeadBase + s / (kVowels * kTrails));
    out.push_back(kVowelBase + s % (kVowels * kTrails) / kTrails);
    if (s % kTrails != 0) out.push_back(kTrailBase + s % kTrails);
    return;
  }
  if (const Mapping* m = c >= 0xC0 ? find(kDecompositions, c) : nullptr) {
    out.append(kDecompositionsText + m->at, m->len);
    return;
  }
  out.push_back(c);
}

// Sorts every run of combining marks by class, keeping the order of marks of one class.
void reorder(std::u32string& s) {
  for (size_t i = 1; i < s.size(); ++i) {
    const uint8_t cc = combiningClass(s[i]);
    if (cc == 0) continue;
    for (size_t j = i; j > 0 && combiningClass(s[j - 1]) > cc; --j) std::swap(s[j - 1], s[j]);
  }
}

// The full case folding of c, decomposed.
void foldDecomposed(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  const Mapping* m = c < kRawByte ? find(kFoldings, c) : nullptr;
  if (m == nullptr) {
    decompose(c, out);
    return;
  }
  for (const char32_t* f = kFoldingsText + m->at; f != kFoldingsText + m->at + m->len; ++f) {
    decompose(*f, out);
  }
}

// Inline: AppendDiskKey and AppendLower each take it in their own loop, where a call per path
// would cost a twentieth of a key.
inline void appendLowerASCII(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.append(s);
  for (size_t k = at; k < out.size(); ++k) {
    if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
  }
}

}  // namespace

void AppendDiskKey(std::string& out, std::string_view path) {
  if (std::all_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    appendLowerASCII(out, path);
    return;
  }
  std::u32string decomposed;
  decomposed.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x80) {
      decomposed.push_back(b);
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(path.substr(i));
    if (d.rune == 0xFFFD && d.size == 1) {
      decomposed.push_back(kRawByte + b);
    } else {
      decompose(d.rune, decomposed);
    }
    i += static_cast<size_t>(d.size);
  }
  reorder(decomposed);
  std::u32string key;
  key.reserve(decomposed.size());
  for (char32_t c : decomposed) foldDecomposed(c, key);
  reorder(key);
  for (char32_t c : key) {
    if (c >= kRawByte) {
      out.push_back(static_cast<char>(c - kRawByte));
    } else {
      base::AppendRune(out, c);
    }
  }
}

std::string DiskKey(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  AppendDiskKey(key, path);
  return key;
}

namespace {

// ---- Lower case -------------------------------------------------------------------------------
//
// The simple (one character to one character) Unicode lower-case mapping, as ranges that map
// by a fixed offset. A range with offset kAlternate holds upper/lower pairs side by side: every
// second code point from lo maps to the next one, the others are already lower case.
// Generated from Unicode 14.0 data with Python:
//   for c in range(0x110000): l = chr(c).lower(); map c to l when len(l) == 1 and l != chr(c)
// plus U+0130 -> U+0069, whose full mapping has two characters; consecutive code points with
// the same offset were merged into one range.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  int32_t delta;
};
constexpr int32_t kAlternate = 0;
// clang-format off
constexpr CaseRange kLowerRanges[] = {
    {0x0041, 0x005A, 32}, {0x00C0, 0x00D6, 32}, {0x00D8, 0x00DE, 32}, {0x0100, 0x012F, kAlternate},
    {0x0130, 0x0130, -199}, {0x0132, 0x0137, kAlternate}, {0x0139, 0x0148, kAlternate},
    {0x014A, 0x0177, kAlternate}, {0x0178, 0x0178, -121}, {0x0179, 0x017E, kAlternate},
    {0x0181, 0x0181, 210}, {0x0182, 0x0185, kAlternate}, {0x0186, 0x0186, 206}, {0x0187, 0x0187, 1},
    {0x0189, 0x018A, 205}, {0x018B, 0x018B, 1}, {0x018E, 0x018E, 79}, {0x018F, 0x018F, 202},
    {0x0190, 0x0190, 203}, {0x0191, 0x0191, 1}, {0x0193, 0x0193, 205}, {0x0194, 0x0194, 207},
    {0x0196, 0x0196, 211}, {0x0197, 0x0197, 209}, {0x0198, 0x0198, 1}, {0x019C, 0x019C, 211},
    {0x019D, 0x019D, 213}, {0x019F, 0x019F, 214}, {0x01A0, 0x01A5, kAlternate},
    {0x01A6, 0x01A6, 218}, {0x01A7, 0x01A7, 1}, {0x01A9, 0x01A9, 218}, {0x01AC, 0x01AC, 1},
    {0x01AE, 0x01AE, 218}, {0x01AF, 0x01AF, 1}, {0x01B1, 0x01B2, 217}, {0x01B3, 0x01B6, kAlternate},
    {0x01B7, 0x01B7, 219}, {0x01B8, 0x01B8, 1}, {0x01BC, 0x01BC, 1}, {0x01C4, 0x01C4, 2},
    {0x01C5, 0x01C5, 1}, {0x01C7, 0x01C7, 2}, {0x01C8, 0x01C8, 1}, {0x01CA, 0x01CA, 2},
    {0x01CB, 0x01DC, kAlternate}, {0x01DE, 0x01EF, kAlternate}, {0x01F1, 0x01F1, 2},
    {0x01F2, 0x01F5, kAlternate}, {0x01F6, 0x01F6, -97}, {0x01F7, 0x01F7, -56},
    {0x01F8, 0x021F, kAlternate}, {0x0220, 0x0220, -130}, {0x0222, 0x0233, kAlternate},
    {0x023A, 0x023A, 10795}, {0x023B, 0x023B, 1}, {0x023D, 0x023D, -163}, {0x023E, 0x023E, 10792},
    {0x0241, 0x0241, 1}, {0x0243, 0x0243, -195}, {0x0244, 0x0244, 69}, {0x0245, 0x0245, 71},
    {0x0246, 0x024F, kAlternate}, {0x0370, 0x0373, kAlternate}, {0x0376, 0x0376, 1},
    {0x037F, 0x037F, 116}, {0x0386, 0x0386, 38}, {0x0388, 0x038A, 37}, {0x038C, 0x038C, 64},
    {0x038E, 0x038F, 63}, {0x0391, 0x03A1, 32}, {0x03A3, 0x03AB, 32}, {0x03CF, 0x03CF, 8},
    {0x03D8, 0x03EF, kAlternate}, {0x03F4, 0x03F4, -60}, {0x03F7, 0x03F7, 1}, {0x03F9, 0x03F9, -7},
    {0x03FA, 0x03FA, 1}, {0x03FD, 0x03FF, -130}, {0x0400, 0x040F, 80}, {0x0410, 0x042F, 32},
    {0x0460, 0x0481, kAlternate}, {0x048A, 0x04BF, kAlternate}, {0x04C0, 0x04C0, 15},
    {0x04C1, 0x04CE, kAlternate}, {0x04D0, 0x052F, kAlternate}, {0x0531, 0x0556, 48},
    {0x10A0, 0x10C5, 7264}, {0x10C7, 0x10C7, 7264}, {0x10CD, 0x10CD, 7264}, {0x13A0, 0x13EF, 38864},
    {0x13F0, 0x13F5, 8}, {0x1C90, 0x1CBA, -3008}, {0x1CBD, 0x1CBF, -3008},
    {0x1E00, 0x1E95, kAlternate}, {0x1E9E, 0x1E9E, -7615}, {0x1EA0, 0x1EFF, kAlternate},
    {0x1F08, 0x1F0F, -8}, {0x1F18, 0x1F1D, -8}, {0x1F28, 0x1F2F, -8}, {0x1F38, 0x1F3F, -8},
    {0x1F48, 0x1F4D, -8}, {0x1F59, 0x1F59, -8}, {0x1F5B, 0x1F5B, -8}, {0x1F5D, 0x1F5D, -8},
    {0x1F5F, 0x1F5F, -8}, {0x1F68, 0x1F6F, -8}, {0x1F88, 0x1F8F, -8}, {0x1F98, 0x1F9F, -8},
    {0x1FA8, 0x1FAF, -8}, {0x1FB8, 0x1FB9, -8}, {0x1FBA, 0x1FBB, -74}, {0x1FBC, 0x1FBC, -9},
    {0x1FC8, 0x1FCB, -86}, {0x1FCC, 0x1FCC, -9}, {0x1FD8, 0x1FD9, -8}, {0x1FDA, 0x1FDB, -100},
    {0x1FE8, 0x1FE9, -8}, {0x1FEA, 0x1FEB, -112}, {0x1FEC, 0x1FEC, -7}, {0x1FF8, 0x1FF9, -128},
    {0x1FFA, 0x1FFB, -126}, {0x1FFC, 0x1FFC, -9}, {0x2126, 0x2126, -7517}, {0x212A, 0x212A, -8383},
    {0x212B, 0x212B, -8262}, {0x2132, 0x2132, 28}, {0x2160, 0x216F, 16}, {0x2183, 0x2183, 1},
    {0x24B6, 0x24CF, 26}, {0x2C00, 0x2C2F, 48}, {0x2C60, 0x2C60, 1}, {0x2C62, 0x2C62, -10743},
    {0x2C63, 0x2C63, -3814}, {0x2C64, 0x2C64, -10727}, {0x2C67, 0x2C6C, kAlternate},
    {0x2C6D, 0x2C6D, -10780}, {0x2C6E, 0x2C6E, -10749}, {0x2C6F, 0x2C6F, -10783},
    {0x2C70, 0x2C70, -10782}, {0x2C72, 0x2C72, 1}, {0x2C75, 0x2C75, 1}, {0x2C7E, 0x2C7F, -10815},
    {0x2C80, 0x2CE3, kAlternate}, {0x2CEB, 0x2CEE, kAlternate}, {0x2CF2, 0x2CF2, 1},
    {0xA640, 0xA66D, kAlternate}, {0xA680, 0xA69B, kAlternate}, {0xA722, 0xA72F, kAlternate},
    {0xA732, 0xA76F, kAlternate}, {0xA779, 0xA77C, kAlternate}, {0xA77D, 0xA77D, -35332},
    {0xA77E, 0xA787, kAlternate}, {0xA78B, 0xA78B, 1}, {0xA78D, 0xA78D, -42280},
    {0xA790, 0xA793, kAlternate}, {0xA796, 0xA7A9, kAlternate}, {0xA7AA, 0xA7AA, -42308},
    {0xA7AB, 0xA7AB, -42319}, {0xA7AC, 0xA7AC, -42315}, {0xA7AD, 0xA7AD, -42305},
    {0xA7AE, 0xA7AE, -42308}, {0xA7B0, 0xA7B0, -42258}, {0xA7B1, 0xA7B1, -42282},
    {0xA7B2, 0xA7B2, -42261}, {0xA7B3, 0xA7B3, 928}, {0xA7B4, 0xA7C3, kAlternate},
    {0xA7C4, 0xA7C4, -48}, {0xA7C5, 0xA7C5, -42307}, {0xA7C6, 0xA7C6, -35384},
    {0xA7C7, 0xA7CA, kAlternate}, {0xA7D0, 0xA7D0, 1}, {0xA7D6, 0xA7D9, kAlternate},
    {0xA7F5, 0xA7F5, 1}, {0xFF21, 0xFF3A, 32}, {0x10400, 0x10427, 40}, {0x104B0, 0x104D3, 40},
    {0x10570, 0x1057A, 39}, {0x1057C, 0x1058A, 39}, {0x1058C, 0x10592, 39}, {0x10594, 0x10595, 39},
    {0x10C80, 0x10CB2, 64}, {0x118A0, 0x118BF, 32}, {0x16E40, 0x16E5F, 32}, {0x1E900, 0x1E921, 34},
};
// clang-format on

char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const CaseRange* end = std::end(kLowerRanges);
  const CaseRange* it = std::lower_bound(std::begin(kLowerRanges), end, r,
                                         [](const CaseRange& c, char32_t x) { return c.hi < x; });
  if (it == end || r < it->lo) return r;
  if (it->delta == kAlternate) return (r - it->lo) % 2 == 0 ? r + 1 : r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

}  // namespace

// A run of ASCII, which is nearly every path, is copied whole and its capitals lowered in place;
// the rest is mapped one character at a time.
void AppendLower(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t end = i;
    while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
    if (end > i) {
      appendLowerASCII(out, s.substr(i, end - i));
      i = end;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    base::AppendRune(out, toLower(d.rune));
    i += static_cast<size_t>(d.size);
  }
}

}  // namespace manifest
