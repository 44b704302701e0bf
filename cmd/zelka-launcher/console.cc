#include "cmd/zelka-launcher/console.h"

#include <mutex>
#include <string>

#include "internal/platform/terminal.h"

namespace launcher {

namespace {

// Back to the start of the line, and everything from there to its end erased.
constexpr std::string_view kClearLine = "\r\033[K";

std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}

// The status line on show; empty when there is none. Guarded by consoleMutex().
std::string& statusText() {
  static std::string text;
  return text;
}

}  // namespace

void consoleLine(std::string_view text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  const std::string& status = statusText();
  std::string line;
  if (!status.empty()) line.append(kClearLine);
  line.append("[zelka] ").append(text).push_back('\n');
  if (!status.empty()) line.append("\r").append(status).append(kClearLine.substr(1));
  platform::terminal::WriteStdout(line);
}

void showStatus(std::string_view text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  std::string& status = statusText();
  if (text == status) return;
  std::string out(1, '\r');
  out.append(text).append(kClearLine.substr(1));
  status.assign(text);
  platform::terminal::WriteStdout(out);
}

}  // namespace launcher
