#include "cmd/zelka-launcher/console.h"

#include <string>

#include "internal/platform/terminal.h"

namespace launcher {

void consoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 9);
  line.append("[zelka] ").append(text).push_back('\n');
  platform::terminal::WriteStdout(line);
}

}  // namespace launcher
