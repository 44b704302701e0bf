// The structural rules of a manifest (Manifest::Validate) and of a relative install path
// (SafePath): what Parse accepts once the document is decoded.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/chunk/chunk.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/names.h"
#include "internal/manifest/text_set.h"
#include "internal/platform/fs.h"

namespace manifest {

namespace {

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
    AppendLower(key, f.Path);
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

}  // namespace manifest
