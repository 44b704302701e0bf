// The launcher's run sequence: options, banner, setup, manifest retrieval, then the self-update,
// file-update and launch stages.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace launcher {

// Runs the launcher with the process's arguments (args[0] is the program name). Returns an
// error for the fatal error line; ends the process itself on a bad command line, on -h, and
// after a restart of a new launcher build.
base::Error run(const std::vector<std::string>& args);

}  // namespace launcher
