// The console: every line the launcher writes to the player, and on a terminal the status line
// below them (the live progress of the downloads), which a console line never cuts through, and
// what an interrupt (Ctrl-C) leaves on the screen while the downloads run.
#pragma once

#include <string>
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
// The erasing of the status line on a resized window is the only difference from a plain
// "\r" + text + clear to the end of the line.
void showStatus(std::string_view text);

// The bytes that take a status line showing text off a terminal that is now columns wide (0:
// unknown), with extra more columns written after it (the terminal's "^C" echo): "\r\033[K" while
// it fits one row; when it spans more (the window was made narrower since it was drawn, and the
// terminal wrapped it), each row it spans is erased, from the cursor's up. The cursor ends at
// the start of the text's first row.
std::string EraseStatus(std::string_view text, int columns, int extra = 0);

// While on, an interrupt (Ctrl-C) erases the status line and writes
// "[zelka] guncelleme durduruldu; bir sonraki calistirmada kaldigi yerden devam edilecek" before
// the process ends by the signal as it would have without it. For a terminal only; the text is
// prepared again whenever the status line changes, so the signal handler only writes it.
void armInterrupt(bool on);

}  // namespace launcher
