/*
 * Each getter returns the value of a macro, fixed at compile time, so calls share no mutable
 * state.
 */
#include "internal/buildinfo/buildinfo.h"

#include "build_settings.h"

namespace buildinfo {

std::string_view HostPlatform() { return ZELKA_HOST_PLATFORM; }
std::string_view DefaultManifestURL() { return ZELKA_MANIFEST_URL; }
std::string_view ClientDownloadURL() { return ZELKA_CLIENT_DOWNLOAD_URL; }

}  // namespace buildinfo
