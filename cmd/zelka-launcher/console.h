// The console: every line the launcher writes to the player, and on a terminal the status line
// below them (the live progress of the downloads), which a console line never cuts through.
#pragma once

#include <string_view>

#include "internal/base/strings.h"

namespace launcher {

// One line of text that is already formatted (the updater's progress lines): "[zelka] " + the
// text + a line end, written to standard output in one write. Write errors are ignored. A status
// line on show is cleared first and drawn again below the new line, in the same write. Safe to
// call from several threads.
void consoleLine(std::string_view text);

// One console line formatted by base::Sprintf, so every text is written whole.
template <typename... Args>
void logf(const char* format, const Args&... args) {
  consoleLine(base::Sprintf(format, {base::FormatArg(args)...}));
}

// Shows text as the status line, rewritten in place ("\r", the text, clear to the end of the
// line); empty text clears the status line. For a terminal only: the text must fit its width.
// Nothing is written when nothing changes on the screen.
void showStatus(std::string_view text);

}  // namespace launcher
