#include "cmd/zelka-launcher/console.h"

#include <unistd.h>

#include <string>

namespace launcher {

namespace {

// One write(2) per line, so lines of the launcher and of a child sharing the terminal never
// interleave inside a line.
void writeAll(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) return;  // write errors are ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void consoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 9);
  line.append("[zelka] ").append(text).push_back('\n');
  writeAll(line);
}

}  // namespace launcher
