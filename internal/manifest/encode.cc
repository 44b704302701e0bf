/*
 * Turns a Manifest into JSON text in one pass over a single json::Writer, so members appear in the
 * order of the calls. "format", "version", "client" and "files" are written even when empty; the
 * other top-level members only when set.
 */
#include "internal/manifest/encode.h"

#include "internal/json/json.h"

namespace manifest {

std::string Encode(const Manifest& m) {
  json::Writer w;
  w.BeginObject();
  w.Key("format");
  w.Int(m.Format);
  w.Key("version");
  w.String(m.Version);
  if (!m.Created.empty()) {
    w.Key("created");
    w.String(m.Created);
  }
  // Zero means unset: no member is written, and a document without one reads back as zero.
  if (m.Serial != 0) {
    w.Key("serial");
    w.Int(m.Serial);
  }
  if (m.Expires != 0) {
    w.Key("expires");
    w.Int(m.Expires);
  }
  w.Key("client");
  w.BeginObject();
  w.Key("exe");
  w.BeginObject();
  for (const auto& [platform, exe] : m.Client.Exe) {
    w.Key(platform);
    w.String(exe);
  }
  w.EndObject();
  if (!m.Client.Args.empty()) {
    w.Key("args");
    w.BeginArray();
    // Empty arguments keep their place: {"-x", ""} writes two elements.
    for (const auto& a : m.Client.Args) w.String(a);
    w.EndArray();
  }
  w.EndObject();
  w.Key("files");
  w.BeginArray();
  for (const File& f : m.Files) {
    w.BeginObject();
    w.Key("path");
    w.String(f.Path);
    w.Key("platform");
    w.String(f.Platform);
    w.Key("size");
    w.Int(f.Size);
    w.Key("sha256");
    w.String(f.SHA256);
    w.Key("url");
    w.String(f.URL);
    if (f.Exec) {
      w.Key("exec");
      w.Bool(true);
    }
    // Size and hash here are the index's own, not the file's: a 5000000-byte file may carry a
    // 1234-byte index.
    if (f.Chunks) {
      w.Key("chunks");
      w.BeginObject();
      w.Key("url");
      w.String(f.Chunks->URL);
      w.Key("size");
      w.Int(f.Chunks->Size);
      w.Key("sha256");
      w.String(f.Chunks->SHA256);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  if (!m.Removals.empty()) {
    w.Key("remove");
    w.BeginArray();
    // An array rather than an object keyed by path, since one path may be listed with several
    // hashes.
    for (const Removal& r : m.Removals) {
      w.BeginObject();
      w.Key("path");
      w.String(r.Path);
      w.Key("sha256");
      w.String(r.SHA256);
      w.EndObject();
    }
    w.EndArray();
  }
  // Presence decides, not content: a launcher without builds still writes an empty "builds"
  // object.
  if (m.Launcher) {
    w.Key("launcher");
    w.BeginObject();
    w.Key("version");
    w.String(m.Launcher->Version);
    w.Key("builds");
    w.BeginObject();
    for (const auto& [platform, b] : m.Launcher->Builds) {
      w.Key(platform);
      w.BeginObject();
      w.Key("size");
      w.Int(b.Size);
      w.Key("sha256");
      w.String(b.SHA256);
      w.Key("url");
      w.String(b.URL);
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  // The newline belongs to the document, so a signature has to cover it too.
  return w.str() + "\n";
}

}  // namespace manifest
