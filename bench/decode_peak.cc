// Decodes one document with one of the launcher's readers and exits, so that the peak resident
// memory of the process (/usr/bin/time -f %M) is what that reader needs for it:
//   decode_peak manifest FILE   manifest::Parse of the file's bytes
//   decode_peak state FOLDER    the install state cache of FOLDER (its .zelka-state.json)
//   decode_peak settings HOME   the saved settings under HOME
// It prints the outcome on one line (an error text, or how much was decoded).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/zelka-launcher/launch_internal.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: decode_peak manifest|state|settings PATH\n");
    return 2;
  }
  const std::string what = argv[1];
  const std::string path = argv[2];
  if (what == "manifest") {
    auto data = platform::fs::ReadFile(path);
    if (!data.ok()) {
      std::fprintf(stderr, "%s\n", data.error().message().c_str());
      return 1;
    }
    auto m = manifest::Parse(*data);
    if (!m.ok()) {
      std::printf("error: %.200s\n", m.error().message().c_str());
    } else {
      std::printf("ok: %zu files, %zu args\n", m->Files.size(), m->Client.Args.size());
    }
    return 0;
  }
  if (what == "state") {
    updater::Updater u;
    u.Root = path;
    updater::state s = u.loadState();
    std::printf("ok: %zu entries\n", s.Files.size());
    return 0;
  }
  if (what == "settings") {
    setenv("HOME", path.c_str(), 1);
    std::printf("ok: folder of %zu bytes\n", launcher::loadConfig().size());
    return 0;
  }
  std::fprintf(stderr, "decode_peak: unknown reader %s\n", what.c_str());
  return 2;
}
