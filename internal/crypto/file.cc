#include "internal/crypto/file.h"

#include <algorithm>
#include <span>
#include <utility>

namespace crypto {

namespace fs = platform::fs;

FileReader::FileReader(fs::File& file, int64_t limit)
    : file_(file), limit_(limit), buf_(new char[kFileBuffer]) {}

base::Result<std::string_view> FileReader::Next() {
  size_t want = kFileBuffer;
  if (limit_ >= 0) want = static_cast<size_t>(std::min<int64_t>(limit_ - done_, kFileBuffer));
  if (want == 0) return std::string_view();
  base::Result<size_t> n = file_.Read(std::span<char>(buf_.get(), want));
  if (!n.ok()) return n.error();
  done_ += static_cast<int64_t>(*n);
  return std::string_view(buf_.get(), *n);
}

namespace {

// The loop of both HashFrom, for a copy that is a File or a StagedFile (or none).
template <typename Copy>
base::Result<int64_t> hashFrom(const base::Context& ctx, fs::File& src, int64_t length,
                               Sha256& digest, Copy* copy) {
  FileReader reader(src, length);
  for (;;) {
    if (length >= 0 && reader.done() >= length) return reader.done();
    if (base::Error err = ctx.Err()) return err;
    base::Result<std::string_view> piece = reader.Next();
    if (!piece.ok()) return piece.error();
    if (piece->empty()) return reader.done();
    if (copy != nullptr) {
      if (base::Error err = copy->Write(*piece)) return err;
    }
    digest.Update(piece->data(), piece->size());
  }
}

}  // namespace

base::Result<int64_t> HashFrom(const base::Context& ctx, fs::File& src, int64_t length,
                               Sha256& digest, fs::File* copy) {
  return hashFrom(ctx, src, length, digest, copy);
}

base::Result<int64_t> HashFrom(const base::Context& ctx, fs::File& src, int64_t length,
                               Sha256& digest, fs::StagedFile& copy) {
  return hashFrom(ctx, src, length, digest, &copy);
}

base::Result<FileDigest> HashFile(const std::string& path) {
  base::Result<fs::File> file = fs::File::Open(path);
  if (!file.ok()) return file.error();
  Sha256 digest;
  base::Result<int64_t> size = HashFrom(base::Context::Background(), *file, -1, digest);
  if (!size.ok()) return size.error();
  (void)file->Close();
  return FileDigest{*size, HexLower(digest.Finish())};
}

}  // namespace crypto
