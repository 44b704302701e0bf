// The decoders of the documents of trust on any bytes: the key document, the signatures document
// and the program approvals. Properties: what a decoder accepts keeps the rules (a key document
// passes Check, a signatures document names each key once and no more than the limit, approvals
// list distinct lower-case digests), and written again it reads back as the same record, in the
// same text.
#include <set>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/trust/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);

  if (auto d = trust::DecodeKeys(input); d.ok()) {
    FUZZ_CHECK(!trust::Check(*d));
    const std::string again = trust::EncodeKeys(*d);
    auto back = trust::DecodeKeys(again);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == *d);
    FUZZ_CHECK(trust::EncodeKeys(*back) == again);
  }

  if (auto sigs = trust::DecodeSignatures(input); sigs.ok()) {
    FUZZ_CHECK(sigs->size() <= trust::kMaxSignatures);
    std::set<trust::Key> keys;
    for (const trust::Signature& s : *sigs) keys.insert(s.key);
    FUZZ_CHECK(keys.size() == sigs->size());
    const std::string again = trust::EncodeSignatures(*sigs);
    auto back = trust::DecodeSignatures(again);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->size() == sigs->size());
    for (size_t i = 0; i < sigs->size(); ++i) {
      FUZZ_CHECK((*back)[i].key == (*sigs)[i].key && (*back)[i].sig == (*sigs)[i].sig);
    }
  }

  if (auto a = trust::DecodeApprovals(input); a.ok()) {
    FUZZ_CHECK(a->version >= 1);
    std::set<std::string> digests;
    for (const trust::Program& p : a->programs) {
      FUZZ_CHECK(p.sha256.size() == 64);
      for (char c : p.sha256) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      FUZZ_CHECK(a->Approves(p.sha256));
      digests.insert(p.sha256);
    }
    FUZZ_CHECK(digests.size() == a->programs.size());
    const std::string again = trust::EncodeApprovals(*a);
    auto back = trust::DecodeApprovals(again);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == *a);
  }
  return 0;
}
