// The removals of the commit phase: files of earlier releases that the manifest lists under
// "remove" and no longer installs.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/crypto/file.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// Whether every folder between root and root/path is a folder of its own, no link: a link
// would take the removal outside the install folder.
bool noLinkAbove(const std::string& root, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    auto info = fs::LstatIfExists(fs::Join(root, path.substr(0, slash)));
    if (!info.ok() || !*info || !(*info)->IsDir()) return false;
  }
  return true;
}

// The launcher's program and what its self-update keeps beside it (internal/selfupdate): the
// previous build until the new one has completed a run, the new build, and its download.
constexpr std::string_view kProgramNames[] = {"", ".old", ".new", ".new.part"};

// The launcher's program files, which no removal touches: by name, as the disk compares names,
// and by the files that stand at those names now, however a removal path reaches them. A
// publication made from a copy of an install folder lists them as ordinary files, and a later
// one that drops them lists them for removal.
class ownProgram {
 public:
  ownProgram(const std::string& root, const std::string& exe, bool fold) : fold_(fold) {
    if (exe.empty()) return;
    // The executable's path is resolved; so is the root, for the names to compare. The root as
    // given is compared too, should it not resolve.
    base::Result<std::string> resolved = fs::EvalSymlinks(root);
    roots_.push_back(root);
    if (resolved.ok() && *resolved != root) roots_.push_back(*resolved);
    for (std::string_view suffix : kProgramNames) {
      const std::string path = exe + std::string(suffix);
      names_.insert(manifest::NameKey(path, fold));
      if (auto info = fs::StatIfExists(path); info.ok() && *info) files_.push_back(**info);
    }
  }

  // Whether the file at rel below the root, described by info, is one of them.
  bool Holds(const std::string& rel, const fs::FileInfo& info) const {
    for (const std::string& root : roots_) {
      if (names_.contains(manifest::NameKey(fs::Join(root, rel), fold_))) return true;
    }
    return std::any_of(files_.begin(), files_.end(),
                       [&info](const fs::FileInfo& f) { return fs::SameFile(f, info); });
  }

 private:
  bool fold_;
  std::vector<std::string> roots_;
  std::unordered_set<std::string> names_;
  std::vector<fs::FileInfo> files_;
};

// Whether the file info describes is one of the listed files under another name (a spelling
// the disk takes for the same name without the selection's rule knowing it, or a hard link).
// Such a file has the listed file's content, so only the listed files of that digest are
// looked at; by_digest is filled on first use.
bool isListedFile(
    const std::string& root, const std::vector<const manifest::File*>& listed,
    const std::string& digest, const fs::FileInfo& info,
    std::unordered_map<std::string_view, std::vector<const manifest::File*>>& by_digest) {
  if (by_digest.empty()) {
    for (const manifest::File* f : listed) by_digest[f->SHA256].push_back(f);
  }
  auto it = by_digest.find(digest);
  if (it == by_digest.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const manifest::File* f) {
    auto found = fs::StatIfExists(fs::Join(root, f->Path));
    // A listed file that cannot be looked up may be this one: it stays.
    return !found.ok() || (*found && fs::SameFile(**found, info));
  });
}

}  // namespace

int64_t removeUnlisted(const std::string& root, const std::string& exe, const manifest::Manifest& m,
                       const std::vector<const manifest::File*>& listed, bool fold, state& st) {
  if (m.Removals.empty()) return 0;
  std::unordered_set<std::string> names;
  names.reserve(listed.size());
  for (const manifest::File* f : listed) names.insert(manifest::NameKey(f->Path, fold));
  // The contents that may go, per path as written. Decoding made every digest lower case, as
  // crypto::HashFile's are.
  std::map<std::string, std::vector<std::string_view>> contents;
  for (const manifest::Removal& r : m.Removals) {
    if (names.contains(manifest::NameKey(r.Path, fold))) continue;
    contents[r.Path].push_back(r.SHA256);
  }
  if (contents.empty()) return 0;
  const ownProgram own(root, exe, fold);
  std::unordered_map<std::string_view, std::vector<const manifest::File*>> by_digest;
  int64_t removed = 0;
  for (const auto& [path, digests] : contents) {
    const std::string target = fs::Join(root, path);
    auto info = fs::LstatIfExists(target);
    if (!info.ok()) continue;
    if (!*info) {
      // Gone already (the player removed it): nothing is remembered of it any more.
      if (st.Files.erase(path) != 0) st.Changed = true;
      continue;
    }
    // A folder, a link or anything else that is not a plain file was never installed here.
    if (!(*info)->IsRegular() || !noLinkAbove(root, path)) continue;
    // The launcher never removes its own program, whatever an operator published.
    if (own.Holds(path, **info)) continue;
    std::string digest;
    if (auto it = st.Files.find(path); it != st.Files.end() && it->second.Size == (*info)->size &&
                                       it->second.ModTime == (*info)->mtime_ns) {
      digest = it->second.SHA256;
    } else {
      base::Result<crypto::FileDigest> hashed = crypto::HashFile(target);
      if (!hashed.ok()) continue;
      digest = std::move(hashed->sha256);
      // Remembered as any file's digest is: a file that stays (the player's content) is not
      // read again while its size and modification time stay.
      st.Files.insert_or_assign(path, cacheEntry{(*info)->size, (*info)->mtime_ns, digest});
      st.Changed = true;
    }
    // Any other content is the player's own (or a change of it): it stays.
    if (std::find(digests.begin(), digests.end(), digest) == digests.end()) continue;
    if (isListedFile(root, listed, digest, **info, by_digest)) continue;
    if (fs::Remove(target)) continue;
    st.Files.erase(path);
    st.Changed = true;
    ++removed;
  }
  return removed;
}

}  // namespace updater
