// What the updater's own files and its tests share beyond the public surface of updater.h: the
// steps of FetchManifest and Apply (the state cache's lookups and judgement, the verified
// download with retries, the download phase), the plan of an update and the file steps of its
// commit phase. The steps take the Updater record whose settings they use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/crypto/crypto.h"
#include "internal/download/download.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"

namespace updater {

// One file of an update plan.
struct pending {
  const manifest::File& file;  // the manifest's entry: the manifest outlives the plan
  std::string target;          // Root joined with file.Path
  std::string part;            // target + ".part"
  // What an earlier run left in the staging file: kept bytes to continue from, or, when ready,
  // the whole file, already verified.
  int64_t kept = 0;
  bool ready = false;
  // An installed file (Root joined with a path of the state cache) that the state cache says
  // holds this content, and the modification time it has there; empty: none. Its bytes fill the
  // staging file in place of a download (findLocalCopies, fillFromLocal).
  std::string from{};
  int64_t from_mtime = 0;
  // Set by the download phase, read once it is over: how many bytes of the staging file came
  // from installed files (a local copy, or the chunks of the installed copy) rather than from
  // the server.
  int64_t reused = 0;
};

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
  void Help();
  // Helps, then waits until the slices other threads took are done too; the results, in the
  // order of the paths. Once only.
  std::vector<lookup> Finish();

 private:
  std::string root_;
  base::Result<platform::fs::Folder> folder_;
  std::vector<const std::string*> rels_;
  std::vector<lookup> found_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable all_done_;
  size_t done_ = 0;  // under mu_
};

// The lookups of rels by this thread and as many others as the machine has spare cores for
// (a few at most).
std::vector<lookup> lookUp(const std::string& root, std::vector<const std::string*> rels);

// The key of state::Serials for u: "<ManifestURL> <PublicKey as lower-case hex>".
std::string serialKey(const Updater& u);

// Looks up every path of s.Files below u.Root, into s.Found. begun, when set, gets the work
// once it has begun, so that other threads may take part in it.
void lookAhead(const Updater& u, state& s,
               const std::function<void(std::shared_ptr<lookupWork>)>& begun = nullptr);

// Whether target already holds f's content; may add or refresh s.Files[f.Path]. info is
// target's file information (none: target is missing), when it has been looked up already.
base::Result<bool> matches(state& s, const manifest::File& f, const std::string& target);
base::Result<bool> matches(state& s, const manifest::File& f, const std::string& target,
                           const lookup& info);

// Verified download into the staging path part, with retries (download.cc), on u.http(). kept
// bytes already in the staging file (left by an earlier run) are continued from rather than
// fetched again. A failed attempt uses up one of the attempts unless it brought the file 64 KiB
// (or its rest) further; a full disk (platform::fs::ErrNoSpace) ends the download at once.
// After a failure that was not wrong content, the staging file keeps whatever of the body
// arrived. The staging file is not flushed to stable storage: Apply flushes all of them at once.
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

// The download phase of Apply (download.cc): every file of the plan that is not ready, several
// at once, begun in plan order, each copied from its pending::from when that works (setting
// pending::reused), else fetched (fetchFile: the chunk path, else a download) on a client of
// its own: when the latest response of
// u.http() was slow to begin (a far server), one that shares its connections, else one with the
// same settings. Logf gets the lines in plan order, one call at a time. A failure stops the
// downloads of later files; the error is that of the first file in plan order that failed.
base::Error downloadAll(const Updater& u, const base::Context& ctx, std::vector<pending>& plan);

// Another client for a lane's further requests, made as the download phase makes its lanes'
// (a sibling of the lane's own client for a far server, else one of its own).
using clientMaker = std::function<std::unique_ptr<http::Client>()>;

// One file of the download phase (chunked.cc), its staging file filled from url: by the chunk
// path when the entry names a chunk index, nothing was kept from an earlier run and an installed
// copy is there to take chunks from, else, or when that fails (unless ctx ended or the disk is
// full), by download from what was kept, on u's client. A failure of the chunk path is told
// through u.logf first: "parcali guncelleme yapilamadi, dosyanin tamami indiriliyor: <path>:
// <cause> (<error>)", the cause a Turkish text for the kind of fault.
base::Error fetchFile(const Updater& u, const base::Context& ctx, pending& p,
                      const std::string& url, const clientMaker& more);
// The chunk path: fetches the entry's index (its listed size and digest, then decoded; it must
// describe the entry's content), cuts the installed copy p.target with its parameters, and
// builds the staging file at full size from the start: the chunks the copy has (digest and
// length) are copied from it, each run of missing ones is a Range request of url for the stored
// bytes (identity encoding), at most a few at once (u's client and clients from more), and all of
// it goes in order through the digest, which must be the entry's. An answer other than 206 with the
// very range asked for, or from another version of the file (ETag or Last-Modified, sent as
// If-Range once known), fails. A copy that has no chunk of the new content fails at once. On
// success p.reused holds the bytes copied; on failure the staging file is removed and the bytes
// reported to u.Progress (Bytes and Reused) are taken back.
base::Error fillFromChunks(const Updater& u, const base::Context& ctx, pending& p,
                           const std::string& url, const clientMaker& more);

// Local copies (local.cc). For every file of the plan that is neither ready nor begun by an
// earlier run, the first installed file that can stand in for a download: a path of st.Files
// whose entry has the listed digest and size and whose file is, by found (a look-ahead's
// results) or else by a lookup now, a plain file with the entry's size and modification time
// still. Never a staging file of a listed path ("<listed>.part", which this run may write or
// remove) nor a path that could not be listed. Sets pending::from and from_mtime.
void findLocalCopies(
    const std::string& root, const state& st,
    const std::unordered_map<std::string, std::optional<platform::fs::FileInfo>>& found,
    const std::vector<const manifest::File*>& selected, bool fold, std::vector<pending>& plan);
// Fills the staging file part (created, or truncated) with the size bytes of the installed file
// from, which must still have modification time mtime_ns, and checks them against sha256, as a
// download is checked. Any failure (the file changed or is gone, a read or write error, other
// content, ctx ending) removes the staging file and is returned: the caller downloads the file
// instead. The staging file is not flushed, as a download's is not.
base::Error fillFromLocal(const base::Context& ctx, const std::string& from, int64_t mtime_ns,
                          const std::string& part, int64_t size, const std::string& sha256);
// Appends length bytes of src, from its offset, to dst (when given) and to digest, through a
// fixed buffer; the staging file's piece of local bytes, or without dst the digest of bytes
// already in place. A source that ends sooner is an error, and so is ctx ending (its error),
// looked at before every piece.
base::Error appendLocal(const base::Context& ctx, platform::fs::File& src, int64_t length,
                        platform::fs::File* dst, crypto::Sha256& digest);

// a + b for sizes: a negative b counts as nothing, and the sum stops at the largest size.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
  b = b > 0 ? b : 0;
  return b > std::numeric_limits<int64_t>::max() - a ? std::numeric_limits<int64_t>::max() : a + b;
}

// "<path> is a folder, expected a file", wrapping ErrFolderInTheWay (see FolderInTheWay).
base::Error folderInTheWay(const std::string& path);
// Creates target's folder (0755) and renames part over target.
base::Error replace(const std::string& part, const std::string& target);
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

// Removes every staging file of the plan, ignoring errors.
void cleanup(const std::vector<pending>& plan);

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

}  // namespace updater
