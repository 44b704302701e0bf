// What publish.cc (build, verify) and releases.cc (the archive of releases) share: the private
// key file, signing and publishing a manifest, and the archive's layout.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/zelka-publish/publish.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/chunk/chunk.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/lock.h"
#include "internal/trust/trust.h"

namespace publish {

inline constexpr const char* kManifestName = "manifest.json";
// Every manifest published from a folder is kept as out/releases/<version>/manifest.json and its
// signature documents beside it.
inline constexpr const char* kReleasesDir = "releases";
// The key document, with its signatures document beside it (+ ".sigs"), and every version of it
// as keys/<version>.json, which launchers that missed versions walk through; the program
// approvals (+ ".sigs").
inline constexpr const char* kKeysName = "keys.json";
inline constexpr const char* kKeysDir = "keys";
inline constexpr const char* kApprovalsName = "programs.json";

using Seed = std::array<uint8_t, 32>;

// The seed of a private key file written by Keygen; refused when group or others may read it.
base::Result<Seed> readPrivateKey(const std::string& path);

// key_files.cc: keys and key documents from files and the command line.

bool contains(const std::vector<trust::Key>& keys, const trust::Key& k);

// The public key of seed; all zeros when it is no key.
trust::Key publicOf(const Seed& seed);

// A key document and its signatures from files (document, document + ".sigs" unless sigs is
// given), decoded.
base::Result<trust::Signed> readSigned(const std::string& document, std::string sigs = "");

// "signed by N of its K root keys (threshold T met)" as a verdict: an error when not met.
base::Error ownThreshold(const trust::Signed& s, std::string* report);

// What a key document says, for people.
std::string describe(const trust::KeyDocument& d);

// A key given on the command line: 64 hexadecimal digits, or a file holding them (what keygen
// prints, saved).
base::Result<trust::Key> keyArgument(const std::string& option, const std::string& text);
base::Result<std::vector<trust::Key>> keyArguments(const std::string& option,
                                                   const std::vector<std::string>& texts);

// Writes files through staging files of their own beside them, then renames them into place
// back to back, in order.
base::Error writeTogether(const std::vector<std::pair<std::string, std::string>>& files);

// A key document given as a file, or as a publish folder holding keys.json.
std::string documentIn(const std::string& path);

// The signatures document sigs with s in it, in place of an earlier signature of the same key.
std::vector<trust::Signature> withSignature(std::vector<trust::Signature> sigs,
                                            const trust::Signature& s);

// folder_trust.cc: the keys that authenticate a publish folder's manifests, and how a
// publication signs.

// The keys that authenticate the manifests of a publish folder. Without a key document in it,
// the one key of the launchers (-pubkey), as ever: manifest.json.sig. With one (keys.json),
// the online keys of every version of it (keys.json and keys/<version>.json):
// manifest.json.sigs; and for releases published before it, manifest.json.sig by the key given
// as -pubkey (when given) or by one of those online keys.
struct Trusted {
  std::vector<uint8_t> legacy;        // -pubkey; may be empty in a folder with a key document
  std::optional<trust::Signed> keys;  // the current key document, when there is one
  std::vector<trust::Key> online;     // the online keys of every version, the current first

  bool rooted() const { return keys.has_value(); }
};

// The keys of the folder out: its key document (which must decode and carry a threshold of its
// own root keys' signatures; earlier versions in keys/ that do not are passed over) and pubkey
// (64 hexadecimal digits, or empty). Without a key document, pubkey is needed.
base::Result<Trusted> folderTrust(const std::string& out, std::string_view pubkey);

// The pair in a folder (manifest.json beside its signature documents), authenticated as t says.
base::Result<manifest::Manifest> authenticatePair(const Trusted& t, const std::string& folder,
                                                  std::string_view document);

// How a publication is signed: manifest.json.sig with key, in a folder without a key document;
// with one, manifest.json.sigs with key, which must be one of its current online keys, and
// manifest.json.sig with legacy when given (the key of launchers without root keys, during a
// move to root keys), else no manifest.json.sig at all.
struct Signing {
  Seed key{};
  std::optional<Seed> legacy;
  bool online = false;  // the folder has a key document
};

// The signing of a command run with -key key_file and -legacy-key legacy_file (may be empty) in
// a folder of trust t. Refuses a key that the current key document does not list as an online
// key, a -legacy-key in a folder without a key document, and, without a key document, a key
// that does not belong to t.legacy when one is given.
base::Result<Signing> signingKeys(const Trusted& t, const std::string& key_file,
                                  const std::string& legacy_file);

// verify for launchers with root keys (VerifyOptions::roots): the key document, from the folder
// of manifest_url (a folder's manifest.json, walking keys/ as a launcher walks), or, with a
// client, fetched from beside the URL as a launcher fetches it; then the manifest against its
// online keys, then the approval of what a launcher of the platform would run. The report's
// lines, and the manifest.
struct RootedCheck {
  std::string report;
  manifest::Manifest manifest;
};
base::Result<RootedCheck> verifyRooted(const VerifyOptions& o, const std::string& manifest_url,
                                       const base::Context& ctx, http::Client* client);

// approvals.cc: the program approvals.

// Whether the program key of t's key document approves every program of m: every file marked
// exec, for any platform, and every launcher build, by the approvals in out (programs.json and
// its signatures). Nothing to approve without a program key.
base::Error checkApproved(const std::string& out, const Trusted& t, const manifest::Manifest& m);

// The file a relative URL of this tool names inside a publish folder.
std::string unescapePath(std::string_view url);

// Writes data to a staging file of its own beside path, hidden (a dot name ending in .part,
// which no server serves) and flushed; the caller commits it over path.
base::Result<platform::fs::StagedFile> stageHidden(const std::string& path, std::string_view data);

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

// A folder below releases/ that a publication began and did not finish.
struct Incomplete {
  std::string name;  // the folder
  std::string why;   // "manifest.json.sig is missing"
};

// Every archived release, authenticated as t says, highest serial first. Files and hidden entries
// in releases/ are skipped; so are the folders a publication did not finish (a document missing,
// or a pair that does not verify beside a staging file left by a stop between the renames),
// which are added to *incomplete when given, by name. A release that does not verify otherwise, or
// whose version is not its folder's name, is an error.
base::Result<std::vector<Release>> readReleases(const std::string& out, const Trusted& t,
                                                std::vector<Incomplete>* incomplete = nullptr);

// store.cc: the content store, files/<sha256>/<name>.

// Percent-encodes everything outside RFC 3986's unreserved characters.
std::string escapeName(std::string_view name);

struct Stored {
  int64_t size = 0;
  std::string sha256;
  std::string url;     // relative to the manifest
  bool added = false;  // the content was not stored under that name before
};

// The size and SHA-256 (lower-case hex) of a file's content.
struct Content {
  int64_t size = 0;
  std::string sha256;
};

// Reads the file at path once, through a fixed buffer.
base::Result<Content> hashFile(const std::string& path);

// Puts the content of source into the content store under its base name: files/<sha256>/<name>,
// or, when that folder holds another name that is one name with it on the Mac's disk,
// files/<sha256>/<16 hex>/<name>. The file is hashed first (hashed, when given, is taken as
// that hash): content stored under exactly that name with that size is kept, and nothing is
// written. New content is copied into a staging file below out/files while it is hashed again,
// and moved into place only when the copy is the content hashed first; otherwise (the file
// changed meanwhile) the error names the file and nothing is stored.
base::Result<Stored> store(const std::string& source, const std::string& out,
                           const Content* hashed = nullptr);

// The key under which a path below the publish folder and the file a URL names are compared
// (prune): two that are one file on some disk have one key, so whatever a kept release names is
// kept on every disk.
std::string storeKey(std::string_view rel);

// Checks that paths name stored files byte for byte, as a server that tells letter case apart
// resolves them (a disk that does not would find a file stored under another spelling), and
// that no folder on the way holds another name that is one name with them on a Mac's disk.
// Remembers each folder's listing.
class StoredNames {
 public:
  // rel: "/"-separated below root. Errors name the spelling stored when there is one.
  base::Error Check(const std::string& root, const std::string& rel);

 private:
  std::map<std::string, std::set<std::string>> listed_;
};

// chunks.cc: chunk indexes, files/<sha256>.chunks<version>, one per content.

// Where the index of the content sha256 is stored, relative to the publish folder.
std::string indexRel(const std::string& sha256);

// The index of the stored file s, for its manifest entry: the one stored already when it is a
// sound index of that content, else one cut now from the stored file and stored (*built set).
base::Result<manifest::ChunkIndex> storeIndex(const std::string& out, const Stored& s, bool* built);

// Checks the bytes of an index, found at where, against f (which has Chunks): the size and digest
// listed, that they decode, and that they describe f's size and digest. Returns the index.
base::Result<chunk::Index> checkIndexBytes(const std::string& where, std::string_view bytes,
                                           const manifest::File& f);

// Checks the index at index_path against f (which has Chunks) as checkIndexBytes does. With
// rechunk, also cuts the file at file_path anew and compares the chunks.
base::Error checkIndex(const std::string& index_path, const manifest::File& f,
                       const std::string& file_path, bool rechunk);

// A file of the input tree, as it will be listed.
struct Input {
  std::string source;    // path on disk
  std::string path;      // relative install path
  std::string platform;  // "all" or a platform identifier
  bool exec = false;
  int64_t size = 0;  // when the tree was listed
};

// launcher_inputs.cc: launcher builds among the input files, which build refuses.

// A launcher build the input must not hold, and what it is for the error: "the launcher build
// for darwin-arm64 given with -launcher".
struct KnownBuild {
  Content content;
  std::string what;
};

// Refuses the input folder in when some of its files (inputs) are launcher builds, naming where
// each is and why (at most ten; the rest are counted): with by_name, those installed in the
// install root under one of the names the launcher's program and its self-update use
// ("zelka-launcher", and ".old", ".new", ".new.part" after it), in any spelling a Mac's disk
// takes for that name; and those whose content is one of builds. Only inputs of a build's size
// are hashed, each once: their hashes are kept in *hashed (by source), which may hold some
// already.
base::Error refuseLauncherInputs(const std::string& in, const std::vector<Input>& inputs,
                                 bool by_name, const std::vector<KnownBuild>& builds,
                                 std::map<std::string, Content>* hashed);

// The launcher builds that releases offered (what players run now), each digest once.
std::vector<KnownBuild> offeredBuilds(const std::vector<Release>& releases);

// launcher_check.cc: what build tells the operator about a launcher build.

// Why header (the first bytes of a launcher build) does not fit platform: "a Mach-O x86_64, not
// Mach-O arm64"; empty when it fits or the platform is not one this tool knows (darwin-arm64,
// darwin-amd64, linux-amd64, linux-arm64). A universal Mach-O fits when it has the slice.
std::string headerFault(std::string_view platform, std::string_view header);

// Warnings about the launcher build file offered for platform under version: its header names
// another processor, or, for this tool's own platform only, it does not answer -version with
// version (it is run with a short time limit). Empty when there is nothing to say.
std::vector<std::string> launcherNotes(const std::string& platform, const std::string& file,
                                       const std::string& version);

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

// Reads back manifest.json and its signature documents from out, as launchers will get them,
// and checks that each signature signing made covers those bytes and that they are document.
base::Error checkPublished(const std::string& out, std::string_view document,
                           const Signing& signing);
// The same for a folder without a key document, of the key public_key.
base::Error checkPublished(const std::string& out, std::string_view document,
                           std::span<const uint8_t> public_key);

// Signs m as signing says and publishes it: first the archive (releases/<version>/), then
// manifest.json and its signature documents, each written to a staging file of its own and all
// renamed into place back to back, the manifest first (a manifest.json.sig that signing does not
// make is removed last); then checks what was left in place (checkPublished). Refuses a
// document over the launcher's size limit.
base::Error publishSigned(const std::string& out, const manifest::Manifest& m,
                          const Signing& signing);
base::Error publishSigned(const std::string& out, const manifest::Manifest& m, const Seed& seed);

// The line build, promote and rollback end with: the release made current, its serial, its
// files and their bytes, its launcher builds, and how many bytes the content store took in.
std::string summaryLine(const manifest::Manifest& m, int64_t new_bytes);

// Seconds since the epoch now.
int64_t now();

// "30d", "12h", "90m": the length of a validity period in seconds; "" is 0 (no expiry).
base::Result<int64_t> parseValidity(std::string_view text);

}  // namespace publish
