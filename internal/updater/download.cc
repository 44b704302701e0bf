// Verified downloads: one attempt streams the body into the staging file and a SHA-256 digest
// at once, and the retry loop around it gives up at once on wrong content.

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"

namespace updater {

namespace fs = platform::fs;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr int64_t kDefaultAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{500};

}  // namespace

base::Error Updater::downloadOnce(const base::Context& ctx, const std::string& url,
                                  const std::string& part, int64_t size,
                                  const std::string& sha256) const {
  if (auto err = fs::MkdirAll(fs::Dir(part), 0755)) return err;
  auto resp = http().Get(ctx, url);
  if (!resp.ok()) return resp.error();
  // The status comes first: a failed request never creates a staging file.
  if (resp->status() != 200) {
    return base::Error::New(base::Format("GET %s: %s", http::RedactURL(url).c_str(),
                                         resp->status_text().c_str()));
  }
  auto file = fs::File::Create(part, 0644);
  if (!file.ok()) return file.error();

  // One byte past the expected size is read at most, which is enough to tell a body that is
  // too long and caps what a misbehaving server can write to disk.
  const int64_t bound = size < std::numeric_limits<int64_t>::max() ? size + 1 : size;
  crypto::Sha256 h;
  std::vector<char> buf(kCopyBuffer);
  int64_t copied = 0;
  base::Error copy_err;
  while (copied < bound) {
    size_t want = static_cast<size_t>(std::min<int64_t>(bound - copied, kCopyBuffer));
    auto n = resp->Read(std::span<char>(buf.data(), want));
    if (!n.ok()) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto err = file->Write(std::string_view(buf.data(), *n))) {
      copy_err = err;
      break;
    }
    h.Update(buf.data(), *n);
    copied += static_cast<int64_t>(*n);
  }
  base::Error sync_err;
  if (!copy_err) sync_err = file->Sync();
  base::Error close_err = file->Close();
  if (copy_err) return copy_err;
  if (sync_err) return sync_err;
  if (close_err) return close_err;

  if (copied != size) {
    return base::Error::WrapText(
        base::Format("%s: size %lld, want %lld", ErrSHA256Mismatch.message().c_str(),
                     static_cast<long long>(copied), static_cast<long long>(size)),
        ErrSHA256Mismatch);
  }
  std::string got = crypto::HexLower(h.Finish());
  if (got != sha256) {
    return base::Error::WrapText(
        base::Format("%s: got %s", ErrSHA256Mismatch.message().c_str(), got.c_str()),
        ErrSHA256Mismatch);
  }
  return {};
}

base::Error Updater::download(const base::Context& ctx, const std::string& url,
                              const std::string& part, int64_t size,
                              const std::string& sha256) const {
  const int64_t attempts = Retries > 0 ? Retries : kDefaultAttempts;
  base::Error err;
  for (int64_t n = 1; n <= attempts; ++n) {
    err = downloadOnce(ctx, url, part, size, sha256);
    if (!err) return {};
    // A transfer that ended normally with the wrong content would only bring it again.
    if (err.Is(ErrSHA256Mismatch)) break;
    if (ctx.Done()) break;
    if (n < attempts) {
      logf("tekrar deneniyor (%lld/%lld): %s", static_cast<long long>(n),
           static_cast<long long>(attempts), err.message().c_str());
      // A plain wait: when ctx ends meanwhile, the next attempt fails at once and ends the loop.
      std::this_thread::sleep_for(kRetryStep * n);
    }
  }
  (void)fs::Remove(part);
  return err;
}

}  // namespace updater
