// Chunk indexes in a publish folder: files/<sha256>.chunks1 beside the content folders, one per
// content (the file's SHA-256) and index version, written once and reused by every later build.
// An index ties itself to its content (it holds the file's size and digest), so one that does
// not match what it is stored for is written anew.

#include <algorithm>

#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/chunk/chunk.h"
#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"

namespace publish {

namespace {

namespace fs = platform::fs;
using base::Error;

// Why index is not the index of a file of size bytes with digest sha256 (hex), cut with params;
// empty when it is.
std::string mismatch(const chunk::Index& index, int64_t size, const std::string& sha256,
                     const chunk::Params& params) {
  if (index.params != params) return "it was cut with other chunk sizes";
  if (index.file_size != size) {
    return base::Format("it describes %lld bytes, the file has %lld",
                        static_cast<long long>(index.file_size), static_cast<long long>(size));
  }
  if (crypto::HexLower(index.file_sha256) != sha256) return "it describes other content";
  return "";
}

manifest::ChunkIndex reference(const std::string& rel, const std::string& bytes) {
  return {rel, static_cast<int64_t>(bytes.size()), crypto::HexLower(crypto::Sha256Of(bytes))};
}

}  // namespace

std::string indexRel(const std::string& sha256) {
  return "files/" + sha256 + ".chunks" + std::to_string(chunk::kIndexVersion);
}

base::Result<manifest::ChunkIndex> storeIndex(const std::string& out, const Stored& s,
                                              bool* built) {
  *built = false;
  const std::string rel = indexRel(s.sha256);
  const std::string path = fs::Join(out, rel);
  base::Result<std::string> kept = fs::ReadFile(path, chunk::kMaxIndexSize);
  if (kept.ok()) {
    base::Result<chunk::Index> index = chunk::Decode(*kept);
    // Any sound index of the content will do: a launcher cuts with the sizes the index names.
    if (index.ok() && mismatch(*index, s.size, s.sha256, index->params).empty()) {
      return reference(rel, *kept);
    }
  }
  base::Result<chunk::Index> index = chunk::IndexFile(fs::Join(out, unescapePath(s.url)));
  if (!index.ok()) return index.error();
  base::Result<crypto::Bytes> digest = crypto::HexDecode(s.sha256);
  if (!digest.ok() || digest->size() != index->file_sha256.size()) {
    return Error::New("bad digest " + s.sha256);
  }
  std::copy(digest->begin(), digest->end(), index->file_sha256.begin());
  if (std::string why = mismatch(*index, s.size, s.sha256, chunk::kDefaultParams); !why.empty()) {
    return Error::New(path + ": the stored file changed while it was indexed: " + why);
  }
  const std::string bytes = chunk::Encode(*index);
  if (static_cast<int64_t>(bytes.size()) > chunk::kMaxIndexSize) {
    return Error::New(
        base::Format("the chunk index of %s would take %zu bytes, over the limit of "
                     "%lld",
                     s.url.c_str(), bytes.size(), static_cast<long long>(chunk::kMaxIndexSize)));
  }
  base::Result<fs::StagedFile> tmp =
      fs::StagedFile::CreateUnique(fs::Join(fs::Join(out, "files"), ".incoming"), 0644);
  if (!tmp.ok()) return tmp.error();
  if (Error err = tmp->Write(bytes)) return err;
  if (Error err = tmp->Close(false)) return err;
  if (Error err = tmp->Commit(path)) return err;
  *built = true;
  return reference(rel, bytes);
}

base::Result<chunk::Index> checkIndexBytes(const std::string& where, std::string_view bytes,
                                           const manifest::File& f) {
  const manifest::ChunkIndex& c = *f.Chunks;
  if (static_cast<int64_t>(bytes.size()) != c.Size) {
    return Error::New(base::Format("%s holds %zu bytes, want %lld", where.c_str(), bytes.size(),
                                   static_cast<long long>(c.Size)));
  }
  if (crypto::HexLower(crypto::Sha256Of(bytes)) != c.SHA256) {
    return Error::New(where + ": sha256 mismatch");
  }
  base::Result<chunk::Index> index = chunk::Decode(bytes);
  if (!index.ok()) return index.error().Wrap(where);
  if (std::string why = mismatch(*index, f.Size, f.SHA256, index->params); !why.empty()) {
    return Error::New(where + " is not the index of the file: " + why);
  }
  return index;
}

base::Error checkIndex(const std::string& index_path, const manifest::File& f,
                       const std::string& file_path, bool rechunk) {
  base::Result<std::string> bytes = fs::ReadFile(index_path, chunk::kMaxIndexSize);
  if (!bytes.ok()) return bytes.error();
  base::Result<chunk::Index> index = checkIndexBytes(index_path, *bytes, f);
  if (!index.ok()) return index.error();
  if (!rechunk) return {};
  base::Result<chunk::Index> again = chunk::IndexFile(file_path, index->params);
  if (!again.ok()) return again.error();
  if (again->chunks != index->chunks) {
    return Error::New(index_path + " does not list the chunks of " + file_path);
  }
  return {};
}

}  // namespace publish
