// Parse: the document decoded straight from its text onto the records, in one pass, then
// validated (validate.cc).
//
// Members are met in document order, duplicates included, so decoding a member twice onto the
// same field is all it takes for a repeated key: the later scalar wins, a later object or array
// is decoded over what the earlier one left. A type mismatch is recorded by the reader and the
// rest of the document is still read; a syntax error anywhere wins over it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/json/json.h"
#include "internal/manifest/manifest.h"

namespace manifest {

namespace {

using Open = json::Reader::Open;

// ---- Lists ------------------------------------------------------------------------------------
//
// Every list of the document is read by decodeList, which holds the one bound on what a hostile
// document can make the records cost.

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

// How a list is given its room.
enum class Sizing {
  kGrowing,  // as its elements come
  // Once kSizingSample elements are read, for as many more as the rest of the document holds
  // at their average length; it still grows as usual past that. A list of thousands of entries
  // that grows by doubling is moved several times, each time into fresh memory.
  kSampled,
  // Exactly, for the array's elements counted first by a reader of its own.
  kCounted,
};

constexpr size_t kSizingSample = 32;

// What decodeList needs to know of one list member.
struct ListRules {
  std::string_view field;  // the member, as mismatches name it
  // The fewest bytes of the document that an element passing validation takes (see
  // keptEntries), or kEveryElement for a list whose elements have no rule to fail.
  size_t shortest;
  Sizing sizing;
};

constexpr size_t kEveryElement = 0;

// The number of elements of the array that begins at `at`, counted by a reader of its own.
size_t countElements(std::string_view document, size_t at) {
  json::Reader ahead(document.substr(at));
  if (ahead.Array("") != Open::kOpened) return 0;
  size_t n = 0;
  for (; ahead.NextElement(); ++n) ahead.Skip();
  return n;
}

template <typename T>
void reserveSampled(const json::Reader& r, size_t start, size_t kept, size_t shortest,
                    std::vector<T>& list) {
  const size_t n = list.size();
  const size_t read = r.offset() - start;
  const size_t left = r.size() - r.offset();
  const size_t average = std::max<size_t>(read / n, shortest);
  const size_t more = left / average;
  list.reserve(std::min(n + more + more / 16, kept));
}

// Decodes the array member `rules.field` over list: element i over the earlier element i
// (decoded by element, which consumes exactly one value), further elements from zero, and the
// list takes the array's length, of which at most keptEntries are held. A null array empties the
// list; a value of another kind is a mismatch and leaves it as it was. Returns whether elements
// were left out, which only a document that fails validation can make happen.
template <typename T, typename Element>
bool decodeList(json::Reader& r, std::string_view document, const ListRules& rules,
                std::vector<T>& list, Element element) {
  switch (r.Array(rules.field)) {
    case Open::kNull: list.clear(); return false;
    case Open::kOther: return false;
    case Open::kOpened: break;
  }
  const size_t kept = rules.shortest == kEveryElement ? SIZE_MAX : keptEntries(r, rules.shortest);
  // The reader stands right after the array's "[".
  if (rules.sizing == Sizing::kCounted) list.reserve(countElements(document, r.offset() - 1));
  const size_t start = r.offset();
  size_t n = 0;
  T dropped;
  for (; r.NextElement(); ++n) {
    if (rules.sizing == Sizing::kSampled && n == kSizingSample && list.size() == n) {
      reserveSampled(r, start, kept, rules.shortest, list);
    }
    if (n == list.size() && n < kept) list.emplace_back();
    element(r, n < kept ? list[n] : (dropped = T{}));
  }
  list.resize(std::min(n, kept));
  return n > kept;
}

// The file entries are most of a manifest.
constexpr ListRules kFiles{"files", kShortestValidEntry, Sizing::kSampled};
// A valid removal takes at least as many bytes as a file entry's digest alone.
constexpr ListRules kRemovals{"remove", kShortestValidEntry, Sizing::kGrowing};
// Every argument is kept. The list is sized once for the array: an argument of two bytes ("")
// takes a record of 32, and growing by doubling would hold up to three times that at once.
constexpr ListRules kArgs{"client.args", kEveryElement, Sizing::kCounted};

// ---- Records ----------------------------------------------------------------------------------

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

// A null element leaves the entry as it was (empty for a new one).
void decodeFile(json::Reader& r, File& f) {
  if (r.Object("files") != Open::kOpened) return;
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

// As a file entry.
void decodeRemoval(json::Reader& r, Removal& e) {
  if (r.Object("remove") != Open::kOpened) return;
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

void decodeArg(json::Reader& r, std::string& arg) { r.String("client.args", arg); }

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
  if (r.Object("launcher.builds") != Open::kOpened) return;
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

// A table, bounded as the lists are (keptEntries): a key met again is still replaced.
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
    decodeBuild(r, b);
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
      decodeList(r, document, kArgs, c.Args, decodeArg);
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
// mismatch. Returns whether entries of a list were left out (decodeList), by the list member
// decoded last.
bool decodeManifest(json::Reader& r, std::string_view document, Manifest& man) {
  if (r.Object("") != Open::kOpened) return false;
  bool files_left_out = false;
  bool removals_left_out = false;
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
      files_left_out = decodeList(r, document, kFiles, man.Files, decodeFile);
    } else if (json::KeyMatches(k, "remove")) {
      removals_left_out = decodeList(r, document, kRemovals, man.Removals, decodeRemoval);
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
  return files_left_out || removals_left_out;
}

}  // namespace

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

}  // namespace manifest
