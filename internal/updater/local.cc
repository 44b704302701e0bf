// A source of the fill: a local copy. A file of an update whose content another installed file
// already holds (a file moved or duplicated between folders) is filled from that file rather
// than fetched. Planning names the candidate from the state cache; the copy is checked against
// the listed size and digest like any download, so a candidate that changed behind the cache's
// back costs a read and nothing else.

#include <cstdint>
#include <string>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/crypto/file.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

base::Error appendLocal(const base::Context& ctx, fs::File& src, int64_t length, fs::File* dst,
                        crypto::Sha256& digest) {
  base::Result<int64_t> done = crypto::HashFrom(ctx, src, length, digest, dst);
  if (!done.ok()) return done.error();
  if (*done < length) {
    return base::Error::New(base::Format("read %s: ended after %lld of %lld bytes",
                                         src.path().c_str(), static_cast<long long>(*done),
                                         static_cast<long long>(length)));
  }
  return {};
}

base::Error fillFromLocal(const base::Context& ctx, const std::string& from, int64_t mtime_ns,
                          const std::string& part, int64_t size, const std::string& sha256) {
  base::Result<fs::File> src = fs::File::Open(from);
  if (!src.ok()) return src.error();
  // Looked at once it is open: the digest below decides in any case, this only spares the copy
  // of a file that is plainly not what the cache remembers.
  base::Result<fs::FileInfo> info = fs::Stat(from);
  if (!info.ok()) return info.error();
  if (!info->IsRegular() || info->size != size || info->mtime_ns != mtime_ns) {
    return base::Error::New(base::Format("%s changed since the state cache saw it", from.c_str()));
  }
  if (base::Error err = fs::MkdirAll(fs::Dir(part), 0755)) return err;
  base::Result<fs::File> dst = fs::File::Create(part, 0644);
  if (!dst.ok()) return dst.error();
  crypto::Sha256 digest;
  base::Error err = appendLocal(ctx, *src, size, &*dst, digest);
  base::Error closed = dst->Close();
  if (!err) err = closed;
  if (!err) {
    const std::string got = crypto::HexLower(digest.Finish());
    if (got != sha256) {
      err = base::Error::WrapText(
          base::Format("%s: copy of %s: got %s", ErrSHA256Mismatch.message().c_str(), from.c_str(),
                       got.c_str()),
          ErrSHA256Mismatch);
    }
  }
  if (err) (void)fs::Remove(part);
  return err;
}

}  // namespace updater
