// The choice of files for a platform and the staging check, on manifests built from the input
// (the byte-level harness of the manifest rarely makes two paths that collide): each entry takes
// its path and its platform text from small tables full of near-collisions (letter case,
// ".part" added once or twice, folders, platform texts that differ in case or by a blank), and
// a flag for whether its file is to be downloaded. The manifest is written and read back, so
// validation rules on it as on a real one. Properties, on a disk that compares names as the
// platform's does: the chosen entries name distinct files; when the staging check passes, no
// staging file is a chosen file or another staging file; when it fails, such a pair exists.
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/manifest/encode.h"
#include "internal/manifest/manifest.h"

namespace {

constexpr const char* kPaths[] = {
    "x",   "x.part",   "X",        "X.PART",   "x.part.part",   "X.Part.part",
    "d/x", "d/x.part", "D/X.PART", "\xc3\xa9", "\xc3\x89.part", "\xc3\x89",
    "y",   "y.part",   "d",        "d.part",
};
constexpr const char* kPlatforms[] = {
    "all", "", "darwin-arm64", "linux-amd64", "All", "darwin-arm64 ", "DARWIN-ARM64", "darwin",
};
constexpr const char* kHosts[] = {"darwin-arm64", "linux-amd64", "darwin"};
constexpr size_t kMaxEntries = 16;
const std::string kDigest(64, 'a');
const std::string kURL = "u";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string host = kHosts[data[0] % std::size(kHosts)];
  manifest::Manifest built;
  built.Format = 1;
  built.Version = "1";
  std::vector<bool> download;
  for (size_t i = 1; i + 1 < size && built.Files.size() < kMaxEntries; i += 2) {
    built.Files.push_back(manifest::File{kPaths[data[i] % std::size(kPaths)],
                                         kPlatforms[(data[i + 1] & 0x7f) % std::size(kPlatforms)],
                                         0, kDigest, kURL, false});
    download.push_back((data[i + 1] & 0x80) != 0);
  }
  auto m = manifest::Parse(manifest::Encode(built));
  if (!m.ok()) return 0;

  const bool fold = manifest::FoldsCase(host);
  const std::vector<const manifest::File*> chosen = m->ForPlatform(host);
  std::set<std::string> files;
  for (const manifest::File* f : chosen) {
    FUZZ_CHECK(files.insert(manifest::NameKey(f->Path, fold)).second);
  }

  std::vector<const manifest::File*> staged;
  for (const manifest::File* f : chosen) {
    if (download[static_cast<size_t>(f - m->Files.data())]) staged.push_back(f);
  }
  bool collides = false;
  std::set<std::string> staging;
  for (const manifest::File* f : staged) {
    std::string part = manifest::NameKey(f->Path, fold);
    part.append(".part");
    collides = collides || files.count(part) != 0 || !staging.insert(part).second;
  }
  FUZZ_CHECK(collides == !manifest::CheckStaging(staged, chosen, fold).ok());
  return 0;
}
