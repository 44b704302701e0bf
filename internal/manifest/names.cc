// The key of a name on the Mac's disk: canonical decomposition, full case folding, canonical
// decomposition again, each followed by the canonical ordering of combining marks.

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

void appendLowerASCII(std::string& out, std::string_view s) {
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

}  // namespace manifest
