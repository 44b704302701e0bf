// The parts of the launch stage, declared for the tests: the saved settings file, the choice of
// the game data folder, and the client command.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/manifest/manifest.h"

namespace launcher {

// The settings file, "zelka-launcher/config.json" in the configuration folder of HOME (macOS:
// HOME + "/Library/Application Support/zelka-launcher/config.json"); empty
// when HOME is unset or empty (then nothing is read or written).
std::string configPath();

// The saved game data folder, unchanged, or "" when there is none: no settings file, an
// unreadable one, text that is not JSON, or a "uo_dir" member that is not a string.
std::string loadConfig();

// Replaces the settings file with one holding folder (also when empty). Creates the settings
// folder with 0700 and writes a staging file with 0600 that is renamed over the settings file.
// Failures are silent; the settings file is then left as it was.
void saveConfig(const std::string& folder);

// True when standard input is a character device (a terminal, also the null device).
bool isTerminal();

// The game data folder: the first valid of option, ZELKA_UO_DIR, the saved folder and the first
// usual place, saved when it differs from the saved folder and announced. Otherwise, unless
// never_ask or standard input is not a character device, up to three questions on the terminal;
// a valid answer is saved. Fails with the explanation of where to get the game data files.
base::Result<std::string> resolveUODir(const std::string& option, bool never_ask);

struct ClientCommand {
  std::string program;            // install root joined with the client program
  std::vector<std::string> args;  // "-uopath", the data folder, the manifest's client arguments
};

// The client program for this platform from the manifest, else the default program, under
// root; fails when nothing exists at that path.
base::Result<ClientCommand> clientCommand(const std::string& root, const manifest::Manifest* m,
                                          const std::string& folder);

}  // namespace launcher
