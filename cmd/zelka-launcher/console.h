// The console: every line the launcher writes to the player.
#pragma once

#include <string_view>

#include "internal/base/strings.h"

namespace launcher {

// One line of text that is already formatted (the updater's progress lines): "[zelka] " + the
// text + a line end, written to standard output in one write. Write errors are ignored.
void consoleLine(std::string_view text);

// One console line formatted by base::Sprintf, so every text is written whole.
template <typename... Args>
void logf(const char* format, const Args&... args) {
  consoleLine(base::Sprintf(format, {base::FormatArg(args)...}));
}

}  // namespace launcher
