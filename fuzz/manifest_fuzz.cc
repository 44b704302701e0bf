// Manifest decoding and validation on any bytes. Properties: a document that Parse accepts
// passes Validate; every digest it holds is in lower case; written again with Encode it reads
// back as the same record (Encode of the result is the same text).
#include <algorithm>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/manifest/encode.h"
#include "internal/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = manifest::Parse(fuzz::text(data, size));
  if (!m.ok()) return 0;
  FUZZ_CHECK(!m->Validate());
  auto lower = [](const std::string& digest) {
    return std::none_of(digest.begin(), digest.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  };
  for (const manifest::File& f : m->Files) {
    FUZZ_CHECK(lower(f.SHA256));
    FUZZ_CHECK(!f.Chunks || lower(f.Chunks->SHA256));
  }
  for (const manifest::Removal& r : m->Removals) FUZZ_CHECK(lower(r.SHA256));
  if (m->Launcher) {
    for (const auto& [platform, build] : m->Launcher->Builds) FUZZ_CHECK(lower(build.SHA256));
  }

  const std::string again = manifest::Encode(*m);
  auto back = manifest::Parse(again);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->Files.size() == m->Files.size());
  FUZZ_CHECK(back->Client.Exe == m->Client.Exe);
  FUZZ_CHECK(back->Client.Args == m->Client.Args);
  FUZZ_CHECK(back->Launcher.has_value() == m->Launcher.has_value());
  FUZZ_CHECK(manifest::Encode(*back) == again);

  return 0;
}
