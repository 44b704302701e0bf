// Manifest decoding and validation on any bytes. Properties: a document that Parse accepts
// passes Validate; written again with Encode it reads back as the same record (Encode of the
// result is the same text).
#include <string>

#include "fuzz/fuzz.h"
#include "internal/manifest/encode.h"
#include "internal/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = manifest::Parse(fuzz::text(data, size));
  if (!m.ok()) return 0;
  FUZZ_CHECK(!m->Validate());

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
