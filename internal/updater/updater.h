// The file updater: brings an install folder up to date from a signed manifest.
//
// One Updater record holds the settings of a run. Its operations fetch and authenticate the
// manifest, keep the install state cache (".zelka-state.json" in the install root), and apply an
// update in three stages: plan (what each file needs), fill (its staging file, from a local copy,
// chunks of its installed copy or a download, verified), commit (the flush, the moves, the
// removals and the state), so that a failed fill leaves every installed file as it was.
// Everything the updater writes lies under Root; it speaks only through the Logf callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/download/download.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"
#include "internal/trust/trust.h"

namespace updater {

// Wrapped by every error that reports a manifest whose signature or content is not trusted:
// the manifest package's sentinel, "untrusted manifest".
inline const base::Error& ErrUntrustedManifest = manifest::ErrUntrustedManifest;
// Wrapped by every error that reports downloaded content of the wrong length or digest.
extern const base::Error ErrSHA256Mismatch;  // "sha256 mismatch"
// Wrapped by the error of FetchManifest for an authentic manifest that is older than one already
// installed (a lower release serial) or past its expiry time. Like a server that cannot be
// reached, it is not fatal: the installed files are used.
extern const base::Error ErrStaleManifest;  // "stale manifest"
// Wrapped by the error of FetchManifest for a launcher with root keys whose key document has
// expired, or whose newer key document cannot be verified from the root keys it trusts: like a
// server that cannot be reached, it is not fatal, and the player is told that the update's trust
// data is out of date. (A forged or rolled-back key document is ErrUntrustedManifest.)
inline const base::Error& ErrStaleTrust = trust::ErrStaleTrust;  // "trust data out of date"

// Wrapped by the error of Apply for a folder that stands where a listed file belongs (left by an
// earlier install, or by hand): the message names the folder, and FolderInTheWay gives it.
extern const base::Error ErrFolderInTheWay;  // "a folder stands where a listed file belongs"
// The folder (its full path) an error that wraps ErrFolderInTheWay names; empty for another error.
std::string FolderInTheWay(const base::Error& err);

// The launcher's own files in the install root, whose names no manifest entry may take
// (manifest::kOwnFiles).
inline constexpr std::string_view kStateFile = manifest::kStateFile;
// Held (platform::fs::FileLock) by the launcher while it works on the install folder, so that
// one launcher at a time writes there.
inline constexpr std::string_view kLockFile = manifest::kLockFile;
// The last manifest accepted, as it was signed, and the HTTP validators it came with, so that
// the next run asks the server whether it changed (manifest::Kept).
inline constexpr std::string_view kKeptManifest = manifest::kKeptManifest;
inline constexpr std::string_view kKeptValidators = manifest::kKeptValidators;
// What a launcher with root keys keeps of the documents of trust (trust::KeptKeys,
// trust::KeptApprovals).
inline constexpr std::string_view kKeptKeys = manifest::kKeptKeys;
inline constexpr std::string_view kKeptKeySignatures = manifest::kKeptKeySignatures;
inline constexpr std::string_view kKeptKeyValidators = manifest::kKeptKeyValidators;
inline constexpr std::string_view kKeptApprovals = manifest::kKeptApprovals;
inline constexpr std::string_view kKeptApprovalSignatures = manifest::kKeptApprovalSignatures;

// Receives one formatted progress line (without prefix or line end).
using LogFunc = std::function<void(std::string_view line)>;

// Watches the fill of an update (its download phase), for a live display. Every call is optional
// to act on; Bytes may come from more than one download at once, so an implementation must take
// calls from several threads. Bytes runs inside the transfer that brought the bytes, possibly on
// the http package's own thread (updater_internal.h, download): it must be short, call nothing of
// the http package, and never wait for a download to move on.
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  // Before the first download: files to download, the sum of their sizes, and how much of that
  // is already there (kept from an earlier run).
  virtual void Start(int64_t /*files*/, int64_t /*total*/, int64_t /*done*/) {}
  // The k-th (from 1, in plan order) of the Start files begins.
  virtual void File(int64_t /*k*/, std::string_view /*path*/, int64_t /*size*/) {}
  // The k-th file's download ended well (it is verified in its staging file). Files end in any
  // order, since several run at once.
  virtual void Done(int64_t /*k*/) {}
  // n bytes of a file arrived; negative when an attempt starts a file over and drops what an
  // earlier one had brought.
  virtual void Bytes(int64_t /*n*/) {}
  // n bytes of a file were filled from a file already installed (a file moved or duplicated
  // between folders, or chunks of the installed copy of a file that changed), not fetched: done
  // without a transfer, so no part of a speed. Comes from the thread of the file's download,
  // like Done; negative when a file built from chunks is fetched whole after all and drops them.
  virtual void Reused(int64_t /*n*/) {}
  // The fill is over, whether it worked or not.
  virtual void Finish() {}
};

// What is remembered of one installed file.
struct cacheEntry {
  int64_t Size = 0;
  int64_t ModTime = 0;  // nanoseconds since the epoch, at the file system's full resolution
  std::string SHA256;   // 64 lower-case hexadecimal digits
};

// The install state cache, keyed by the relative path as the manifest lists it.
struct state {
  std::string Version;
  // The highest release serial an update was applied from, per manifest URL and public key
  // (serialKey), so that a new URL or a new key starts afresh; none: 0.
  std::map<std::string, int64_t> Serials;
  // The serial of the last run's URL and key, as the "serial" member that older launchers read
  // (they compare it whatever their URL); from a file without "serials", it applies to this
  // run's URL and key.
  int64_t Serial = 0;
  // The SHA-256 of the latest launcher build that crashed after a self-update on this install;
  // a build with this digest is not tried again. Empty: none.
  std::string CrashedLauncher;
  std::map<std::string, cacheEntry> Files;  // std::string orders by unsigned bytes
  // Not in the file: whether saving would write anything new, that is, whether the state differs
  // from a state file that loaded cleanly. A run that changed nothing leaves the file alone.
  bool Changed = true;
};

// The outcome of Apply.
struct Result {
  const manifest::Manifest* Manifest = nullptr;
  std::string Raw;                   // left empty by Apply
  std::vector<std::string> Updated;  // relative paths moved into place, in plan order
  int64_t UpToDate = 0;
  // The sum of the listed sizes of the files moved into place, however their staging files
  // were filled.
  int64_t Downloaded = 0;
  // Of those, the bytes copied from files already installed rather than fetched: whole files
  // (local copies) and the chunks a changed file kept (the chunk path).
  int64_t Reused = 0;
  int64_t Removed = 0;  // files of earlier releases removed (the manifest's "remove" list)
};

// What one run found on the disk at the paths a state lists: the installed file's information,
// or none for a missing entry; a path whose lookup failed is not here. Scratch of that run, never
// saved: it describes the disk as it was when looked at.
using FoundFiles = std::unordered_map<std::string, std::optional<platform::fs::FileInfo>>;

struct Fetched {
  manifest::Manifest Manifest;
  manifest::Bytes Raw;  // exactly the bytes whose signature was verified
  // The install state as the freshness check read it, for Apply: a run reads the state file
  // once.
  state State;
  // What the look-ahead found at the paths State lists while the manifest was fetched, for
  // Apply, which then need not look again. It belongs to State as it was read: a state read
  // again later comes without it.
  FoundFiles Found;
};

struct ApplyOutcome {
  std::optional<Result> result;  // absent on failures before the commit phase
  base::Error err;
};

struct Updater {
  std::string ManifestURL;
  std::string Root;
  std::vector<uint8_t> PublicKey;
  // The root keys the launcher was built with; none: PublicKey alone signs manifests. With them,
  // the online keys of the key document published beside the manifest ("keys.json") do, and
  // PublicKey only carries on the serial its launchers installed (installedSerial).
  trust::Roots Roots;
  std::string Platform;                        // empty: buildinfo::HostPlatform()
  std::shared_ptr<http::Client> HTTPClient;    // empty: the record's own client
  std::string UserAgent;                       // of the record's own client; empty: none
  LogFunc Logf;                                // empty: progress lines are dropped
  std::shared_ptr<DownloadProgress> Progress;  // empty: nobody watches the downloads
  int64_t Retries = 0;                         // 0 or less: 3 attempts per download
  int64_t Transfers = 0;                       // 0 or less: 8 at once when near, 64 when far
  // A server whose latest response to the manifest's requests took this long to begin (a round
  // trip and its own time) is far: its downloads go as many streams of one connection.
  std::chrono::milliseconds FarWait{5};
  // The pause before a manifest whose signature does not match is fetched once more.
  std::chrono::milliseconds RefetchPause = manifest::kRefetchPause;
  // The running launcher's executable, with links resolved (selfupdate::Executable), inside
  // Root or elsewhere; empty: none. Apply's removals never touch it, nor the files its
  // self-update keeps beside it.
  std::string Executable;

  // The client for every request: HTTPClient when set, else one client with the updater's
  // settings and UserAgent that this record creates on first use and keeps, so consecutive
  // requests reuse their connection.
  http::Client& http() const;
  // Formats one line with base::Sprintf (every text whole) and hands it to Logf, when set.
  template <typename... Args>
  void logf(const char* format, const Args&... args) const {
    if (Logf) Logf(base::Sprintf(format, {base::FormatArg(args)...}));
  }

  // The manifest and its signature document, verified, then decoded and validated; then its
  // freshness: a release serial below the one recorded in the state file, or an expiry time
  // that has passed, is ErrStaleManifest. With a Root, the request is conditional on the
  // manifest kept there (kKeptManifest, kKeptValidators), and an accepted manifest is kept
  // there for the next run; one that is untrusted or stale is not. With Roots, the key
  // document comes first and names the keys that sign (trustedSigners), and when it names a
  // program key, every program the manifest would install for the platform must be approved by
  // it (checkPrograms) before the manifest is accepted.
  base::Result<Fetched> FetchManifest(const base::Context& ctx) const;

  // The install state cache. Loading never fails: a missing, unreadable or damaged file, or one
  // over 64 MiB, gives an empty state; entries from which nothing could be taken are left out.
  state loadState() const;
  // Writes s as the state file, replacing it whole; a failure leaves the old file and is not
  // reported.
  void saveState(const state& s) const;

  // Brings Root to the state m describes for the platform, starting from the state file: plans
  // what each selected file needs, fills the staging files, then commits them; a file
  // whose content another installed file holds, by the state file, is copied from it rather than
  // downloaded (and downloaded when the copy fails); a changed file whose entry names a chunk
  // index is built from the chunks its installed copy still has and ranges of the rest (and
  // downloaded whole when that fails); once every new file is in place, removes
  // the files of m's "remove" list that apply (removeUnlisted, updater_internal.h), counted in
  // Result::Removed. A fill that runs out of room on the disk keeps only the staging files that
  // leave download::kSpaceMargin free, and its error (wrapping platform::fs::ErrNoSpace) is
  // "disk doldu: guncelleme icin <size> daha bos alan gerekli (<path>: <error>)".
  ApplyOutcome Apply(const base::Context& ctx, const manifest::Manifest& m) const;
  // The same, starting from st, the state FetchManifest loaded, and found, what it found on the
  // disk at the paths st lists (none: every listed file is looked up).
  ApplyOutcome Apply(const base::Context& ctx, const manifest::Manifest& m, state st,
                     FoundFiles found = {}) const;

 private:
  mutable std::shared_ptr<http::Client> own_client_;
};

}  // namespace updater
