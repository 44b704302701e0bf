// The choice of the entries a launcher of one platform installs (Manifest::ForPlatform), and the
// check that a selection's files, staging files and folders fit on the install disk side by
// side (CheckNames), with names compared as that disk compares them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/names.h"
#include "internal/manifest/text_set.h"

namespace manifest {

std::vector<const File*> Manifest::ForPlatform(std::string_view platform) const {
  return ForPlatform(platform, FoldsCase(platform));
}

std::vector<const File*> Manifest::ForPlatform(std::string_view platform, bool fold) const {
  std::vector<const File*> selected;
  for (const File& f : Files) {
    if (f.IsFor(platform)) selected.push_back(&f);
  }
  // A path listed under "all" (or no platform) and under this platform would otherwise be
  // downloaded twice into one staging file, and the second move would fail. Entries that name
  // one file on the disk count as one path.
  //
  // Within a group of entries that name one file, an entry stays unless one of another platform
  // text outranks it: this platform's entries outrank the shared ones, and of the two shared
  // texts ("all" and empty) a later entry outranks an earlier one. Entries of one text never
  // outrank each other: two of them that are one file both stay, for CheckNames to refuse.
  struct group {
    bool exact = false;
    size_t last_all = 0;    // 1 + the index of its last entry under "all"; 0: none
    size_t last_empty = 0;  // the same for an empty platform text
  };
  TextSet names(selected.size());
  std::vector<size_t> of(selected.size());  // the group of each entry
  std::vector<group> groups;
  groups.reserve(selected.size());
  std::string key;
  for (size_t i = 0; i < selected.size(); ++i) {
    const File& f = *selected[i];
    key.clear();
    if (fold) {
      AppendDiskKey(key, f.Path);
    } else {
      AppendLower(key, f.Path);
    }
    auto [k, inserted] = names.Insert(key);
    if (inserted) groups.emplace_back();
    of[i] = k;
    group& g = groups[k];
    if (f.Platform == platform) {
      g.exact = true;
    } else if (f.Platform.empty()) {
      g.last_empty = i + 1;
    } else {
      g.last_all = i + 1;
    }
  }
  if (groups.size() == selected.size()) return selected;
  std::vector<const File*> kept;
  kept.reserve(groups.size());
  for (size_t i = 0; i < selected.size(); ++i) {
    const File& f = *selected[i];
    const group& g = groups[of[i]];
    bool outranked = false;
    if (f.Platform != platform) {
      const size_t other_shared = f.Platform.empty() ? g.last_all : g.last_empty;
      outranked = g.exact || other_shared > i + 1;
    }
    if (!outranked) kept.push_back(&f);
  }
  return kept;
}

bool FoldsCase(std::string_view platform) { return platform.starts_with("darwin"); }

std::string NameKey(std::string_view path, bool fold) {
  return fold ? DiskKey(path) : std::string(path);
}

base::Error CheckNames(const std::vector<const File*>& listed,
                       const std::vector<const File*>& staged, bool fold) {
  // Every run looks at every listed path, so the keys go into two sets of one buffer each,
  // numbered in the order they came: listed files, and the folders above them (the key of a
  // folder is a prefix of the key of a path inside it, up to a "/", since a key is made element
  // by element). Beside each number, the first entry that brought it.
  TextSet files(listed.size());
  TextSet folders(64);  // most installs have a few folders for many files
  std::vector<const File*> file_of;
  std::vector<const File*> folder_of;
  file_of.reserve(listed.size());
  std::string key;
  auto keyOf = [&key, fold](const std::string& path) {
    key.clear();
    if (fold) {
      AppendDiskKey(key, path);
    } else {
      key.append(path);
    }
  };
  for (const File* f : listed) {
    keyOf(f->Path);
    auto [k, added] = files.Insert(key);
    if (!added) {
      return base::Error::New(base::Quote(file_of[k]->Path) + " and " + base::Quote(f->Path) +
                              " name one file on the install disk");
    }
    file_of.push_back(f);
    for (size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      if (folders.Insert(std::string_view(key).substr(0, slash)).second) folder_of.push_back(f);
    }
  }
  if (!folder_of.empty()) {
    for (size_t k = 0; k < file_of.size(); ++k) {
      if (size_t d = folders.Find(files.Text(k)); d != TextSet::kNone) {
        return base::Error::New(base::Quote(file_of[k]->Path) +
                                " is both a listed file and a folder of " +
                                base::Quote(folder_of[d]->Path));
      }
    }
  }
  for (const File* f : staged) {
    // ".part" is the same under every case folding and starts a new character, so the key of
    // the staging file is the key of the path with it appended.
    keyOf(f->Path);
    key.append(".part");
    if (size_t k = files.Find(key); k != TextSet::kNone) {
      return base::Error::New(base::Quote(file_of[k]->Path) +
                              " is both a listed file and the staging file of " +
                              base::Quote(f->Path));
    }
    if (size_t d = folders.Find(key); d != TextSet::kNone) {
      return base::Error::New(base::Quote(f->Path + ".part") + " is both the staging file of " +
                              base::Quote(f->Path) + " and a folder of " +
                              base::Quote(folder_of[d]->Path));
    }
  }
  return {};
}

}  // namespace manifest
