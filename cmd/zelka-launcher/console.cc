#include "cmd/zelka-launcher/console.h"

#include <cstdarg>
#include <string>

#include "internal/base/strings.h"
#include "internal/platform/terminal.h"

namespace launcher {

void consoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 9);
  line.append("[zelka] ").append(text).push_back('\n');
  platform::terminal::WriteStdout(line);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = base::VFormat(format, args);
  va_end(args);
  consoleLine(text);
}

}  // namespace launcher
