// The console: every line the launcher writes to the player.
#pragma once

#include <string_view>

namespace launcher {

// One console line: "[zelka] " + the formatted text + a line end, written to standard output
// in one write. Write errors are ignored.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for text that is already formatted (the updater's progress lines).
void consoleLine(std::string_view text);

}  // namespace launcher
