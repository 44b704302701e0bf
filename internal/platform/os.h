// The places that differ between the operating systems the launcher is built for. Each system
// has its own source file (places_darwin.cc); CMake compiles the one of the build target. The
// Linux build serves development and the tests and uses the places of a Mac.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform::os {

// The user's configuration folder below the home folder home (macOS: home +
// "/Library/Application Support").
std::string ConfigFolder(const std::string& home);

// The folders of the home folder where a player may have installed an application, in the order
// they are searched (macOS: "Desktop", "Documents", "Games", "Applications").
std::span<const std::string_view> HomeAppFolders();

// The system-wide folder of applications (macOS: "/Applications").
std::string_view SystemAppFolder();

}  // namespace platform::os
