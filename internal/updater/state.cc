// The install state cache: the state file in the install root, the up-to-date test and the file
// digest.
//
// An entry remembers size, modification time (nanoseconds) and digest of an installed file. It
// is trusted only while size and modification time are unchanged; then the file is not read.

#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/crypto.h"
#include "internal/platform/fs.h"
#include "internal/platform/json.h"
#include "internal/updater/updater.h"

namespace updater {

namespace fs = platform::fs;
namespace json = platform::json;

namespace {

constexpr size_t kHashBuffer = 256 * 1024;

// Decodes one "files" member value. A value that is not an object still yields an entry, with
// every field empty.
cacheEntry decodeEntry(json::Decoder& d, const json::Value& v) {
  cacheEntry e;
  if (!d.IsObject(v, "files")) return e;
  for (const json::Member& m : v.members) {
    if (json::KeyMatches(m.key, "size")) {
      d.Int(m.value, "size", e.Size);
    } else if (json::KeyMatches(m.key, "mtime")) {
      // Exact int64: a trip through floating point would lose the last digits.
      d.Int(m.value, "mtime", e.ModTime);
    } else if (json::KeyMatches(m.key, "sha256")) {
      d.String(m.value, "sha256", e.SHA256);
    }
  }
  return e;
}

// Decodes the document into s. Type mismatches leave their field as it is and the rest of the
// document is still taken.
void decodeState(const json::Value& doc, state& s) {
  json::Decoder d;
  if (!d.IsObject(doc, "")) return;
  for (const json::Member& m : doc.members) {
    if (json::KeyMatches(m.key, "version")) {
      d.String(m.value, "version", s.Version);
    } else if (json::KeyMatches(m.key, "files")) {
      if (m.value.kind == json::Value::Kind::kNull) {
        s.Files.clear();
        continue;
      }
      if (!d.IsObject(m.value, "files")) continue;
      for (const json::Member& f : m.value.members) s.Files[f.key] = decodeEntry(d, f.value);
    }
  }
}

}  // namespace

state Updater::loadState() const {
  state s;
  auto data = fs::ReadFile(fs::Join(Root, kStateFile));
  if (!data.ok()) return s;
  auto doc = json::Parse(*data);
  if (!doc.ok()) return s;
  decodeState(*doc, s);
  return s;
}

void Updater::saveState(const state& s) const {
  json::Writer w;
  w.BeginObject();
  w.Key("version");
  w.String(s.Version);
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
  }
  w.EndObject();
  w.EndObject();

  // Replaced by a rename, so a reader finds either the whole old document or the whole new one.
  const std::string final_path = fs::Join(Root, kStateFile);
  const std::string part = final_path + ".part";
  if (fs::WriteFile(part, w.str(), 0644)) return;
  (void)fs::Rename(part, final_path);
}

base::Result<bool> Updater::matches(state& s, const manifest::File& f,
                                    const std::string& target) const {
  auto info = fs::Stat(target);
  if (!info.ok()) {
    if (info.error().Is(fs::ErrNotExist)) return false;
    return info.error();
  }
  if (info->IsDir()) {
    return base::Error::New(base::Format("%s is a folder, expected a file", target.c_str()));
  }
  // A file of the wrong size is judged without reading it.
  if (info->size != f.Size) return false;

  auto it = s.Files.find(f.Path);
  if (it != s.Files.end() && it->second.Size == info->size &&
      it->second.ModTime == info->mtime_ns) {
    return it->second.SHA256 == f.SHA256;
  }
  auto digest = hashFile(target);
  if (!digest.ok()) return digest.error();
  s.Files[f.Path] = cacheEntry{info->size, info->mtime_ns, *digest};
  return *digest == f.SHA256;
}

base::Result<std::string> hashFile(const std::string& path) {
  auto file = fs::File::Open(path);
  if (!file.ok()) return file.error();
  platform::crypto::Sha256 h;
  std::vector<char> buf(kHashBuffer);
  for (;;) {
    auto n = file->Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    h.Update(buf.data(), *n);
  }
  (void)file->Close();
  return platform::crypto::HexLower(h.Finish());
}

}  // namespace updater
