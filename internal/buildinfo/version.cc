#include "internal/buildinfo/buildinfo.h"

#include "build_settings.h"

namespace buildinfo {

std::string_view LauncherVersion() { return ZELKA_LAUNCHER_VERSION; }

}  // namespace buildinfo
