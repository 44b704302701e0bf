// The choice of files for a platform and the check of their names, on manifests built from the
// input (the byte-level harness of the manifest rarely makes two paths that collide). Each path
// is a string of tokens from a small alphabet full of near-collisions: letter case, ".part",
// folders, "é" composed and decomposed, the three sigmas, a Hangul syllable and its jamo, the
// four Turkic i's, the Kelvin sign, "ß" and "ss". Each token carries, written here by hand, the
// form under which the Mac's disk knows it and its simple lower-case form; the model of which
// names are one file comes from these alone, never from the code under test. The manifest is
// written and read back, so validation rules on it as on a real one.
//
// Properties, on a disk that compares names as the platform's does (the Mac's, or bytes):
// - the selection holds exactly the entries for the platform that no entry of another platform
//   text naming the same file outranks (the exact platform over "all" and empty, and of those
//   two the later);
// - the check of names fails exactly when two selected entries are one file, a selected file is
//   a folder of another, or the staging file of a downloaded one is another's file or folder.
//
// Input: the first byte picks the platform; then entries, each a flags byte (platform text in
// the low bits, 0x80: downloaded) followed by token bytes up to a 0xFF byte.
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/manifest/encode.h"
#include "internal/manifest/manifest.h"

namespace {

struct Token {
  const char* text;
  const char* lower;  // lower-cased one character at a time (simple mapping)
  const char* disk;   // as the Mac's disk knows it: decomposed, fully case-folded
};

constexpr Token kTokens[] = {
    {"a", "a", "a"},
    {"A", "a", "a"},
    {"x", "x", "x"},
    {"X", "x", "x"},
    {"d", "d", "d"},
    {"/", "/", "/"},
    {".part", ".part", ".part"},
    {".PART", ".part", ".part"},
    {"\xc3\xa9", "\xc3\xa9", "e\xcc\x81"},    // é
    {"e\xcc\x81", "e\xcc\x81", "e\xcc\x81"},  // e + combining acute
    {"\xc3\x89", "\xc3\xa9", "e\xcc\x81"},    // É
    {"E\xcc\x81", "e\xcc\x81", "e\xcc\x81"},  // E + combining acute
    {"\xcf\x82", "\xcf\x82", "\xcf\x83"},     // ς
    {"\xcf\x83", "\xcf\x83", "\xcf\x83"},     // σ
    {"\xce\xa3", "\xcf\x83", "\xcf\x83"},     // Σ
    {"\xed\x95\x9c", "\xed\x95\x9c", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"},  // 한
    {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab",
     "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"},  // its jamo
    {"i", "i", "i"},
    {"I", "i", "i"},
    {"\xc4\xb0", "i", "i\xcc\x87"},        // İ
    {"\xc4\xb1", "\xc4\xb1", "\xc4\xb1"},  // ı
    {"K", "k", "k"},
    {"\xe2\x84\xaa", "k", "k"},      // Kelvin sign
    {"\xc3\x9f", "\xc3\x9f", "ss"},  // ß
    {"ss", "ss", "ss"},
    {"SS", "ss", "ss"},
};
constexpr const char* kPlatforms[] = {
    "all", "", "darwin-arm64", "linux-amd64", "All", "darwin-arm64 ", "DARWIN-ARM64", "darwin",
};
struct Host {
  const char* platform;
  bool mac;  // its disk is the Mac's
};
constexpr Host kHosts[] = {{"darwin-arm64", true}, {"linux-amd64", false}, {"darwin", true}};
constexpr size_t kMaxEntries = 12;
constexpr size_t kMaxTokens = 8;
const std::string kDigest(64, 'a');
const std::string kURL = "u";

struct Name {
  std::string text, lower, disk;
};

// Whether the model finds a fault: `file` holds the key of each selected entry, `staged` which
// of them are downloaded.
bool modelFault(const std::vector<std::string>& file, const std::vector<bool>& staged) {
  std::set<std::string> files, folders;
  bool fault = false;
  for (const std::string& k : file) {
    fault = fault || !files.insert(k).second;
    for (size_t slash = k.find('/'); slash != std::string::npos; slash = k.find('/', slash + 1)) {
      folders.insert(k.substr(0, slash));
    }
  }
  for (size_t i = 0; i < file.size(); ++i) {
    fault = fault || folders.count(file[i]) != 0;
    if (staged[i]) {
      const std::string part = file[i] + ".part";
      fault = fault || files.count(part) != 0 || folders.count(part) != 0;
    }
  }
  return fault;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Host host = kHosts[data[0] % std::size(kHosts)];
  manifest::Manifest built;
  built.Format = 1;
  built.Version = "1";
  std::vector<Name> names;
  std::vector<bool> download;
  for (size_t i = 1; i < size && built.Files.size() < kMaxEntries;) {
    const uint8_t flags = data[i++];
    Name n;
    for (size_t t = 0; i < size && data[i] != 0xFF; ++i, ++t) {
      if (t >= kMaxTokens) continue;
      const Token& token = kTokens[data[i] % std::size(kTokens)];
      n.text += token.text;
      n.lower += token.lower;
      n.disk += token.disk;
    }
    ++i;  // the 0xFF that ends the entry
    built.Files.push_back(manifest::File{n.text, kPlatforms[(flags & 0x7f) % std::size(kPlatforms)],
                                         0, kDigest, kURL, false});
    names.push_back(std::move(n));
    download.push_back((flags & 0x80) != 0);
  }
  auto m = manifest::Parse(manifest::Encode(built));
  if (!m.ok()) return 0;

  // The selection, from the model: an entry for the platform stays unless one of another
  // platform text that is the same file (by the disk's rule, or lower-cased elsewhere) outranks
  // it.
  auto merged = [&](size_t i) { return host.mac ? names[i].disk : names[i].lower; };
  auto rank = [&](size_t i) { return m->Files[i].Platform == host.platform ? 1 : 0; };
  std::vector<const manifest::File*> want;
  for (size_t i = 0; i < m->Files.size(); ++i) {
    if (!m->Files[i].IsFor(host.platform)) continue;
    bool outranked = false;
    for (size_t j = 0; j < m->Files.size(); ++j) {
      if (j == i || !m->Files[j].IsFor(host.platform) || merged(j) != merged(i) ||
          m->Files[j].Platform == m->Files[i].Platform) {
        continue;
      }
      outranked = outranked || rank(j) > rank(i) || (rank(j) == rank(i) && j > i);
    }
    if (!outranked) want.push_back(&m->Files[i]);
  }
  const std::vector<const manifest::File*> chosen = m->ForPlatform(host.platform);
  FUZZ_CHECK(chosen == want);

  // The check of names, from the model: the disk's keys on a Mac, bytes elsewhere.
  std::vector<std::string> file;
  std::vector<bool> staged_flags;
  std::vector<const manifest::File*> staged;
  for (const manifest::File* f : chosen) {
    const size_t i = static_cast<size_t>(f - m->Files.data());
    file.push_back(host.mac ? names[i].disk : names[i].text);
    staged_flags.push_back(download[i]);
    if (download[i]) staged.push_back(f);
  }
  FUZZ_CHECK(modelFault(file, staged_flags) ==
             !manifest::CheckNames(chosen, staged, host.mac).ok());
  const std::vector<bool> none(file.size(), false);
  FUZZ_CHECK(modelFault(file, none) == !manifest::CheckNames(chosen, {}, host.mac).ok());
  return 0;
}
