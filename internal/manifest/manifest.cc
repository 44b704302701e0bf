// The manifest document: decoding onto the records, the structural rules, the signature check
// and the two text operations on download locations and version texts.

#include "internal/manifest/manifest.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/chunk/chunk.h"
#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/manifest/names.h"
#include "internal/platform/fs.h"

namespace manifest {

const base::Error ErrUntrustedManifest = base::Error::New("untrusted manifest");

namespace {

using Open = json::Reader::Open;

// ---- Decoding ---------------------------------------------------------------------------------
//
// The document is decoded straight from its text in one pass. Members are met in document
// order, duplicates included, so decoding a member twice onto the same field is all it takes
// for a repeated key: the later scalar wins, a later object or array is decoded over what the
// earlier one left. A type mismatch is recorded by the reader and the rest of the document is
// still read; a syntax error anywhere wins over it.

// A digest as every later comparison takes it: lower case. Tools print SHA-256 digests in
// either letter case, and a digest is compared with computed ones (always lower case) and with
// other digests as text, byte for byte, in many places; it is lower-cased here, once. Only
// ASCII capitals change, so a digest that is no hexadecimal text stays one. The document's
// bytes, which the signature covers, are never changed.
void readDigest(json::Reader& r, std::string_view name, std::string& digest) {
  r.String(name, digest);
  for (char& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// A null value makes the index absent; an object is decoded over what an earlier one left.
void decodeChunkIndex(json::Reader& r, std::optional<ChunkIndex>& c) {
  switch (r.Object("files.chunks")) {
    case Open::kNull: c.reset(); return;
    case Open::kOther: return;
    case Open::kOpened: break;
  }
  if (!c) c.emplace();
  std::string_view k;
  while (r.NextKey(k)) {
    if (json::KeyMatches(k, "url")) {
      r.String("files.chunks.url", c->URL);
    } else if (json::KeyMatches(k, "size")) {
      r.Int("files.chunks.size", c->Size);
    } else if (json::KeyMatches(k, "sha256")) {
      readDigest(r, "files.chunks.sha256", c->SHA256);
    } else {
      r.Skip();
    }
  }
}

void decodeFile(json::Reader& r, File& f) {
  std::string_view k;
  while (r.NextKey(k)) {
    if (json::KeyMatches(k, "path")) {
      r.String("files.path", f.Path);
    } else if (json::KeyMatches(k, "platform")) {
      r.String("files.platform", f.Platform);
    } else if (json::KeyMatches(k, "size")) {
      r.Int("files.size", f.Size);
    } else if (json::KeyMatches(k, "sha256")) {
      readDigest(r, "files.sha256", f.SHA256);
    } else if (json::KeyMatches(k, "url")) {
      r.String("files.url", f.URL);
    } else if (json::KeyMatches(k, "exec")) {
      r.Bool("files.exec", f.Exec);
    } else if (json::KeyMatches(k, "chunks")) {
      decodeChunkIndex(r, f.Chunks);
    } else {
      r.Skip();
    }
  }
}

// How many entries or builds are kept. Every file entry that can pass validation holds its own
// digest of 64 hexadecimal digits, which takes at least 75 bytes of the document
// (`"sha256":"` and the digits and a quote); a launcher build's digest need only be 64 bytes
// long, which 21 bytes that are not UTF-8 (each read as a three-byte U+FFFD) and one more
// character make: at least 33 bytes. So of the first size / shortest + 1 entries of a list or
// table at least one fails validation, which reports a failing file entry (the first) or
// launcher build (any) before the rest matter. Entries past that many are still decoded, for
// their type mismatches, but not kept: the records stay within a small multiple of the
// document however small its elements are ("{}" is two bytes, an entry record about 230).
constexpr size_t kShortestValidEntry = 75;
constexpr size_t kShortestValidBuild = 33;

size_t keptEntries(const json::Reader& r, size_t shortest) { return r.size() / shortest + 1; }

// A list of thousands of entries that grows by doubling is moved several times, each time into
// fresh memory. Once a few entries have been read, the list is sized instead for as many more
// as the rest of the document holds at their average length; it still grows as usual past
// that.
constexpr size_t kSizingSample = 32;

void reserveFiles(const json::Reader& r, size_t start, size_t kept, std::vector<File>& files) {
  const size_t n = files.size();
  const size_t read = r.offset() - start;
  const size_t left = r.size() - r.offset();
  const size_t average = std::max<size_t>(read / n, kShortestValidEntry);
  const size_t more = left / average;
  files.reserve(std::min(n + more + more / 16, kept));
}

// An array decodes element by element over the list it finds: element i over the earlier
// element i, further elements from zero, and the list takes the array's length (of which at
// most `kept` entries are held). A null element leaves its element as it was (empty for a new
// one). Returns the array's length.
size_t decodeFiles(json::Reader& r, std::vector<File>& files) {
  switch (r.Array("files")) {
    case Open::kNull: files.clear(); return 0;
    case Open::kOther: return files.size();
    case Open::kOpened: break;
  }
  const size_t kept = keptEntries(r, kShortestValidEntry);
  const size_t start = r.offset();
  size_t n = 0;
  File dropped;
  for (; r.NextElement(); ++n) {
    if (n == kSizingSample && files.size() == n) reserveFiles(r, start, kept, files);
    if (n == files.size() && n < kept) files.emplace_back();
    File& f = n < kept ? files[n] : (dropped = File{});
    if (r.Object("files") == Open::kOpened) decodeFile(r, f);
  }
  files.resize(std::min(n, kept));
  return n;
}

// The "remove" list decodes as "files" does (element by element over the list, at most `kept`
// entries held). A valid entry takes at least as many bytes as a file entry's digest alone.
size_t decodeRemovals(json::Reader& r, std::vector<Removal>& removals) {
  switch (r.Array("remove")) {
    case Open::kNull: removals.clear(); return 0;
    case Open::kOther: return removals.size();
    case Open::kOpened: break;
  }
  const size_t kept = keptEntries(r, kShortestValidEntry);
  size_t n = 0;
  Removal dropped;
  for (; r.NextElement(); ++n) {
    if (n == removals.size() && n < kept) removals.emplace_back();
    Removal& e = n < kept ? removals[n] : (dropped = Removal{});
    if (r.Object("remove") != Open::kOpened) continue;
    std::string_view k;
    while (r.NextKey(k)) {
      if (json::KeyMatches(k, "path")) {
        r.String("remove.path", e.Path);
      } else if (json::KeyMatches(k, "sha256")) {
        readDigest(r, "remove.sha256", e.SHA256);
      } else {
        r.Skip();
      }
    }
  }
  removals.resize(std::min(n, kept));
  return n;
}

// The number of elements of the array that begins at `at`, counted by a reader of its own.
size_t countElements(std::string_view document, size_t at) {
  json::Reader ahead(document.substr(at));
  if (ahead.Array("") != Open::kOpened) return 0;
  size_t n = 0;
  for (; ahead.NextElement(); ++n) ahead.Skip();
  return n;
}

// The list is sized once for the array: an argument of two bytes ("") takes a record of 32, and
// growing by doubling would hold up to three times that at once.
void decodeArgs(json::Reader& r, std::string_view document, std::vector<std::string>& args) {
  switch (r.Array("client.args")) {
    case Open::kNull: args.clear(); return;
    case Open::kOther: return;
    case Open::kOpened: break;
  }
  // The reader stands right after the array's "[".
  args.reserve(countElements(document, r.offset() - 1));
  size_t n = 0;
  for (; r.NextElement(); ++n) {
    if (n == args.size()) args.emplace_back();
    r.String("client.args", args[n]);
  }
  args.resize(n);
}

// Table keys are taken exactly as written. Each value is decoded from zero and then stored,
// adding the key or replacing its earlier value; keys not in this object stay.
void decodeExe(json::Reader& r, std::map<std::string, std::string>& exe) {
  switch (r.Object("client.exe")) {
    case Open::kNull: exe.clear(); return;
    case Open::kOther: return;
    case Open::kOpened: break;
  }
  std::string_view k;
  while (r.NextKey(k)) {
    std::string key(k);  // the key's text lasts only until the value is read
    std::string path;
    r.String("client.exe", path);
    exe.insert_or_assign(std::move(key), std::move(path));
  }
}

void decodeBuild(json::Reader& r, Build& b) {
  std::string_view k;
  while (r.NextKey(k)) {
    if (json::KeyMatches(k, "size")) {
      r.Int("launcher.builds.size", b.Size);
    } else if (json::KeyMatches(k, "sha256")) {
      readDigest(r, "launcher.builds.sha256", b.SHA256);
    } else if (json::KeyMatches(k, "url")) {
      r.String("launcher.builds.url", b.URL);
    } else {
      r.Skip();
    }
  }
}

void decodeBuilds(json::Reader& r, std::map<std::string, Build>& builds) {
  switch (r.Object("launcher.builds")) {
    case Open::kNull: builds.clear(); return;
    case Open::kOther: return;
    case Open::kOpened: break;
  }
  const size_t kept = keptEntries(r, kShortestValidBuild);
  std::string_view k;
  while (r.NextKey(k)) {
    std::string key(k);
    Build b;
    if (r.Object("launcher.builds") == Open::kOpened) decodeBuild(r, b);
    if (builds.size() < kept || builds.count(key) != 0) {
      builds.insert_or_assign(std::move(key), std::move(b));
    }
  }
}

void decodeClient(json::Reader& r, std::string_view document, Client& c) {
  if (r.Object("client") != Open::kOpened) return;  // null leaves the record as it is
  std::string_view k;
  while (r.NextKey(k)) {
    if (json::KeyMatches(k, "exe")) {
      decodeExe(r, c.Exe);
    } else if (json::KeyMatches(k, "args")) {
      decodeArgs(r, document, c.Args);
    } else {
      r.Skip();
    }
  }
}

void decodeLauncher(json::Reader& r, std::optional<Launcher>& l) {
  switch (r.Object("launcher")) {
    case Open::kNull: l.reset(); return;
    case Open::kOther: return;
    case Open::kOpened: break;
  }
  if (!l) l.emplace();
  std::string_view k;
  while (r.NextKey(k)) {
    if (json::KeyMatches(k, "version")) {
      r.String("launcher.version", l->Version);
    } else if (json::KeyMatches(k, "builds")) {
      decodeBuilds(r, l->Builds);
    } else {
      r.Skip();
    }
  }
}

// A null document leaves every field at its zero value; any other value but an object is a
// mismatch.
// Returns whether file entries were left out (see keptEntries).
bool decodeManifest(json::Reader& r, std::string_view document, Manifest& man) {
  if (r.Object("") != Open::kOpened) return false;
  size_t files = 0;
  size_t removals = 0;
  std::string_view k;
  while (r.NextKey(k)) {
    if (json::KeyMatches(k, "format")) {
      r.Int("format", man.Format);
    } else if (json::KeyMatches(k, "version")) {
      r.String("version", man.Version);
    } else if (json::KeyMatches(k, "created")) {
      r.String("created", man.Created);
    } else if (json::KeyMatches(k, "client")) {
      decodeClient(r, document, man.Client);
    } else if (json::KeyMatches(k, "files")) {
      files = decodeFiles(r, man.Files);
    } else if (json::KeyMatches(k, "remove")) {
      removals = decodeRemovals(r, man.Removals);
    } else if (json::KeyMatches(k, "launcher")) {
      decodeLauncher(r, man.Launcher);
    } else if (json::KeyMatches(k, "serial")) {
      r.Int("serial", man.Serial);
    } else if (json::KeyMatches(k, "expires")) {
      r.Int("expires", man.Expires);
    } else {
      r.Skip();
    }
  }
  return files > man.Files.size() || removals > man.Removals.size();
}

// ---- Letter case ------------------------------------------------------------------------------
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

// Appends s lower-cased one character at a time; a byte that is not valid UTF-8 becomes
// U+FFFD. ASCII, which is nearly every path, is mapped without decoding.
void appendLower(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t end = i;
    while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
    if (end > i) {
      // A run of ASCII is copied whole and its capitals lowered in place.
      const size_t at = out.size();
      out.append(s.substr(i, end - i));
      for (size_t k = at; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
      }
      i = end;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    base::AppendRune(out, toLower(d.rune));
    i += static_cast<size_t>(d.size);
  }
}

// ---- Paths ------------------------------------------------------------------------------------

// The errors of SafePath are fixed values, so a caller that wraps one keeps an identity that
// can be asked for.
const base::Error& errEmptyPath() {
  static const base::Error e = base::Error::New("empty path");
  return e;
}
// A NUL byte ends a name at the operating system's interface, so such a path could name no file
// at all; every other byte is kept. Other control characters are left alone: real names use
// them (the custom icon of a macOS folder is the file "Icon\r").
const base::Error& errNul() {
  static const base::Error e = base::Error::New("path must not contain a NUL byte");
  return e;
}
const base::Error& errNotRelative() {
  static const base::Error e = base::Error::New("path must be relative with forward slashes");
  return e;
}
const base::Error& errNotClean() {
  static const base::Error e =
      base::Error::New("path must be clean and stay inside the install root");
  return e;
}
const base::Error& errBadElement() {
  static const base::Error e = base::Error::New("bad path element");
  return e;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- Versions ---------------------------------------------------------------------------------

std::vector<std::string_view> versionFields(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.' || v[i] == '-') {
      if (i > start) fields.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

// A field of ASCII digits (or the empty field, 0) as a number. The value wraps around past the
// int64 range instead of failing, so a huge field still reads as some number.
std::optional<int64_t> fieldNumber(std::string_view f) {
  uint64_t n = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(n);
}

int compareBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// A set of texts numbered in the order they were first added, all kept in one buffer and found
// through an open-addressing table of their numbers: a manifest's ten thousand paths cost a few
// allocations instead of two each. The table is kept at least twice as large as the number of
// texts, so that it always has an empty slot that ends a search.
class TextSet {
 public:
  explicit TextSet(size_t expected) {
    size_t n = 16;
    while (n < 2 * expected) n *= 2;
    slots_.assign(n, kEmpty);
    spans_.reserve(expected);
  }

  // The number of s, or kNone when it is not in the set.
  size_t Find(std::string_view s) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(s)&mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) return kNone;
      if (at(slots_[i]) == s) return slots_[i];
    }
  }

  // The text numbered k.
  std::string_view Text(size_t k) const { return at(k); }

  static constexpr size_t kNone = SIZE_MAX;

  // The number of s, and whether this call added it. Past `expected` texts the table doubles.
  std::pair<size_t, bool> Insert(std::string_view s) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(s)&mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) {
        const size_t k = spans_.size();
        spans_.push_back({text_.size(), s.size()});
        text_.append(s);
        if (2 * spans_.size() > slots_.size()) {
          grow();
        } else {
          slots_[i] = k;
        }
        return {k, true};
      }
      if (at(slots_[i]) == s) return {slots_[i], false};
    }
  }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;

  std::string_view at(size_t k) const {
    return std::string_view(text_).substr(spans_[k].first, spans_[k].second);
  }

  void grow() {
    slots_.assign(2 * slots_.size(), kEmpty);
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < spans_.size(); ++k) {
      size_t i = std::hash<std::string_view>{}(at(k)) & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = k;
    }
  }

  std::string text_;
  std::vector<std::pair<size_t, size_t>> spans_;  // offset and length in text_
  std::vector<size_t> slots_;
};

// Whether path is one of the launcher's own files in the install root or the staging file of
// one, in any spelling. Every such name starts with a dot, which no other character's key does.
bool isOwnFile(std::string_view path) {
  if (path.empty() || path[0] != '.' || path.find('/') != std::string_view::npos) return false;
  const std::string key = DiskKey(path);
  return std::any_of(std::begin(kOwnFiles), std::end(kOwnFiles), [&](std::string_view own) {
    return key == own ||
           (key.size() == own.size() + 5 && key.starts_with(own) && key.ends_with(".part"));
  });
}

}  // namespace

// ---- Operations -------------------------------------------------------------------------------

base::Result<Manifest> Parse(std::string_view document) {
  json::Reader r(document);
  Manifest m;
  const bool left_out = decodeManifest(r, document, m);
  // A syntax error anywhere in the document wins over a type mismatch met before it.
  if (base::Error err = r.Finish()) return base::Error::Wrap("manifest json", err);
  if (r.mismatch()) return base::Error::Wrap("manifest json", r.mismatch());
  if (base::Error err = m.Validate()) return err;
  // Validation fails whenever entries were left out (see keptEntries); should that count ever
  // be wrong, the result is this error and never a manifest that lacks files.
  if (left_out) return base::Error::New("manifest json: more entries than the document holds");
  return m;
}

base::Error Manifest::Validate() const {
  constexpr int64_t kFormat = 1;
  if (Format != kFormat) {
    return base::Error::New(base::Format("manifest format %lld not supported (want %lld)",
                                         static_cast<long long>(Format),
                                         static_cast<long long>(kFormat)));
  }
  if (Version.empty()) return base::Error::New("manifest has no version");

  // Paths that differ only in letter case name the same file on a case-insensitive volume, so
  // they may appear once per platform text.
  TextSet seen(Files.size());
  std::string key;
  for (const File& f : Files) {
    auto file = [&f] { return "file " + base::Quote(f.Path); };  // only a failure needs it
    if (base::Error err = SafePath(f.Path)) return base::Error::Wrap(file(), err);
    if (isOwnFile(f.Path)) {
      return base::Error::New(file() + ": name is reserved for the launcher's own files");
    }
    key.assign(f.Platform);
    key.push_back('|');
    appendLower(key, f.Path);
    if (!seen.Insert(key).second) {
      return base::Error::New(file() + " listed twice for " + f.Platform);
    }
    if (f.SHA256.size() != 64 || !std::all_of(f.SHA256.begin(), f.SHA256.end(), isHexDigit)) {
      return base::Error::New(file() + ": bad sha256");
    }
    if (f.Size < 0 || f.URL.empty()) return base::Error::New(file() + ": bad size/url");
    if (f.Chunks) {
      const ChunkIndex& c = *f.Chunks;
      if (c.Size < 0 || c.Size > chunk::kMaxIndexSize || c.URL.empty()) {
        return base::Error::New(file() + ": bad chunks size/url");
      }
      if (c.SHA256.size() != 64 || !std::all_of(c.SHA256.begin(), c.SHA256.end(), isHexDigit)) {
        return base::Error::New(file() + ": bad chunks sha256");
      }
    }
  }
  for (const auto& [platform, path] : Client.Exe) {
    if (base::Error err = SafePath(path))
      return base::Error::Wrap("client exe for " + platform, err);
  }
  for (const Removal& r : Removals) {
    auto removal = [&r] { return "removal " + base::Quote(r.Path); };
    if (base::Error err = SafePath(r.Path)) return base::Error::Wrap(removal(), err);
    if (isOwnFile(r.Path)) {
      return base::Error::New(removal() + ": name is reserved for the launcher's own files");
    }
    if (r.SHA256.size() != 64 || !std::all_of(r.SHA256.begin(), r.SHA256.end(), isHexDigit)) {
      return base::Error::New(removal() + ": bad sha256");
    }
  }
  if (Launcher) {
    for (const auto& [platform, build] : Launcher->Builds) {
      if (build.SHA256.size() != 64 || build.URL.empty()) {
        return base::Error::New("launcher build " + platform + ": bad sha256/url");
      }
    }
  }
  return {};
}

std::vector<const File*> Manifest::ForPlatform(std::string_view platform) const {
  return ForPlatform(platform, FoldsCase(platform));
}

std::vector<const File*> Manifest::ForPlatform(std::string_view platform, bool fold) const {
  std::vector<const File*> selected;
  for (const File& f : Files) {
    if (f.IsFor(platform)) selected.push_back(&f);
  }
  // A path listed under "all" (or no platform) and under this platform would otherwise be
  // downloaded twice into one staging file, and the second move would fail. Entries that name
  // one file on the disk count as one path.
  //
  // Within a group of entries that name one file, an entry stays unless one of another platform
  // text outranks it: this platform's entries outrank the shared ones, and of the two shared
  // texts ("all" and empty) a later entry outranks an earlier one. Entries of one text never
  // outrank each other: two of them that are one file both stay, for CheckNames to refuse.
  struct group {
    bool exact = false;
    size_t last_all = 0;    // 1 + the index of its last entry under "all"; 0: none
    size_t last_empty = 0;  // the same for an empty platform text
  };
  TextSet names(selected.size());
  std::vector<size_t> of(selected.size());  // the group of each entry
  std::vector<group> groups;
  groups.reserve(selected.size());
  std::string key;
  for (size_t i = 0; i < selected.size(); ++i) {
    const File& f = *selected[i];
    key.clear();
    if (fold) {
      AppendDiskKey(key, f.Path);
    } else {
      appendLower(key, f.Path);
    }
    auto [k, inserted] = names.Insert(key);
    if (inserted) groups.emplace_back();
    of[i] = k;
    group& g = groups[k];
    if (f.Platform == platform) {
      g.exact = true;
    } else if (f.Platform.empty()) {
      g.last_empty = i + 1;
    } else {
      g.last_all = i + 1;
    }
  }
  if (groups.size() == selected.size()) return selected;
  std::vector<const File*> kept;
  kept.reserve(groups.size());
  for (size_t i = 0; i < selected.size(); ++i) {
    const File& f = *selected[i];
    const group& g = groups[of[i]];
    bool outranked = false;
    if (f.Platform != platform) {
      const size_t other_shared = f.Platform.empty() ? g.last_all : g.last_empty;
      outranked = g.exact || other_shared > i + 1;
    }
    if (!outranked) kept.push_back(&f);
  }
  return kept;
}

base::Error SafePath(std::string_view path) {
  if (path.empty()) return errEmptyPath();
  if (path.find('\0') != std::string_view::npos) return errNul();
  if (path.find('\\') != std::string_view::npos || path[0] == '/' ||
      path.find(':') != std::string_view::npos) {
    return errNotRelative();
  }
  if (!platform::fs::IsClean(path) || path == "." || path.starts_with("../") || path == "..") {
    return errNotClean();
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view e = path.substr(start, slash - start);
    if (e.empty() || e == "..") return errBadElement();
    start = slash + 1;
  }
  return {};
}

bool FoldsCase(std::string_view platform) { return platform.starts_with("darwin"); }

std::string NameKey(std::string_view path, bool fold) {
  return fold ? DiskKey(path) : std::string(path);
}

base::Error CheckNames(const std::vector<const File*>& listed,
                       const std::vector<const File*>& staged, bool fold) {
  // Every run looks at every listed path, so the keys go into two sets of one buffer each,
  // numbered in the order they came: listed files, and the folders above them (the key of a
  // folder is a prefix of the key of a path inside it, up to a "/", since a key is made element
  // by element). Beside each number, the first entry that brought it.
  TextSet files(listed.size());
  TextSet folders(64);  // most installs have a few folders for many files
  std::vector<const File*> file_of;
  std::vector<const File*> folder_of;
  file_of.reserve(listed.size());
  std::string key;
  auto keyOf = [&key, fold](const std::string& path) {
    key.clear();
    if (fold) {
      AppendDiskKey(key, path);
    } else {
      key.append(path);
    }
  };
  for (const File* f : listed) {
    keyOf(f->Path);
    auto [k, added] = files.Insert(key);
    if (!added) {
      return base::Error::New(base::Quote(file_of[k]->Path) + " and " + base::Quote(f->Path) +
                              " name one file on the install disk");
    }
    file_of.push_back(f);
    for (size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      if (folders.Insert(std::string_view(key).substr(0, slash)).second) folder_of.push_back(f);
    }
  }
  if (!folder_of.empty()) {
    for (size_t k = 0; k < file_of.size(); ++k) {
      if (size_t d = folders.Find(files.Text(k)); d != TextSet::kNone) {
        return base::Error::New(base::Quote(file_of[k]->Path) +
                                " is both a listed file and a folder of " +
                                base::Quote(folder_of[d]->Path));
      }
    }
  }
  for (const File* f : staged) {
    // ".part" is the same under every case folding and starts a new character, so the key of
    // the staging file is the key of the path with it appended.
    keyOf(f->Path);
    key.append(".part");
    if (size_t k = files.Find(key); k != TextSet::kNone) {
      return base::Error::New(base::Quote(file_of[k]->Path) +
                              " is both a listed file and the staging file of " +
                              base::Quote(f->Path));
    }
    if (size_t d = folders.Find(key); d != TextSet::kNone) {
      return base::Error::New(base::Quote(f->Path + ".part") + " is both the staging file of " +
                              base::Quote(f->Path) + " and a folder of " +
                              base::Quote(folder_of[d]->Path));
    }
  }
  return {};
}

base::Error Verify(std::span<const uint8_t> public_key, std::string_view document,
                   std::string_view signature_document) {
  if (public_key.size() != 32) return base::Error::New("no valid public key embedded");
  base::Result<crypto::Bytes> sig = crypto::Base64Decode(base::TrimSpace(signature_document));
  if (!sig.ok()) return base::Error::Wrap("signature is not base64", sig.error());
  if (!crypto::Ed25519Verify(public_key, bytesOf(document), *sig)) {
    return base::Error::New("manifest signature is invalid");
  }
  return {};
}

base::Result<std::vector<uint8_t>> ParsePublicKey(std::string_view text) {
  base::Result<crypto::Bytes> key = crypto::HexDecode(base::TrimSpace(text));
  if (!key.ok() || key->size() != 32) {
    return base::Error::New("public key must be 64 hex characters");
  }
  return std::move(key).value();
}

std::string ResolveURL(std::string_view base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return std::string(ref);
  const size_t slash = base.rfind('/');
  if (slash == std::string_view::npos) return std::string(ref);
  if (!ref.empty() && ref[0] == '/') ref.remove_prefix(1);
  std::string out(base.substr(0, slash + 1));
  out.append(ref);
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> fa = versionFields(a);
  const std::vector<std::string_view> fb = versionFields(b);
  for (size_t i = 0; i < fa.size() || i < fb.size(); ++i) {
    const std::string_view x = i < fa.size() ? fa[i] : std::string_view();
    const std::string_view y = i < fb.size() ? fb[i] : std::string_view();
    const std::optional<int64_t> nx = fieldNumber(x);
    const std::optional<int64_t> ny = fieldNumber(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
      continue;
    }
    if (int c = compareBytes(x, y); c != 0) return c;
  }
  return 0;
}

}  // namespace manifest
