// What the updater's own files and its tests share beyond the public surface of updater.h: the
// plan of an update and the file steps of its commit phase.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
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

// SHA-256 of a file's content as 64 lower-case hexadecimal digits, streamed.
base::Result<std::string> hashFile(const std::string& path);

// "<path> is a folder, expected a file", wrapping ErrFolderInTheWay (see FolderInTheWay).
base::Error folderInTheWay(const std::string& path);
// Creates target's folder (0755) and renames part over target.
base::Error replace(const std::string& part, const std::string& target);
// The removals of m's "remove" list that apply once m's files are in place (remove.cc): a file
// goes when no entry of listed (the selection installed) names it on the disk (NameKey with
// fold), it is a plain file inside root (no link on the way, never a folder) and its content,
// by the state's entry while size and modification time match or else by its digest, is one of
// the listed ones. The state forgets every such path that is gone. Failures leave the file.
// Returns how many files were removed.
int64_t removeUnlisted(const std::string& root, const manifest::Manifest& m,
                       const std::vector<const manifest::File*>& listed, bool fold, state& st);

// Removes every staging file of the plan, ignoring errors.
void cleanup(const std::vector<pending>& plan);

}  // namespace updater
