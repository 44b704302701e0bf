// The removals of the commit phase: files of earlier releases that the manifest lists under
// "remove" and no longer installs.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

}  // namespace

int64_t removeUnlisted(const std::string& root, const manifest::Manifest& m,
                       const std::vector<const manifest::File*>& listed, bool fold, state& st) {
  if (m.Removals.empty()) return 0;
  std::unordered_set<std::string> names;
  names.reserve(listed.size());
  for (const manifest::File* f : listed) names.insert(manifest::NameKey(f->Path, fold));
  // The contents that may go, per path as written. Decoding made every digest lower case, as
  // hashFile's are.
  std::map<std::string, std::vector<std::string_view>> contents;
  for (const manifest::Removal& r : m.Removals) {
    if (names.contains(manifest::NameKey(r.Path, fold))) continue;
    contents[r.Path].push_back(r.SHA256);
  }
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
    std::string digest;
    if (auto it = st.Files.find(path); it != st.Files.end() && it->second.Size == (*info)->size &&
                                       it->second.ModTime == (*info)->mtime_ns) {
      digest = it->second.SHA256;
    } else {
      auto hashed = hashFile(target);
      if (!hashed.ok()) continue;
      digest = std::move(*hashed);
      // Remembered as any file's digest is: a file that stays (the player's content) is not
      // read again while its size and modification time stay.
      st.Files.insert_or_assign(path, cacheEntry{(*info)->size, (*info)->mtime_ns, digest});
      st.Changed = true;
    }
    // Any other content is the player's own (or a change of it): it stays.
    if (std::find(digests.begin(), digests.end(), digest) == digests.end()) continue;
    if (fs::Remove(target)) continue;
    st.Files.erase(path);
    st.Changed = true;
    ++removed;
  }
  return removed;
}

}  // namespace updater
