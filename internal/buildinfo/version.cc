/*
 * Both views point at string literals, the second joined at compile time, so neither can dangle.
 */
#include "internal/buildinfo/buildinfo.h"

#include "build_settings.h"

namespace buildinfo {

std::string_view LauncherVersion() { return ZELKA_LAUNCHER_VERSION; }
std::string_view UserAgent() {
  return "zelka-launcher/" ZELKA_LAUNCHER_VERSION " (" ZELKA_HOST_PLATFORM ")";
}

}  // namespace buildinfo
