// What the updater's own files and its tests share beyond the public surface of updater.h, in
// sections by the file that provides them: the state cache's lookups and serials, the documents
// of trust (trusted.cc), then the three stages of Apply (apply.cc) in their order: plan
// (plan.cc), fill (fill.cc, with its sources local.cc, chunked.cc and download.cc) and commit
// (commit.cc, with remove.cc). The functions take the Updater record whose settings they use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/crypto/crypto.h"
#include "internal/download/download.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"
#include "internal/trust/trust.h"
#include "internal/updater/updater.h"

namespace updater {

// ---- Lookups (lookup.cc) --------------------------------------------------------------------

// What a lookup found at a path: the file's information, nothing for a missing entry, or the
// error of the lookup.
using lookup = base::Result<std::optional<platform::fs::FileInfo>>;

// One lookup per path, relative to root, each what fs::StatIfExists(fs::Join(root, path)) gives.
// The paths are taken a slice at a time by whichever threads take part, so a thread that comes
// late still shortens the wait.
class lookupWork {
 public:
  lookupWork(const std::string& root, std::vector<const std::string*> rels);
  // Takes slices until none is left.
  void Help() EXCLUDES(mu_);
  // Helps, then waits until the slices other threads took are done too; the results, in the
  // order of the paths. Once only.
  std::vector<lookup> Finish() EXCLUDES(mu_);

 private:
  const std::string root_;
  const base::Result<platform::fs::Folder> folder_;
  const std::vector<const std::string*> rels_;
  // Each result is written by the one thread that took its slice (next_ hands out every slice
  // once), under no lock, and read by Finish once done_ counts every path.
  std::vector<lookup> found_;
  std::atomic<size_t> next_{0};
  base::Mutex mu_;
  base::CondVar all_done_;
  size_t done_ GUARDED_BY(mu_) = 0;  // paths whose result is written
};

// The lookups of rels by this thread and as many others as the machine has spare cores for
// (a few at most).
std::vector<lookup> lookUp(const std::string& root, std::vector<const std::string*> rels);

// Looks up every path of s.Files below u.Root. begun, when set, gets the work once it has
// begun, so that other threads may take part in it.
FoundFiles lookAhead(const Updater& u, const state& s,
                     const std::function<void(std::shared_ptr<lookupWork>)>& begun = nullptr);

// ---- The state cache (state.cc) -------------------------------------------------------------

// Whether target already holds f's content; may add or refresh s.Files[f.Path]. info is
// target's file information (none: target is missing), when it has been looked up already.
base::Result<bool> matches(state& s, const manifest::File& f, const std::string& target);
base::Result<bool> matches(state& s, const manifest::File& f, const std::string& target,
                           const lookup& info);

// ---- Release serials (serial.cc) ------------------------------------------------------------
// The rules of the serials a state records: under which key (the manifest URL and the key that
// signs it), what counts as installed (the freshness check of FetchManifest), and what a commit
// records. An older launcher's file, with its one "serial", is read by adoptOlderSerial.

// The key of state::Serials for u: "<ManifestURL> <PublicKey as lower-case hex>", or for a
// launcher with root keys "<ManifestURL> roots": online keys come and go under the same root
// keys, and the root keys themselves are replaced through the key document, so neither starts
// the serials afresh.
std::string serialKey(const Updater& u);
// The serial installed from u's URL: st.Serials under serialKey, and for a launcher with root
// keys that also carries a public key, no less than the one installed under that key (which a
// launcher from before root keys recorded), so moving to root keys takes nothing back; 0: none.
int64_t installedSerial(const Updater& u, const state& st);
// After a commit of a release with serial: the serial installed becomes the higher of the two,
// and the "serial" member that older launchers read becomes it too; st.Changed is set when either
// changes.
void recordSerial(const Updater& u, state& st, int64_t serial);
// A state file of an older launcher, without "serials", has one serial, of the URL and key that
// launcher used: taken as u's, unless it lies more than a day ahead of the clock.
void adoptOlderSerial(const Updater& u, state& st);

// ---- Trust (trusted.cc) --------------------------------------------------------------------

// The documents of trust as published beside the manifest (in its folder).
inline constexpr std::string_view kKeysName = "keys.json";
inline constexpr std::string_view kApprovalsName = "programs.json";

// Who signs the manifest of a run.
struct trusted {
  manifest::Signers signers;
  std::optional<trust::Key> program;  // the key document's program key, when it names one
  // The key document could not be fetched and the kept one stands in: a manifest its online
  // keys did not sign is then reported with this error, as a server that cannot be reached.
  base::Error unreachable;
};
// Without root keys, u.PublicKey. With them, the online keys of the key document (trust::Fetch
// against u.Roots and the one kept in u.Root, which an accepted new one replaces at once).
// Errors: a forged or rolled-back key document wraps ErrUntrustedManifest; an expired or
// unverifiable one is trust::ErrStaleTrust; a failed request with nothing kept is returned as
// it is.
base::Result<trusted> trustedSigners(const Updater& u, const base::Context& ctx);
// Whether the program key approves every program of m that a launcher of u's platform would run:
// the files it installs marked exec, and the launcher build offered for the platform. The
// approvals are fetched beside the manifest (trust::FetchApprovals) and kept in u.Root. A
// program not approved wraps ErrUntrustedManifest ("... is not approved by the program key"),
// unless the approvals could not be fetched: then that error, as a server that cannot be reached.
base::Error checkPrograms(const Updater& u, const base::Context& ctx, const trust::Key& program,
                          const manifest::Manifest& m);

// ---- Stage 1: plan (plan.cc) ----------------------------------------------------------------

// One file of an update plan: a selected file whose content the install does not hold, and what
// its staging file needs. The fill tries the sources in the order of the members.
struct pending {
  const manifest::File& file;  // the manifest's entry: the manifest outlives the plan
  std::string target;          // Root joined with file.Path
  std::string part;            // target + ".part"
  // Nothing: an earlier run left the whole file, verified, in the staging file.
  bool ready = false;
  // An installed file (Root joined with a path of the state cache) that the state cache says
  // holds this content, and the modification time it has there; empty: none. Its bytes fill the
  // staging file in place of a download (fillFromLocal).
  std::string from{};
  int64_t from_mtime = 0;
  // The entry names a chunk index and target holds an installed copy (other content): the
  // staging file is built from that copy's chunks and ranges of the rest (fillFromChunks).
  bool chunks = false;
  // Bytes an earlier run left in the staging file, continued by the download (download).
  int64_t kept = 0;
  // Set by the fill, read once it is over: how many bytes of the staging file came from
  // installed files (a local copy, or the chunks of the installed copy) rather than from the
  // server.
  int64_t reused = 0;
};

// What planning decided.
struct plan {
  const manifest::Manifest* manifest = nullptr;
  std::vector<const manifest::File*> selected;  // the platform's entries, one per file on its disk
  bool fold = false;                            // the platform's disk folds names (FoldsCase)
  int64_t up_to_date = 0;                       // selected files the install holds already
  std::vector<pending> files;                   // the others, in plan order
  // Staging files this run neither uses nor continues, and the bytes they take: removed once the
  // room check has passed.
  std::vector<std::string> leftovers;
  int64_t leftover_bytes = 0;
  // The bytes the fill writes: every file that is not ready, less what it keeps. A file copied
  // from an installed one or built from chunks counts whole, since its staging file takes the
  // space a download's would.
  int64_t need = 0;
};

// Plans the update of u.Root to m for u's platform from the state cache st (which may gain
// entries of files it hashed) and found, what a look-ahead found on the disk (the other selected
// files are looked up now). Changes nothing on the disk. Errors: entries that can never be
// installed side by side (manifest::CheckNames), a lookup or hash that fails, a folder where a
// listed file or its staging file belongs (folderInTheWay).
base::Result<plan> makePlan(const Updater& u, const manifest::Manifest& m, state& st,
                            FoundFiles found);

// ---- Stage 2: fill (fill.cc) ----------------------------------------------------------------

// Fills every staging file of files that is not ready, several at once, begun in plan order,
// each from the first source that works: its pending::from (setting pending::reused), else the
// chunk path when pending::chunks (a failure of it said in a line), else a download. Each file
// goes on a client of its own lane: when the latest response of u.http() was slow to begin (a
// far server), one that shares its connections, else one with the same settings. Logf gets the
// lines in plan order, one call at a time. A failure stops the fill of later files; the error
// is that of the first file in plan order that failed.
base::Error fill(const Updater& u, const base::Context& ctx, std::vector<pending>& files);

// Another client for a lane's further requests, made as the fill makes its lanes' (a sibling of
// the lane's own client for a far server, else one of its own).
using clientMaker = std::function<std::unique_ptr<http::Client>()>;

// -- Source: a local copy (local.cc)

// Fills the staging file part (created, or truncated) with the size bytes of the installed file
// from, which must still have modification time mtime_ns, and checks them against sha256, as a
// download is checked. Any failure (the file changed or is gone, a read or write error, other
// content, ctx ending) removes the staging file and is returned: the caller downloads the file
// instead. The staging file is not flushed, as a download's is not.
base::Error fillFromLocal(const base::Context& ctx, const std::string& from, int64_t mtime_ns,
                          const std::string& part, int64_t size, const std::string& sha256);
// Appends length bytes of src, from its offset, to dst (when given) and to digest
// (crypto::HashFrom); the staging file's piece of local bytes, or without dst the digest of bytes
// already in place. A source that ends sooner is an error, and so is ctx ending (its error),
// looked at before every piece.
base::Error appendLocal(const base::Context& ctx, platform::fs::File& src, int64_t length,
                        platform::fs::File* dst, crypto::Sha256& digest);

// -- Source: chunks of the installed copy (chunked.cc)

// Fetches the entry's index (its listed size and digest, then decoded; it must describe the
// entry's content), cuts the installed copy p.target with its parameters, and builds the staging
// file at full size from the start: the chunks the copy has (digest and length) are copied from
// it, each run of missing ones is a Range request of url for the stored bytes (identity
// encoding), at most a few at once (u's client and clients from more), and all of it goes in
// order through the digest, which must be the entry's. An answer other than 206 with the very
// range asked for, or from another version of the file (ETag or Last-Modified, sent as If-Range
// once known), fails. A copy that has no chunk of the new content fails at once. On success
// p.reused holds the bytes copied; on failure the staging file is removed and the bytes reported
// to u.Progress (Bytes and Reused) are taken back.
base::Error fillFromChunks(const Updater& u, const base::Context& ctx, pending& p,
                           const std::string& url, const clientMaker& more);
// What the player reads of the cause of err, a failure of fillFromChunks: a Turkish text for
// each kind of fault, and a general one for the others.
const char* chunkFallbackText(const base::Error& err);

// -- Source: a download (download.cc)

// Verified download into the staging path part, with retries, on u.http(). kept bytes already in
// the staging file (left by an earlier run) are continued from rather than fetched again. A
// failed attempt uses up one of the attempts unless it brought the file 64 KiB (or its rest)
// further; a full disk (platform::fs::ErrNoSpace) ends the download at once. After a failure
// that was not wrong content, the staging file keeps whatever of the body arrived. The staging
// file is not flushed to stable storage: the commit flushes all of them at once.
//
// The body reaches the staging file through download::FetchPartial, whose sink runs as
// download.h says: on the pool's owner thread for a client that shares its connections (a lane
// to a far server), on the lane's own thread for a client alone (a near one); under no lock of
// the http package. The only updater code it runs is the byte count handed as on_bytes: it adds
// to a counter of the calling lane, read only once the transfer has returned, and calls
// u.Progress->Bytes. So DownloadProgress::Bytes may run on a thread that is none of the lanes,
// under no lock of the updater: it must be short, call nothing of the http package, and never
// wait on another lane (a lane's lock, the ordered log, a download's end).
base::Error download(const Updater& u, const base::Context& ctx, const std::string& url,
                     const std::string& part, int64_t size, const std::string& sha256,
                     int64_t kept = 0);
// One attempt, continuing from partial and updating it; *resumed (when given) tells whether the
// file was continued rather than begun, *written (counted only while u.Progress is set) how many
// bytes of body reached the staging file.
base::Error downloadOnce(const Updater& u, const base::Context& ctx, const std::string& url,
                         const std::string& part, int64_t size, const std::string& sha256,
                         download::Partial& partial, bool* resumed = nullptr,
                         int64_t* written = nullptr);

// ---- The room on the disk, between plan and fill (apply.cc) ---------------------------------

// File entries a full disk's count leaves beside the rest of an update, as download::kSpaceMargin
// leaves bytes: the state file's staging file, the kept manifest's, and whatever else makes
// files meanwhile.
inline constexpr int64_t kFilesMargin = 16;

// The room the rest of an update needs on the disk of its install folder, and the room there.
struct diskRoom {
  int64_t need_bytes = 0;
  int64_t free_bytes = 0;
  int64_t need_files = 0;   // file entries (inodes): staging files and folders still to make
  int64_t free_files = -1;  // -1: the file system sets no number of them
};
// What the line of a full disk says after "disk doldu: ": how many more bytes the update needs
// ("guncelleme icin <size> daha bos alan gerekli", as when space ran out), or that the disk's
// room for files ran out and how many files or folders to delete, or both. When the disk shows
// enough of both by now (a quota, or room freed since), what the update needs and what the disk
// shows: never a line that asks for nothing.
std::string fullDiskText(const diskRoom& room);

// ---- Stage 3: commit (commit.cc) ------------------------------------------------------------

// Commits the filled staging files of p (every one complete and verified): flushes them in one
// go (a failure removes them, and no installed file has changed), moves each into place (a
// failure removes the staging files left and returns the result so far with the error), removes
// the files of m's "remove" list that apply (removeUnlisted), then records the new files, m's
// version and serial in st and saves it when it changed.
ApplyOutcome commit(const Updater& u, const plan& p, state& st);

// "<path> is a folder, expected a file", wrapping ErrFolderInTheWay (see FolderInTheWay).
base::Error folderInTheWay(const std::string& path);
// Creates target's folder (0755) and renames part over target.
base::Error replace(const std::string& part, const std::string& target);
// Removes every staging file of files, ignoring errors.
void cleanup(const std::vector<pending>& files);

// The removals of m's "remove" list that apply once m's files are in place (remove.cc): a file
// goes when no entry of listed (the selection installed) names it on the disk (NameKey with
// fold), it is a plain file inside root (no link on the way, never a folder), it is not the
// launcher's program (exe, the resolved executable, when not empty) nor one of the files the
// self-update keeps beside it (exe + ".old", ".new", ".new.part"), by name on the disk or by
// device and inode, its content, by the state's entry while size and modification time match
// or else by its digest, is one of the listed ones, and it is not one of the listed files under
// another name (device and inode). A file that had to be hashed is remembered in the state with
// its digest, so that one which stays is not hashed again while its size and modification time
// stay. The state forgets every such path that is gone. Failures leave the file. Returns how
// many files were removed.
int64_t removeUnlisted(const std::string& root, const std::string& exe, const manifest::Manifest& m,
                       const std::vector<const manifest::File*>& listed, bool fold, state& st);

// ---- Shared -----------------------------------------------------------------------------------

// a + b for sizes: a negative b counts as nothing, and the sum stops at the largest size.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
  b = b > 0 ? b : 0;
  return b > std::numeric_limits<int64_t>::max() - a ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace updater
