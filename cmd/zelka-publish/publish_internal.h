// What publish.cc (build, verify) and releases.cc (the archive of releases) share: the private
// key file, signing and publishing a manifest, and the archive's layout.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/manifest/manifest.h"

namespace publish {

inline constexpr const char* kManifestName = "manifest.json";
// Every manifest published from a folder is kept as out/releases/<version>/manifest.json and its
// signature document beside it.
inline constexpr const char* kReleasesDir = "releases";

using Seed = std::array<uint8_t, 32>;

// The seed of a private key file written by Keygen; refused when group or others may read it.
base::Result<Seed> readPrivateKey(const std::string& path);

// The file a relative URL of this tool names inside a publish folder.
std::string unescapePath(std::string_view url);

// A version names its release folder: one path element that is not hidden.
base::Error checkReleaseName(std::string_view version);

struct Release {
  std::string name;  // folder below releases/, the manifest's version
  manifest::Manifest manifest;
  std::string document;  // the bytes whose signature was verified
};

// Every archived release, authenticated with key, highest serial first. A release that does not
// verify, or whose version is not its folder's name, is an error.
base::Result<std::vector<Release>> readReleases(const std::string& out,
                                                std::span<const uint8_t> key);

// The serial for the next publication: the time now in seconds since the epoch, or one above
// every archived release and the current manifest when that is more.
int64_t nextSerial(const std::vector<Release>& releases, const std::string& out);

// Signs m with seed and publishes it: first the archive (releases/<version>/), then
// manifest.json and manifest.json.sig, each written to a staging file and the two renamed into
// place back to back. Refuses a document over the launcher's size limit.
base::Error publishSigned(const std::string& out, const manifest::Manifest& m, const Seed& seed);

// Seconds since the epoch now.
int64_t now();

// "30d", "12h", "90m": the length of a validity period in seconds; "" is 0 (no expiry).
base::Result<int64_t> parseValidity(std::string_view text);

}  // namespace publish
