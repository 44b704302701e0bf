#include "internal/uodir/uodir.h"

#include "internal/platform/fs.h"
#include "internal/platform/os.h"
#include "internal/platform/process.h"

namespace uodir {

bool Valid(const std::string& folder) {
  if (folder.empty()) return false;
  for (std::string_view name : kMarkerNames) {
    // A failed query (missing, no permission, a broken link, a file where a folder belongs) and
    // a folder under the marker name both pass on to the next name.
    auto info = platform::fs::Stat(platform::fs::Join(folder, name));
    if (info.ok() && !info->IsDir()) return true;
  }
  return false;
}

std::vector<std::string> Candidates() {
  // HOME unset or empty gives an empty home part, which the join drops.
  const std::string home = platform::process::Getenv("HOME");
  std::vector<std::string> out;
  out.reserve(platform::os::HomeAppFolders().size() + 1);
  for (std::string_view place : platform::os::HomeAppFolders()) {
    out.push_back(platform::fs::Join(platform::fs::Join(home, place), kInstallFolder));
  }
  out.push_back(platform::fs::Join(platform::os::SystemAppFolder(), kInstallFolder));
  return out;
}

std::string Find() {
  for (std::string& candidate : Candidates()) {
    if (Valid(candidate)) return std::move(candidate);
  }
  return "";
}

}  // namespace uodir
