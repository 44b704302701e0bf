#include "cmd/zelka-launcher/console.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "internal/platform/terminal.h"

namespace launcher {

namespace {

// Back to the start of the row, and everything from there to its end erased: the whole row.
constexpr std::string_view kClearLine = "\r\033[K";
// One row up.
constexpr std::string_view kUp = "\033[A";
// What the terminal echoes at the cursor when the player presses Ctrl-C: "^C".
constexpr int kInterruptEcho = 2;

constexpr std::string_view kInterrupted =
    "[zelka] guncelleme durduruldu; bir sonraki calistirmada kaldigi yerden devam edilecek\n";

std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}

// What follows is guarded by consoleMutex().
struct Screen {
  std::string status;     // the status line on show; empty when there is none
  bool armed = false;     // an interrupt writes the text below
  std::string interrupt;  // the text handed to the terminal layer last
};

Screen& screen() {
  static Screen s;
  return s;
}

// Code points: the columns a text of letters takes (a wide letter takes two, which the status
// line's paths hardly hold).
size_t columnsOf(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Hands the terminal layer what an interrupt writes now: the status line (and the echoed "^C"
// after it) erased, then the line that says the update stopped.
void rearmLocked(Screen& s) {
  if (!s.armed) return;
  std::string text = EraseStatus(s.status, platform::terminal::StdoutColumns(), kInterruptEcho);
  text.append(kInterrupted);
  if (text == s.interrupt) return;
  s.interrupt = std::move(text);
  platform::terminal::SetInterruptText(s.interrupt);
}

}  // namespace

std::string EraseStatus(std::string_view text, int columns, int extra) {
  // The cursor stands right after the text (and what was echoed after it): on the row of its
  // last letter when that ends a row, since the terminal wraps only when the next letter comes,
  // else on the row after. A window made narrower since the text was drawn wraps it the same
  // way on terminals that reflow their lines (Terminal, iTerm2, most others).
  const size_t written = columnsOf(text) + static_cast<size_t>(std::max(extra, 0));
  const size_t rows = columns > 0 && written > 0 ? (written - 1) / static_cast<size_t>(columns) : 0;
  std::string out(kClearLine);
  for (size_t i = 0; i < rows; ++i) out.append(kUp).append(kClearLine);
  return out;
}

void consoleLine(std::string_view text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  Screen& s = screen();
  std::string line;
  if (!s.status.empty()) line = EraseStatus(s.status, platform::terminal::StdoutColumns());
  line.append("[zelka] ").append(text).push_back('\n');
  if (!s.status.empty()) line.append("\r").append(s.status).append(kClearLine.substr(1));
  platform::terminal::WriteStdout(line);
  rearmLocked(s);
}

void showStatus(std::string_view text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  Screen& s = screen();
  if (text == s.status) return;
  // A line that still fits its row is written over in place; one that a narrower window
  // wrapped is erased row by row first.
  std::string out = EraseStatus(s.status, platform::terminal::StdoutColumns());
  if (out.size() == kClearLine.size()) out = "\r";
  out.append(text).append(kClearLine.substr(1));
  s.status.assign(text);
  platform::terminal::WriteStdout(out);
  rearmLocked(s);
}

void armInterrupt(bool on) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  Screen& s = screen();
  if (s.armed == on) return;
  s.armed = on;
  s.interrupt.clear();
  if (on) {
    rearmLocked(s);
  } else {
    platform::terminal::SetInterruptText("");
  }
}

}  // namespace launcher
