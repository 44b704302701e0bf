// The build settings fixed when the launcher is built: its version, its platform identifier,
// the default manifest URL and the download page of the official game client. The built-in
// public key is pubkey::Hex.
//
// The library buildinfo provides all but LauncherVersion and UserAgent. Those two (version.cc)
// and pubkey::Hex come from the settings library that each program links: the shipped launcher
// its own, the tests one with the test key. Only the commands call them, so no package depends
// on which settings library a program links.
#pragma once

#include <string_view>

namespace buildinfo {

std::string_view LauncherVersion();     // "0.1.2"
std::string_view HostPlatform();        // "darwin-arm64": operating system and processor
std::string_view DefaultManifestURL();  // HTTPS URL whose path is /patch/manifest.json
std::string_view ClientDownloadURL();   // official client's download page
// What every request of the launcher names itself in its User-Agent header:
// "zelka-launcher/0.1.2 (darwin-arm64)".
std::string_view UserAgent();

}  // namespace buildinfo
