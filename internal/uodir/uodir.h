// Game data folder detection: whether a folder holds the data files of the official Ultima
// Online Classic client, and the usual places where that client is installed.
//
// Only file information is queried (following symbolic links); nothing is read, written or
// remembered between calls.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace uodir {

// The marker file of a game data folder, under the names it is tested by, in this order.
inline constexpr std::array<std::string_view, 3> kMarkerNames = {"tiledata.mul", "TileData.mul",
                                                                 "Tiledata.mul"};
// The folder the official client installs into.
inline constexpr std::string_view kInstallFolder = "Ultima Online Classic";
// True when one of the marker names inside folder is an entry other than a folder. The empty
// text is never valid and touches nothing. folder is used as given: a relative path is taken
// against the working folder; no tilde expansion, no trimming.
bool Valid(const std::string& folder);

// The usual places in search order: the install folder inside each of the home folder's
// application folders (HOME, read on every call), then inside the system-wide folder of
// applications (platform::os; on macOS five places, the last "/Applications/Ultima Online
// Classic"). Without a home folder the home places are relative to the working folder.
std::vector<std::string> Candidates();

// The first of Candidates() that Valid accepts, exactly as listed, or the empty text.
std::string Find();

}  // namespace uodir
