// What the manifest tests share: a valid document and its pieces, and a valid record.
#pragma once

#include <string>
#include <vector>

#include "internal/manifest/manifest.h"

namespace manifest::mtest {

inline const std::string kDigest(64, 'a');

// A complete, valid document; tests splice their own members in front of the closing brace.
inline std::string doc(const std::string& extra = "") {
  return R"({"format": 1, "version": "2024.1", "created": "today",
  "client": {"exe": {"darwin-arm64": "client/cuo"}, "args": ["-x", "1"]},
  "files": [
    {"path": "client/cuo", "platform": "all", "size": 3, "sha256": ")" +
         kDigest + R"(", "url": "files/cuo", "exec": true},
    {"path": "data/a.bin", "platform": "darwin-arm64", "size": 0, "sha256": ")" +
         kDigest +
         R"(", "url": "https://cdn.example/a.bin"}
  ],
  "launcher": {"version": "0.2.0", "builds": {"darwin-arm64": {"size": 10, "sha256": ")" +
         kDigest + R"(", "url": "launcher/zl"}}})" + extra + "}";
}

inline std::string fileEntry(const std::string& path, const std::string& platform,
                             const std::string& extra = "") {
  return R"({"path": ")" + path + R"(", "platform": ")" + platform +
         R"(", "size": 1, "sha256": ")" + kDigest + R"(", "url": "u")" + extra + "}";
}

// The document header with a list of file entries, nothing else.
inline std::string filesDoc(const std::vector<std::string>& entries) {
  std::string out = R"({"format": 1, "version": "1", "files": [)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
  return out + "]}";
}

inline Manifest validManifest() {
  Manifest m;
  m.Format = 1;
  m.Version = "1";
  m.Files.push_back({"client/cuo", "all", 3, kDigest, "files/cuo", true});
  m.Files.push_back({"data/a.bin", "darwin-arm64", 0, kDigest, "a.bin", false});
  m.Client.Exe["darwin-arm64"] = "client/cuo";
  m.Launcher.emplace();
  m.Launcher->Builds["darwin-arm64"] = {5, kDigest, "zl"};
  return m;
}

}  // namespace manifest::mtest
