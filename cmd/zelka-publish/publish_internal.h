// What publish.cc (build, verify) and releases.cc (the archive of releases) share: the private
// key file, signing and publishing a manifest, and the archive's layout.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/lock.h"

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

// Sets m's "remove" list (removals.cc): every path that a release of history listed for some
// platform text ("all" included) and m does not list for it, with every content it had there,
// one entry per path and digest (as the release wrote it), in byte order. Paths compare as that
// platform's disk does (manifest::NameKey), and byte for byte for "all".
void fillRemovals(manifest::Manifest& m, const std::vector<Release>& history);

// Every archived release, authenticated with key, highest serial first. A release that does not
// verify, or whose version is not its folder's name, is an error.
base::Result<std::vector<Release>> readReleases(const std::string& out,
                                                std::span<const uint8_t> key);

// guard.cc: what keeps a publish folder sound while commands work on it.

// The lock file in a publish folder: build, promote, rollback and prune hold it, so that one
// publication at a time changes the folder.
inline constexpr const char* kLockName = ".zelka-publish.lock";
// How far ahead of this machine's clock a serial may be without -serial.
inline constexpr int64_t kSerialLead = 86400;

// Takes the lock of the publish folder out, waiting for it when another command holds it (and
// saying so once on standard error).
base::Result<platform::fs::FileLock> lockFolder(const std::string& out);

// The highest serial in the folder: every archived release and the current manifest (read, not
// trusted: only its number matters); 0 when there is none.
int64_t currentSerial(const std::vector<Release>& releases, const std::string& out);

// The serial for the next publication after current, with clock the time now in seconds since
// the epoch. requested (the operator's -serial) is taken when it is above current. Otherwise the
// serial is the clock, or one above current when that is more, and it is refused when it lies
// more than kSerialLead ahead of the clock. No serial follows INT64_MAX.
base::Result<int64_t> chooseSerial(int64_t current, int64_t clock,
                                   std::optional<int64_t> requested);

// Reads back manifest.json and manifest.json.sig from out, as a launcher will get them, and
// checks that the signature covers those bytes under public_key and that they are document.
base::Error checkPublished(const std::string& out, std::string_view document,
                           std::span<const uint8_t> public_key);

// Signs m with seed and publishes it: first the archive (releases/<version>/), then
// manifest.json and manifest.json.sig, each written to a staging file of its own and the two
// renamed into place back to back; then checks the pair left in place (checkPublished). Refuses
// a document over the launcher's size limit.
base::Error publishSigned(const std::string& out, const manifest::Manifest& m, const Seed& seed);

// Seconds since the epoch now.
int64_t now();

// "30d", "12h", "90m": the length of a validity period in seconds; "" is 0 (no expiry).
base::Result<int64_t> parseValidity(std::string_view text);

}  // namespace publish
