// The settings file on any bytes, through the launcher's own load and save with HOME in a
// folder of the harness. Properties: loading never fails; the folder loaded, saved and loaded
// again is the same; a folder saved from the input's bytes loads back as those bytes when they
// are UTF-8 (the writer replaces other bytes with U+FFFD).
#include <cstdlib>
#include <string>

#include "cmd/zelka-launcher/launch_internal.h"
#include "fuzz/fuzz.h"
#include "internal/base/strings.h"
#include "internal/platform/fs.h"

namespace {

bool isUTF8(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    if (d.rune == 0xFFFD && d.size == 1) return false;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return true;
}

const std::string& settingsFile() {
  static const std::string path = [] {
    const std::string home = fuzz::TempFolder("/tmp/zelka-settings-fuzz-XXXXXX");
    if (::setenv("HOME", home.c_str(), 1) != 0) std::abort();
    std::string p = launcher::configPath();
    if (platform::fs::MkdirAll(platform::fs::Dir(p), 0700)) std::abort();
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  FUZZ_CHECK(!platform::fs::WriteFile(settingsFile(), input, 0600));
  const std::string folder = launcher::loadConfig();
  launcher::saveConfig(folder);
  FUZZ_CHECK(launcher::loadConfig() == folder);

  // A folder of any length up to half the settings file's limit (with its escapes).
  if (input.size() > 128 * 1024) return 0;
  launcher::saveConfig(std::string(input));
  if (isUTF8(input)) FUZZ_CHECK(launcher::loadConfig() == input);
  return 0;
}
