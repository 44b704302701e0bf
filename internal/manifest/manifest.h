// The manifest document: its records, decoding and validation, the signature check, the
// reading of the public key text, the choice of the file entries of one platform, the
// resolution of download locations and the ordering of version texts.
//
// It owns what a launcher accepts and installs: Authenticate checks the signature before
// anything of the document is decoded, and ForPlatform picks the entries a launcher of one
// platform installs. Fetch (fetch.cc) brings the manifest and its signature document from the
// update server under their size limits and authenticates them; everything else here is pure:
// no file, no network, no console, no state between calls.
//
// One file per concern: decode.cc (Parse), validate.cc (Validate, SafePath), selection.cc
// (ForPlatform, CheckNames, FoldsCase, NameKey; the names themselves in names.h), signature.cc
// (Verify, ParsePublicKey), fetch.cc (Authenticate, Fetch, Keep), versions.cc (CompareVersions),
// urls.cc (ResolveURL); encode.h writes a document.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/platform/fs.h"
#include "internal/trust/fetch.h"
#include "internal/trust/trust.h"

namespace manifest {

// Wrapped by every error that reports a manifest whose signature or content is not trusted.
extern const base::Error ErrUntrustedManifest;  // "untrusted manifest"

// The largest manifest and signature document a launcher reads, in bytes.
inline constexpr int64_t kManifestLimit = 8388608;
inline constexpr int64_t kSignatureLimit = 4096;

struct Client {
  std::map<std::string, std::string> Exe;  // platform identifier -> program path under the root
  std::vector<std::string> Args;           // extra client arguments
};

// Optional member "chunks" of a file entry: where the chunk index of the file lies (resolved like
// the file's URL), and its exact size and SHA-256. The index lets a launcher fetch only the chunks
// its installed copy lacks; what gets installed is still decided by the entry's own size and
// digest. Launchers that do not know the member skip it, as every unknown member.
struct ChunkIndex {
  std::string URL;
  int64_t Size = 0;    // 0 to chunk::kMaxIndexSize
  std::string SHA256;  // 64 hexadecimal digits, lower case once decoded (Parse)

  bool operator==(const ChunkIndex&) const = default;
};

struct File {
  std::string Path;      // relative install path, "/" separated, passed SafePath
  std::string Platform;  // "all", empty, or one platform identifier (byte for byte)
  int64_t Size = 0;
  std::string SHA256;  // 64 hexadecimal digits, lower case once decoded (Parse)
  std::string URL;     // full URL, or a reference resolved against the manifest URL
  bool Exec = false;   // install with permission bits 0755
  std::optional<ChunkIndex> Chunks = std::nullopt;  // "chunks": absent when missing or null

  // Whether the entry belongs to platform: its platform text is "all", empty, or exactly it.
  bool IsFor(std::string_view platform) const {
    return Platform == "all" || Platform.empty() || Platform == platform;
  }
};

// A file an earlier release listed and this one does not: the launcher may remove the
// installed copy at Path when its content has the digest SHA256 (one entry per path and
// content). See the "remove" member in docs/design.md.
struct Removal {
  std::string Path;    // relative install path, passed SafePath, never one of kOwnFiles
  std::string SHA256;  // 64 hexadecimal digits, lower case once decoded (Parse)
};

struct Build {
  int64_t Size = 0;
  std::string SHA256;  // 64 characters, lower case once decoded (Parse)
  std::string URL;
};

struct Launcher {
  std::string Version;
  std::map<std::string, Build> Builds;  // platform identifier -> build
};

struct Manifest {
  int64_t Format = 0;
  std::string Version;
  std::string Created;
  manifest::Client Client;
  std::vector<manifest::File> Files;
  std::optional<manifest::Launcher> Launcher;
  // Optional ("remove"): files of earlier releases that a launcher removes once it has
  // installed this one, when they hold one of the listed contents and this release does not list
  // their path. Launchers that do not know the member skip it, as every unknown member.
  std::vector<manifest::Removal> Removals;
  // Freshness, both optional (0: none) and covered by the signature like every other byte. A
  // launcher that has accepted a higher serial, or finds the expiry time passed, goes on with
  // what is installed instead of using the manifest.
  int64_t Serial = 0;   // release serial, one higher on every publication
  int64_t Expires = 0;  // seconds since 1970-01-01 00:00:00 UTC

  // The structural rules, in order; the first failure is returned.
  base::Error Validate() const;
  // The entries a launcher of `platform` installs, in manifest order: those whose platform is
  // "all", empty, or exactly `platform`. An entry is left out when an entry of another platform
  // text names the same file and outranks it: one for this exact platform outranks a shared
  // one, and of two shared ones ("all" and empty) the later wins. Entries under one platform
  // text are never merged (CheckNames refuses two of them that are one file). Names are the same
  // file as the platform's disk takes them (FoldsCase): by DiskKey on macOS; elsewhere, as
  // before, when they are equal lower-cased one character at a time. The entries are referred
  // to, not copied: a manifest may list tens of thousands.
  std::vector<const manifest::File*> ForPlatform(std::string_view platform) const;
  // The same with the way names compare given: fold for DiskKey, else lower-casing.
  std::vector<const manifest::File*> ForPlatform(std::string_view platform, bool fold) const;
};

// Decodes and validates. Decoding failures are "manifest json: <reader error>"; a validation
// failure is returned without prefix. Every digest (of a file, a chunk index, a removal, a
// launcher build) is lower-cased as it is decoded, so that later comparisons are exact on lower
// case whatever letter case the document uses; the document itself is not changed.
base::Result<Manifest> Parse(std::string_view document);

// The rules for a relative install path; empty on success. Each rule fails with one fixed
// error value, so an error that wraps it can be recognised with Is(SafePath(<a path breaking
// the same rule>)).
base::Error SafePath(std::string_view path);

// How the install disk of a platform compares file names: as the Mac's default disk does
// (DiskKey, names.h) on macOS ("darwin-..."), byte for byte elsewhere.
bool FoldsCase(std::string_view platform);

// The form of a relative path under which such a disk knows it: DiskKey(path) when fold is set,
// else the path as written. Two paths name one file exactly when their keys are equal.
std::string NameKey(std::string_view path, bool fold);

// The launcher's own files directly in the install root: the state file, the last manifest
// accepted and its validators, the lock file of a run, and the documents of trust a launcher
// with root keys keeps (the key document with its signatures and validators, and the program
// approvals with their signatures). No manifest entry may be one of them or its staging file
// (name + ".part"), in any spelling the Mac's disk takes for the same name: Validate refuses
// such an entry.
inline constexpr std::string_view kStateFile = ".zelka-state.json";
inline constexpr std::string_view kKeptManifest = ".zelka-manifest.json";
inline constexpr std::string_view kKeptValidators = ".zelka-manifest.validators.json";
inline constexpr std::string_view kLockFile = ".zelka-lock";
inline constexpr std::string_view kKeptKeys = ".zelka-keys.json";
inline constexpr std::string_view kKeptKeySignatures = ".zelka-keys.json.sigs";
inline constexpr std::string_view kKeptKeyValidators = ".zelka-keys.validators.json";
inline constexpr std::string_view kKeptApprovals = ".zelka-programs.json";
inline constexpr std::string_view kKeptApprovalSignatures = ".zelka-programs.json.sigs";
inline constexpr std::string_view kOwnFiles[] = {
    kStateFile,         kKeptManifest,  kKeptValidators,
    kLockFile,          kKeptKeys,      kKeptKeySignatures,
    kKeptKeyValidators, kKeptApprovals, kKeptApprovalSignatures};

// Whether an update can put the files of a selection on a disk that compares names as `fold`
// says. `listed` are the entries installed together (a selection of ForPlatform); `staged`,
// some of them, are downloaded to their staging files (path + ".part") beside the others. The
// first of these faults, in this order, is the error, naming both entries:
// - two listed entries are one file:
//   `"<path>" and "<other path>" name one file on the install disk`;
// - a listed file is a folder above another listed file:
//   `"<path>" is both a listed file and a folder of "<other path>"`;
// - the staging file of a staged entry is a listed file:
//   `"<listed path>" is both a listed file and the staging file of "<staged path>"`;
// - the staging file of a staged entry is a folder above a listed file:
//   `"<staged path>.part" is both the staging file of "<staged path>" and a folder of "<other>"`.
// Any of them would make two downloads share a file, or a move fail on a folder, and an install
// that no later run can repair.
base::Error CheckNames(const std::vector<const File*>& listed,
                       const std::vector<const File*>& staged, bool fold);

// Checks the detached signature document (base64 text) over the exact manifest bytes.
base::Error Verify(std::span<const uint8_t> public_key, std::string_view document,
                   std::string_view signature_document);

// Who may sign the manifests a launcher accepts. A launcher built without root keys trusts the
// one key it carries; its signature document is at the manifest URL + ".sig": one base64
// signature, at most kSignatureLimit bytes. A launcher with root keys trusts the online keys of
// the key document it accepted; their signatures are in a signatures document
// (trust::DecodeSignatures) at the manifest URL + ".sigs", at most trust::kSignaturesLimit bytes,
// and a valid one by any of them is enough. Launchers of both kinds read one publication.
struct Signers {
  std::vector<uint8_t> key;        // the one key, when online is empty
  std::vector<trust::Key> online;  // the online keys; not empty: these sign

  // ".sig" or ".sigs", and the size limit of that document.
  std::string_view Suffix() const { return online.empty() ? ".sig" : ".sigs"; }
  int64_t Limit() const { return online.empty() ? kSignatureLimit : trust::kSignaturesLimit; }
};

// Checks the signature document of signers (as above) over the exact manifest bytes; the
// online keys' failures are "no signature by an online key of the key document" and
// "signature of key <hex> is invalid" (trust::SignedByOneOf).
base::Error Verify(const Signers& signers, std::string_view document,
                   std::string_view signature_document);

// Verify, then Parse: nothing of the document is decoded before its signature has been checked.
// Either failure is "untrusted manifest: <cause>", wrapping ErrUntrustedManifest and keeping
// the cause as text only.
base::Result<Manifest> Authenticate(std::span<const uint8_t> public_key, std::string_view document,
                                    std::string_view signature_document);
base::Result<Manifest> Authenticate(const Signers& signers, std::string_view document,
                                    std::string_view signature_document);

// The HTTP validators of the response a manifest document came in, as the server sent them;
// either may be empty.
using Validators = trust::Validators;

// Where a launcher keeps the last manifest it accepted, so that its next Fetch can ask the
// server whether the document changed and, if not, take it from disk. Two files: the document
// exactly as it was signed, and a small JSON object with the validators of the response it came
// in ({"etag": "...", "last_modified": "..."}; unknown keys are ignored). Neither is trusted:
// kept bytes are verified against a freshly fetched signature like fetched ones.
struct Kept {
  std::string document;
  std::string validators;
};

// The bytes of a manifest document: received into memory, or mapped from the file a launcher
// kept them in. The kept file is replaced by a rename, never rewritten in place, so a mapping
// keeps the bytes it had when it was opened, and the bytes decoded are the bytes verified.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string text) : text_(std::move(text)) {}
  explicit Bytes(platform::fs::MappedFile mapped)
      : mapped_(std::make_unique<platform::fs::MappedFile>(std::move(mapped))) {}

  std::string_view view() const { return mapped_ ? mapped_->data() : std::string_view(text_); }

 private:
  std::string text_;
  std::unique_ptr<platform::fs::MappedFile> mapped_;
};

// A manifest as fetched: the record, and exactly the bytes whose signature was verified.
struct Signed {
  Manifest manifest;
  Bytes document;
  Validators validators;   // of the response the document came in
  bool unchanged = false;  // document and validators are the ones already kept
};

// How long Fetch waits before it fetches a pair whose signature does not match once more.
inline constexpr std::chrono::milliseconds kRefetchPause{3000};

// GETs the manifest at url, then (only once it is in hand) the signature document at url +
// ".sig" (or ".sigs", below), each with "Cache-Control: no-cache" and under its size limit, and
// authenticates them. A failed request is "manifest: <error>" or "manifest signature: <error>".
//
// With kept, and a kept pair there that can be read (a document within the size limit and at
// least one validator), the manifest request is conditional ("If-None-Match" with the ETag,
// "If-Modified-Since" with the Last-Modified), and a 304 answer stands for the kept document.
// Kept bytes that do not match the signature are followed by one request for the manifest
// without condition, verified against the same signature: a validator may name more than one
// version of a document.
//
// A signature that does not match the manifest the server sent is what a launcher sees when its
// two requests fall on either side of a publication, so the pair is fetched once more (without
// condition) after refetch_pause (cut short when ctx ends) before the manifest is declared
// untrusted. When the second pair does not match either, a cache between launcher and origin
// may be handing out one document of an older publication beside one of the new (caches may
// ignore "no-cache"): the pair is fetched a third time, at once, with a parameter no cache has
// seen added to the query of each URL ("zelka-nocache=<16 hex digits>", after "&" when the URL
// already has a query, else after "?"; before any fragment). That pair is taken only when it
// matches; otherwise, or when those requests fail, the second pair's mismatch stands, and the
// manifest is untrusted. A pair that matches but does not decode or validate is untrusted at
// once.
//
// The signature document is the one of signers (Signers); with a public key, of that key alone.
base::Result<Signed> Fetch(const base::Context& ctx, http::Client& client, const std::string& url,
                           const Signers& signers,
                           std::chrono::milliseconds refetch_pause = kRefetchPause,
                           const Kept* kept = nullptr);
base::Result<Signed> Fetch(const base::Context& ctx, http::Client& client, const std::string& url,
                           std::span<const uint8_t> public_key,
                           std::chrono::milliseconds refetch_pause = kRefetchPause,
                           const Kept* kept = nullptr);

// Keeps what Fetch returned for the next Fetch with the same files: the validators file is
// removed first and written last, so that whatever fails or breaks off on the way, validators
// never describe other bytes than the document beside them. A document that is unchanged is
// not written again; one that came without validators cannot be asked about, so the kept files
// are removed instead. Writes through staging files (name + ".part").
base::Error Keep(const Kept& kept, const Signed& s);

// 64 hexadecimal digits, white space around them allowed, to the 32 key bytes.
base::Result<std::vector<uint8_t>> ParsePublicKey(std::string_view text);

// The download location of a file entry or launcher build: ref unchanged when it contains
// "://", else ref (one leading "/" dropped) appended to base up to and including its last "/".
std::string ResolveURL(std::string_view base, std::string_view ref);

// -1, 0 or +1 as a orders before, equal to or after b.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace manifest
