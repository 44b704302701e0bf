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
  // Private key file written by Keygen: the one key launchers carry, or, in a publish folder with
  // a key document (keys.json), one of its online keys.
  std::string key_file;
  // In a publish folder with a key document: the key of the launchers without root keys, which
  // signs manifest.json.sig as well while players move to root keys; empty: none is written.
  std::string legacy_key_file;
  // In a publish folder with a key document: the public key that signed the releases archived
  // before it, when that is not one of its online keys (64 hex digits; may be empty).
  std::string public_key;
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
  std::string out;  // publish folder
  // 64 hex digits: the key the launchers carry; in a folder with a key document, the key that
  // signed the releases archived before it (may be empty).
  std::string public_key;
  // promote, rollback: the private key that belongs to public_key, or in a folder with a key
  // document one of its online keys; and there, the key of launchers without root keys, which
  // signs manifest.json.sig as well (may be empty).
  std::string key_file;
  std::string legacy_key_file;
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
  std::string public_key;  // 64 hex digits: the one key of launchers without root keys
  std::string platform;    // whose files to report
  std::string source;      // publish folder, or the manifest URL
  bool rechunk = false;    // folder: also cut every indexed file anew and compare its index
  // The root keys of launchers with them (64 hex digits each, or files holding them) and their
  // threshold: the key document is checked as those launchers check it, and the manifest against
  // its online keys. At least one of public_key and roots is given.
  std::vector<std::string> roots = {};
  int64_t threshold = 0;
};

// Checks the manifest and its signature exactly as the launcher does and returns a report of
// what a launcher for the platform would install. With roots, the key document first (the
// threshold met, the expiry), then the manifest's online signature, then, when the key document
// names a program key, the approval of every program a launcher of the platform would run; with
// public_key, the one signature of launchers without root keys. For a folder, also checks that
// every selected file is present with its listed size. For both, the chunk index of each selected
// file that has one is read (from a URL: fetched whole under its listed size) and must have its
// listed size and digest, decode, and describe the file's size and digest.
base::Result<std::string> Verify(const VerifyOptions& options);

// ---- Keys of trust (keys.cc) ----------------------------------------------------------------

// A new key document, written to out (never replacing a file) unsigned: the root key holders
// sign it next (KeysSign). Keys are 64 hexadecimal digits, or files holding them (what keygen
// prints). From an earlier document (from: a file, or a publish folder holding keys.json),
// whatever is not given is kept and the version is one above it; else it is version 1.
struct KeysWriteOptions {
  std::string out;
  std::string from;
  int64_t version = 0;              // 0: one above from's, or 1
  std::vector<std::string> roots;   // the root keys, replacing from's
  int64_t threshold = 0;            // 0: from's, or 1 for a single root key
  std::vector<std::string> online;  // the online keys, replacing from's
  std::string program;              // the program key, replacing from's
  bool no_program = false;          // drop from's program key
  std::string valid_for;            // "365d" (the default), "12h", ...: the expiry from now
};
base::Result<std::string> KeysWrite(const KeysWriteOptions& o);

// Signs the exact bytes of the key document with the private key in key_file and adds the
// signature to sigs_file (default: document + ".sigs"), in place of an earlier one of that key.
base::Result<std::string> KeysSign(const std::string& document, const std::string& key_file,
                                   const std::string& sigs_file);

// Adds the signatures in sig_files (signatures documents, such as holders made with KeysSign on
// machines of their own) to sigs_file (default: document + ".sigs"); a signature that is not
// one of document is refused.
base::Result<std::string> KeysGather(const std::string& document,
                                     const std::vector<std::string>& sig_files,
                                     const std::string& sigs_file);

// What a key document says, whether a threshold of its own root keys signed it, and, against the
// document launchers hold now (trusted: a keys.json, or a publish folder holding one) or the root
// keys they were built with (roots, threshold), whether they would take it. An error, with the
// same report, when they would not or it has expired.
struct KeysCheckOptions {
  std::string document;
  std::string trusted;
  std::vector<std::string> roots;
  int64_t threshold = 0;
};
base::Result<std::string> KeysCheck(const KeysCheckOptions& o);

// Makes the key document (document, with document + ".sigs") current in the publish folder out:
// keys/<version>.json and its signatures, then keys.json and keys.json.sigs, back to back.
// Refused unless a threshold of its own root keys and of the current document's signed it, its
// version is above the current one's and it has not expired. The current manifest must be
// signed by one of its online keys: otherwise key_file (one of them) signs it, and the signature
// joins manifest.json.sigs before the key document changes; so does every archived release
// without online signatures (before the first key document), once checked with public_key.
// With a program key, the current release's programs must be approved by it.
struct KeysPublishOptions {
  std::string out;
  std::string document;
  std::string key_file;
  // Before the first key document: the key of the launchers until now, with which what is
  // published already is checked before key_file vouches for it (every archived release gets its
  // online signature too).
  std::string public_key = {};
};
base::Result<std::string> KeysPublish(const KeysPublishOptions& o);

// Approves programs with the program key (key_file) of the key document in out (or keys, a
// key document file): the list in out/programs.json, one version higher, with the digests of
// programs (files, or 64 hexadecimal digits) added and those of drop withdrawn, signed into
// programs.json.sigs. With neither, the list as it is gets key_file's signature beside the ones
// it has (a new program key countersigns before its key document is published).
struct ApproveOptions {
  std::string out;
  std::string key_file;
  std::string keys;
  std::vector<std::string> programs;
  std::vector<std::string> drop;
};
base::Result<std::string> Approve(const ApproveOptions& o);

}  // namespace publish
