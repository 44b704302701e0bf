// The publishing side of a shard: signing keys, publish folders (content-addressed files, the
// manifest and its signature document) and checks of a published manifest. Every rule the
// launcher applies to a manifest is applied here through the same manifest package, so a
// folder this tool writes is one the launcher accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace publish {

// Creates an Ed25519 key pair, writes the private key (64 hex digits and a line end) to a new
// file with permission bits 0600, refusing to replace an existing file, and returns the public
// key as the 64 hex digits a launcher build takes.
base::Result<std::string> Keygen(const std::string& private_key_path);

// Files of at least this many bytes get a chunk index by default.
inline constexpr int64_t kDefaultChunkMin = 4 * 1024 * 1024;

struct BuildOptions {
  std::string key_file;                    // private key file written by Keygen
  std::string in;                          // folder of game files
  std::string out;                         // publish folder
  std::string version;                     // version of the file set
  std::string created;                     // free text; empty: the current UTC time
  std::vector<std::string> platform_dirs;  // top-level folders of `in` holding one platform's files
  std::vector<std::string> clients;        // "platform=path" client programs
  std::vector<std::string> client_args;    // extra client arguments
  std::string launcher_version;            // offered launcher version
  std::vector<std::string> launchers;      // "platform=file" launcher builds
  std::string valid_for;          // "30d", "12h", "90m": the manifest expires; empty: never
  std::optional<int64_t> serial;  // the operator's -serial; none: chosen by the tool
  bool progress = false;          // progress lines on standard error
  // Files of at least this many bytes get a chunk index (files/<sha256>.chunks1, listed in their
  // entry's "chunks" member); 0: none does.
  int64_t chunk_min = kDefaultChunkMin;
};

// What build has to tell the operator.
struct BuildReport {
  std::string summary;             // one line: the summary of the release made current
  std::vector<std::string> notes;  // lines for standard error: what was left out, warnings
  int64_t indexes_built = 0;       // chunk indexes cut by this build
  int64_t indexes_reused = 0;      // chunk indexes an earlier build had stored
};

// Writes the publish folder: out/files/<sha256>/<name> for every file and launcher build (a
// file already there is kept), out/files/<sha256>.chunks1 for every file of at least
// options.chunk_min bytes (an index already there is kept), then the release archive
// releases/<version>/ and manifest.json with manifest.json.sig, each pair moved into place by
// renames, back to back. The manifest carries the next release serial. Nothing is written when the
// tree breaks a manifest rule, holds a symbolic link, or the version names a release that is
// archived already. The system files of Finder and Explorer in the input (.DS_Store, ._*,
// Thumbs.db) are left out. A launcher build whose header names another processor than its platform,
// or, for this tool's platform, that does not answer -version with the launcher version, is
// published with a warning in report->notes.
base::Error Build(const BuildOptions& options, BuildReport* report = nullptr);

// The warning `build` prints, or "" when there is none: the options list a client for both Macs
// (darwin-arm64 and darwin-amd64) but a launcher build for only one of them, so launchers on the
// other Mac never update themselves.
std::string MacLauncherWarning(const BuildOptions& options);

// The archive of releases in a publish folder. Each command authenticates every archived
// release and the current manifest with public_key, and refuses to go on when one does not
// verify.
struct ReleaseOptions {
  std::string out;                // publish folder
  std::string public_key;         // 64 hex digits: the key the launchers carry
  std::string key_file;           // private key that belongs to it (promote, rollback)
  std::string valid_for;          // promote, rollback: as BuildOptions::valid_for
  std::optional<int64_t> serial;  // promote, rollback: as BuildOptions::serial
  bool dry_run = false;           // prune: say what would be removed, remove nothing
};

// Makes the archived release `version` current: it is signed anew with the next serial (a
// launcher that has installed a higher serial refuses a lower one) and published as build
// publishes it. Returns the summary line for the operator, as build's.
base::Result<std::string> Promote(const ReleaseOptions& options, const std::string& version);
// Promotes the release that was current before the current one: the archived release with the
// highest serial after it. Rolling back twice returns to where the first rollback started.
base::Result<std::string> Rollback(const ReleaseOptions& options);
// The archived releases, the last published first, with the current one marked, and the
// incomplete release folders, named as such.
base::Result<std::string> List(const ReleaseOptions& options);
// Removes the archived releases beyond the `keep` published last (the current one is always
// kept), then every content file and chunk index below files/ that neither a kept release nor
// the current manifest lists. Returns what was removed, or with dry_run, what would be.
base::Result<std::string> Prune(const ReleaseOptions& options, int64_t keep);

struct VerifyOptions {
  std::string public_key;  // 64 hex digits
  std::string platform;    // whose files to report
  std::string source;      // publish folder, or the manifest URL
  bool rechunk = false;    // folder: also cut every indexed file anew and compare its index
};

// Checks the manifest and its signature exactly as the launcher does and returns a report of
// what a launcher for the platform would install. For a folder, also checks that every
// selected file is present with its listed size. For both, the chunk index of each selected file
// that has one is read (from a URL: fetched whole under its listed size) and must have its listed
// size and digest, decode, and describe the file's size and digest.
base::Result<std::string> Verify(const VerifyOptions& options);

}  // namespace publish
