// The "remove" list of a new current manifest, from the release history.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/zelka-publish/publish_internal.h"
#include "internal/manifest/manifest.h"

namespace publish {

void fillRemovals(manifest::Manifest& m, const std::vector<Release>& history) {
  // Every platform text either side names, and "all" for launchers of a platform none names.
  std::set<std::string> platforms{"all"};
  auto addPlatforms = [&platforms](const manifest::Manifest& of) {
    for (const manifest::File& f : of.Files) {
      platforms.insert(f.Platform.empty() ? "all" : f.Platform);
    }
  };
  addPlatforms(m);
  for (const Release& r : history) addPlatforms(r.manifest);

  // Per platform, the paths as that platform's launchers tell them apart; "all" byte for byte,
  // the strictest way, since launchers of every platform install it. A launcher checks again
  // by its own disk before it removes anything, so a path too many here is harmless.
  std::map<std::string, std::set<std::string>> removable;  // path -> digests
  for (const std::string& platform : platforms) {
    const bool fold = platform != "all" && manifest::FoldsCase(platform);
    std::set<std::string> now;
    for (const manifest::File* f : m.ForPlatform(platform, fold)) {
      now.insert(manifest::NameKey(f->Path, fold));
    }
    for (const Release& r : history) {
      for (const manifest::File* f : r.manifest.ForPlatform(platform, fold)) {
        if (now.contains(manifest::NameKey(f->Path, fold))) continue;
        removable[f->Path].insert(f->SHA256);
      }
    }
  }
  m.Removals.clear();
  for (const auto& [path, digests] : removable) {
    for (const std::string& digest : digests) m.Removals.push_back({path, digest});
  }
}

}  // namespace publish
