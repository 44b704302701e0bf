// Release serials: an old signed pair stays authentic for ever, so a cache or a replay that
// serves one must not take an installation back. The state records the highest serial installed
// per manifest URL and key (a new URL or a new key is how an operator gets players past a serial
// that nothing can follow; a launcher with root keys, per URL only), and "serial", the one member
// older launchers read. These are the rules of both: what counts as installed, and what a commit
// records.

#include <algorithm>
#include <ctime>
#include <string>

#include "internal/crypto/crypto.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace {

// How far ahead of the clock a serial from an older launcher's file may be and still count.
constexpr int64_t kSerialSlack = 86400;

}  // namespace

std::string serialKey(const Updater& u) {
  if (!u.Roots.keys.empty()) return u.ManifestURL + " roots";
  return u.ManifestURL + " " + crypto::HexLower(u.PublicKey);
}

int64_t installedSerial(const Updater& u, const state& st) {
  auto serialOf = [&](const std::string& key) {
    auto it = st.Serials.find(key);
    return it == st.Serials.end() ? int64_t{0} : it->second;
  };
  int64_t serial = serialOf(serialKey(u));
  if (!u.Roots.keys.empty() && u.PublicKey.size() == 32) {
    serial = std::max(serial, serialOf(u.ManifestURL + " " + crypto::HexLower(u.PublicKey)));
  }
  return serial;
}

void recordSerial(const Updater& u, state& st, int64_t serial) {
  const int64_t installed = installedSerial(u, st);
  serial = std::max(installed, serial);
  if (serial != installed || st.Serial != serial) st.Changed = true;
  if (serial != 0) st.Serials[serialKey(u)] = serial;
  st.Serial = serial;
}

// Not one more than a day ahead of the clock, though: no publication that players can get past
// makes one, and taking it would keep such a player refused under a new URL or key as well, which
// is the way out the operator has.
void adoptOlderSerial(const Updater& u, state& st) {
  if (st.Serial != 0 && st.Serial - kSerialSlack <= std::time(nullptr)) {
    st.Serials.emplace(serialKey(u), st.Serial);
  }
}

}  // namespace updater
