#include <string>
#include <vector>

#include "cmd/zelka-publish/publish.h"

namespace publish {
namespace {

constexpr const char* kMacs[] = {"darwin-arm64", "darwin-amd64"};

// Whether one of the "platform=..." values names the platform.
bool Names(const std::vector<std::string>& values, const std::string& platform) {
  for (const std::string& v : values) {
    if (v.size() > platform.size() && v.compare(0, platform.size(), platform) == 0 &&
        v[platform.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string MacLauncherWarning(const BuildOptions& options) {
  for (const char* mac : kMacs) {
    if (!Names(options.clients, mac)) return "";
  }
  const bool arm = Names(options.launchers, kMacs[0]);
  const bool intel = Names(options.launchers, kMacs[1]);
  if (arm == intel) return "";
  const std::string offered = arm ? kMacs[0] : kMacs[1];
  const std::string missing = arm ? kMacs[1] : kMacs[0];
  return "the manifest lists a client for " + std::string(kMacs[0]) + " and " + kMacs[1] +
         " but offers a launcher build for " + offered + " only: launchers on " + missing +
         " are not offered the update (add -launcher " + missing +
         "=FILE; the universal launcher serves both)";
}

}  // namespace publish
