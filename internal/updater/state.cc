// The install state cache: the state file in the install root, and the up-to-date test.
//
// An entry remembers size, modification time (nanoseconds) and digest of an installed file. It
// is trusted only while size and modification time are unchanged; then the file is not read.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/crypto/file.h"
#include "internal/json/json.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// A state file lists at most the files of one manifest (8 MiB) and those kept from earlier
// ones. Its text per file is at most six times the shortest manifest entry for it (a path of
// "<", ">" and "&", which the state file writes as six-character escapes) and about twice the
// entry in practice, so 64 MiB holds the largest manifest's state with room to spare. A larger
// file is treated as damaged: every file is hashed again and the state is written anew.
constexpr int64_t kStateLimit = 64 * 1024 * 1024;
constexpr size_t kStateWritePiece = 64 * 1024;

using Open = json::Reader::Open;

// Decodes one "files" member value. A value that is not an object still yields an entry, with
// every field empty.
cacheEntry decodeEntry(json::Reader& r) {
  cacheEntry e;
  if (r.Object("files") != Open::kOpened) return e;
  std::string_view k;
  while (r.NextKey(k)) {
    if (json::KeyMatches(k, "size")) {
      r.Int("size", e.Size);
    } else if (json::KeyMatches(k, "mtime")) {
      // Exact int64: a trip through floating point would lose the last digits.
      r.Int("mtime", e.ModTime);
    } else if (json::KeyMatches(k, "sha256")) {
      r.String("sha256", e.SHA256);
    } else {
      r.Skip();
    }
  }
  return e;
}

// Decodes the "serials" member: an object of whole numbers keyed by serialKey.
void decodeSerials(json::Reader& r, state& s) {
  if (r.Object("serials") != Open::kOpened) return;
  std::string_view k;
  while (r.NextKey(k)) {
    std::string key(k);  // the key's text lasts only until the value is read
    int64_t n = 0;
    r.Int("serials", n);
    if (n != 0) s.Serials.insert_or_assign(std::move(key), n);
  }
}

// Decodes the document into s, straight from its text. Type mismatches leave their field as it
// is and the rest of the document is still taken. Whatever of the document is not taken as it
// is leaves s.Changed set, so that the next save writes the file anew. Returns whether the
// document has a "serials" member.
bool decodeState(json::Reader& r, state& s) {
  if (r.Object("") != Open::kOpened) return false;
  bool whole = false;  // "files" was an object and every entry of it was taken
  bool serials = false;
  std::string_view k;
  while (r.NextKey(k)) {
    if (json::KeyMatches(k, "version")) {
      r.String("version", s.Version);
    } else if (json::KeyMatches(k, "serial")) {
      r.Int("serial", s.Serial);
    } else if (json::KeyMatches(k, "crashed_launcher")) {
      r.String("crashed_launcher", s.CrashedLauncher);
    } else if (json::KeyMatches(k, "serials")) {
      serials = true;
      decodeSerials(r, s);
    } else if (json::KeyMatches(k, "files")) {
      switch (r.Object("files")) {
        case Open::kNull: s.Files.clear(); continue;
        case Open::kOther: continue;
        case Open::kOpened: break;
      }
      whole = true;
      // The file lists its paths in ascending order, so each new one belongs at the end.
      while (r.NextKey(k)) {
        std::string path(k);  // the key's text lasts only until the value is read
        cacheEntry e = decodeEntry(r);
        // An entry of which nothing could be taken (a value of another type, {}) vouches for
        // no file, and a table entry costs many times the few bytes of such a value. As a
        // later duplicate it still replaces the earlier value, by leaving none.
        if (e.Size == 0 && e.ModTime == 0 && e.SHA256.empty()) {
          s.Files.erase(path);
          whole = false;
          continue;
        }
        s.Files.insert_or_assign(s.Files.end(), std::move(path), std::move(e));
      }
    } else {
      r.Skip();
    }
  }
  s.Changed = !whole || r.mismatch();
  return serials;
}

}  // namespace

state Updater::loadState() const {
  state s;
  // Read where it lies in the page cache: the file is replaced by a rename, never rewritten.
  auto file = fs::MappedFile::Open(fs::Join(Root, kStateFile), kStateLimit);
  if (!file.ok()) return s;
  // A document that is not valid JSON anywhere leaves the state empty.
  json::Reader r(file->data());
  const bool has_serials = decodeState(r, s);
  if (r.Finish()) return state{};
  if (!has_serials) adoptOlderSerial(*this, s);
  return s;
}

void Updater::saveState(const state& s) const {
  // Replaced by a rename, so a reader finds either the whole old document or the whole new one.
  const std::string final_path = fs::Join(Root, kStateFile);
  auto file = fs::StagedFile::Create(final_path + ".part", 0644);
  if (!file.ok()) return;

  // The document is written out in pieces of about kStateWritePiece bytes as it is built, so a
  // large table never needs all of its text in memory at once.
  json::Writer w;
  auto flush = [&](size_t at_least) {
    if (w.str().size() < at_least) return true;
    const bool ok = !file->Write(w.str());
    w.Clear();
    return ok;
  };
  w.BeginObject();
  w.Key("version");
  w.String(s.Version);
  if (s.Serial != 0) {
    w.Key("serial");
    w.Int(s.Serial);
  }
  if (!s.Serials.empty()) {
    w.Key("serials");
    w.BeginObject();
    for (const auto& [key, serial] : s.Serials) {
      w.Key(key);
      w.Int(serial);
    }
    w.EndObject();
  }
  if (!s.CrashedLauncher.empty()) {
    w.Key("crashed_launcher");
    w.String(s.CrashedLauncher);
  }
  w.Key("files");
  w.BeginObject();
  for (const auto& [path, e] : s.Files) {
    w.Key(path);
    w.BeginObject();
    w.Key("size");
    w.Int(e.Size);
    w.Key("mtime");
    w.Int(e.ModTime);
    w.Key("sha256");
    w.String(e.SHA256);
    w.EndObject();
    if (!flush(kStateWritePiece)) return;
  }
  w.EndObject();
  w.EndObject();
  if (!flush(0)) return;
  (void)file->Commit(final_path);
}

base::Result<bool> matches(state& s, const manifest::File& f, const std::string& target) {
  return matches(s, f, target, fs::StatIfExists(target));
}

base::Result<bool> matches(state& s, const manifest::File& f, const std::string& target,
                           const lookup& looked_up) {
  if (!looked_up.ok()) return looked_up.error();
  if (!*looked_up) return false;
  const fs::FileInfo* info = &**looked_up;
  if (info->IsDir()) {
    return folderInTheWay(target);
  }
  // A file of the wrong size is judged without reading it.
  if (info->size != f.Size) return false;

  auto it = s.Files.find(f.Path);
  if (it != s.Files.end() && it->second.Size == info->size &&
      it->second.ModTime == info->mtime_ns) {
    return it->second.SHA256 == f.SHA256;
  }
  base::Result<crypto::FileDigest> digest = crypto::HashFile(target);
  if (!digest.ok()) return digest.error();
  s.Files[f.Path] = cacheEntry{info->size, info->mtime_ns, digest->sha256};
  s.Changed = true;
  return digest->sha256 == f.SHA256;
}

}  // namespace updater
