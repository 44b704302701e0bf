// The Updater record's client and log hook, and the retrieval of the signed manifest.

#include "internal/updater/updater.h"

#include <cstdio>
#include <ctime>
#include <future>
#include <system_error>
#include <utility>

#include "internal/base/strings.h"
#include "internal/platform/fs.h"

namespace updater {

namespace fs = platform::fs;

const base::Error ErrSHA256Mismatch = base::Error::New("sha256 mismatch");
const base::Error ErrStaleManifest = base::Error::New("stale manifest");

http::Client& Updater::http() const {
  if (HTTPClient) return *HTTPClient;
  if (!own_client_) {
    http::Settings settings = http::UpdaterSettings();
    settings.user_agent = UserAgent;
    own_client_ = std::make_shared<http::Client>(std::move(settings));
  }
  return *own_client_;
}

base::Result<Fetched> Updater::FetchManifest(const base::Context& ctx) const {
  const manifest::Kept kept{fs::Join(Root, kKeptManifest), fs::Join(Root, kKeptValidators)};
  // The state file is read, and the files it lists looked up, while the requests are under way
  // and the manifest is checked: none of it needs the manifest. On a run with nothing to do,
  // that is most of the run.
  std::future<state> loading;
  if (!Root.empty()) {
    auto load = [this] {
      state s = loadState();
      lookAhead(s);
      return s;
    };
    try {
      loading = std::async(std::launch::async, load);
    } catch (const std::system_error&) {
      loading = std::async(std::launch::deferred, load);
    }
  }
  base::Result<manifest::Signed> got = manifest::Fetch(
      ctx, http(), ManifestURL, PublicKey, RefetchPause, Root.empty() ? nullptr : &kept);
  state st = loading.valid() ? loading.get() : state{};
  if (!got.ok()) return got.error();
  // An old signed pair stays authentic for ever; a cache or a replay that serves one must not
  // take an installation back.
  const manifest::Manifest& m = got->manifest;
  if (m.Serial < st.Serial) {
    return base::Error::WrapText(
        base::Format("%s: release serial %lld is older than serial %lld already installed",
                     ErrStaleManifest.message().c_str(), static_cast<long long>(m.Serial),
                     static_cast<long long>(st.Serial)),
        ErrStaleManifest);
  }
  if (m.Expires != 0 && std::time(nullptr) >= m.Expires) {
    return base::Error::WrapText(
        base::Format("%s: expired at %s", ErrStaleManifest.message().c_str(),
                     base::UTCText(m.Expires).c_str()),
        ErrStaleManifest);
  }
  // Kept as soon as it is accepted, whatever becomes of the update: it is what the server
  // publishes, not what is installed, and the next run trusts it no more than a fetched one.
  // The folder is the one Apply creates next.
  if (!Root.empty() && !got->unchanged && !fs::MkdirAll(Root, 0755)) {
    (void)manifest::Keep(kept, *got);
  }
  return Fetched{std::move(got->manifest), std::move(got->document), std::move(st)};
}

}  // namespace updater
