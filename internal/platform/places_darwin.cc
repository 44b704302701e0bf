// The places of macOS. The Linux build uses them too: it serves development and the tests, and
// behaves there as a player's Mac does.
#include <string>
#include <string_view>

#include "internal/platform/os.h"

namespace platform::os {

std::string ConfigFolder(const std::string& home) { return home + "/Library/Application Support"; }

std::span<const std::string_view> HomeAppFolders() {
  static constexpr std::string_view kFolders[] = {"Desktop", "Documents", "Games", "Applications"};
  return kFolders;
}

std::string_view SystemAppFolder() { return "/Applications"; }

}  // namespace platform::os
