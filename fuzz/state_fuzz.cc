// The install state file on any bytes, through the updater's own load and save in a folder of
// the harness. Properties: loading never fails; what was loaded, saved and loaded again is the
// same state, and saving that again writes the same bytes.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"

namespace {

bool same(const updater::state& a, const updater::state& b) {
  if (a.Version != b.Version || a.Files.size() != b.Files.size()) return false;
  for (auto i = a.Files.begin(), j = b.Files.begin(); i != a.Files.end(); ++i, ++j) {
    if (i->first != j->first || i->second.Size != j->second.Size ||
        i->second.ModTime != j->second.ModTime || i->second.SHA256 != j->second.SHA256) {
      return false;
    }
  }
  return true;
}

const updater::Updater& updaterInTempFolder() {
  static const updater::Updater u = [] {
    updater::Updater v;
    v.Root = fuzz::TempFolder("/tmp/zelka-state-fuzz-XXXXXX");
    return v;
  }();
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const updater::Updater& u = updaterInTempFolder();
  const std::string path = platform::fs::Join(u.Root, updater::kStateFile);
  FUZZ_CHECK(!platform::fs::WriteFile(path, fuzz::text(data, size), 0644));
  const updater::state first = u.loadState();
  u.saveState(first);
  auto written = platform::fs::ReadFile(path);
  FUZZ_CHECK(written.ok());
  const updater::state second = u.loadState();
  FUZZ_CHECK(same(first, second));
  u.saveState(second);
  auto again = platform::fs::ReadFile(path);
  FUZZ_CHECK(again.ok() && *again == *written);
  return 0;
}
