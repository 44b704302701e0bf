// What keeps a publish folder sound while commands work on it: one command that changes the
// folder at a time, serials that only go up and stay near the clock, and the check of the pair
// a publication left in place.

#include <algorithm>
#include <cstdio>
#include <limits>

#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/platform/fs.h"

namespace publish {

namespace fs = platform::fs;
using base::Error;

base::Result<fs::FileLock> lockFolder(const std::string& out) {
  const std::string path = fs::Join(out, kLockName);
  base::Result<std::optional<fs::FileLock>> free_now = fs::FileLock::TryLock(path);
  if (!free_now.ok()) return free_now.error();
  if (free_now->has_value()) return std::move(**free_now);
  std::fprintf(stderr, "zelka-publish: waiting for another zelka-publish working in %s\n",
               out.c_str());
  std::fflush(stderr);
  return fs::FileLock::Lock(base::Context::Background(), path);
}

int64_t currentSerial(const std::vector<Release>& releases, const std::string& out) {
  int64_t top = releases.empty() ? 0 : std::max<int64_t>(0, releases.front().manifest.Serial);
  // The current manifest counts even when it is not archived (published by hand, or by an
  // earlier version of this tool).
  if (base::Result<std::string> doc = fs::ReadFile(fs::Join(out, kManifestName)); doc.ok()) {
    if (base::Result<manifest::Manifest> m = manifest::Parse(*doc); m.ok()) {
      top = std::max(top, m->Serial);
    }
  }
  return top;
}

base::Result<int64_t> chooseSerial(int64_t current, int64_t clock,
                                   std::optional<int64_t> requested) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (current == kMax) {
    return Error::New(base::Format(
        "the current serial is %lld, the highest there is: no release can follow it under this "
        "manifest URL; publish into a new folder served under a new manifest URL (see "
        "\"Players stuck on a serial\" in docs/operator.md)",
        static_cast<long long>(current)));
  }
  if (requested) {
    if (*requested <= current) {
      return Error::New(base::Format(
          "-serial %lld is not above the current serial %lld: give a serial above %lld",
          static_cast<long long>(*requested), static_cast<long long>(current),
          static_cast<long long>(current)));
    }
    return *requested;
  }
  // The clock carries the order across publish folders: a release built into a new or emptied
  // folder (a fresh checkout, a new server) still orders after every release that players have
  // installed from the old one. current carries it where the clock does not: two publications
  // in one second, or a clock set back.
  const int64_t next = std::max(current + 1, clock);
  const int64_t limit = clock > kMax - kSerialLead ? kMax : clock + kSerialLead;
  if (next > limit) {
    // A serial far ahead can only go up from there, and every player who installs it refuses
    // every lower one: it is taken only when the operator names it.
    return Error::New(base::Format(
        "the next serial would be %lld, more than a day ahead of this machine's clock (%s); the "
        "current serial %lld came from a clock that was ahead. Give -serial %lld to publish it "
        "anyway, or publish into a new folder under a new manifest URL (see \"Players stuck on a "
        "serial\" in docs/operator.md)",
        static_cast<long long>(next), base::UTCText(clock).c_str(), static_cast<long long>(current),
        static_cast<long long>(next)));
  }
  return next;
}

namespace {

using Check = std::pair<std::string, manifest::Signers>;  // a signature document's suffix

// Reads back manifest.json from out and checks each signature document of checks over its
// bytes, as the launchers that read it will, and that the bytes are document.
Error checkOnDisk(const std::string& out, std::string_view document,
                  const std::vector<Check>& checks) {
  const std::string manifest_path = fs::Join(out, kManifestName);
  auto fail = [&](const Error& why) {
    return Error::New(
        base::Format("the pair now in %s does not verify (%s): launchers refuse it; publish again",
                     out.c_str(), why.message().c_str()));
  };
  base::Result<std::string> on_disk = fs::ReadFile(manifest_path);
  if (!on_disk.ok()) return fail(on_disk.error());
  for (const auto& [suffix, signers] : checks) {
    base::Result<std::string> sig = fs::ReadFile(manifest_path + suffix);
    if (!sig.ok()) return fail(sig.error());
    base::Result<manifest::Manifest> m = manifest::Authenticate(signers, *on_disk, *sig);
    if (!m.ok()) return fail(m.error());
  }
  if (*on_disk != document) {
    return Error::New(base::Format(
        "%s is not the manifest just published: something else wrote into %s meanwhile; check "
        "what it is, then publish again",
        manifest_path.c_str(), out.c_str()));
  }
  return {};
}

manifest::Signers oneKey(const Seed& seed) {
  const trust::Key key = publicOf(seed);
  return {{key.begin(), key.end()}, {}};
}

}  // namespace

base::Error checkPublished(const std::string& out, std::string_view document,
                           const Signing& signing) {
  if (!signing.online) return checkOnDisk(out, document, {{".sig", oneKey(signing.key)}});
  std::vector<Check> checks = {{".sigs", manifest::Signers{{}, {publicOf(signing.key)}}}};
  if (signing.legacy) checks.push_back({".sig", oneKey(*signing.legacy)});
  return checkOnDisk(out, document, checks);
}

base::Error checkPublished(const std::string& out, std::string_view document,
                           std::span<const uint8_t> public_key) {
  return checkOnDisk(out, document,
                     {{".sig", manifest::Signers{{public_key.begin(), public_key.end()}, {}}}});
}

}  // namespace publish
