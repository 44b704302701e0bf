// The Updater record's client and log hook, and the retrieval of the signed manifest.

#include "internal/updater/updater.h"

#include <cstdio>
#include <utility>

#include "internal/base/strings.h"

namespace updater {

const base::Error ErrSHA256Mismatch = base::Error::New("sha256 mismatch");

http::Client& Updater::http() const {
  if (HTTPClient) return *HTTPClient;
  if (!own_client_) {
    own_client_ = std::make_shared<http::Client>(http::UpdaterSettings());
  }
  return *own_client_;
}

base::Result<Fetched> Updater::FetchManifest(const base::Context& ctx) const {
  base::Result<manifest::Signed> got = manifest::Fetch(ctx, http(), ManifestURL, PublicKey);
  if (!got.ok()) return got.error();
  return Fetched{std::move(got->manifest), std::move(got->document)};
}

}  // namespace updater
