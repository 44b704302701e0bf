// The chunk index decoder on any bytes, and the chunker on the same bytes. Properties: an index
// that decodes encodes to exactly its input (one form per index) and its chunk lengths add up to
// its file size; the chunker cuts the input into chunks within the bounds that add up to it,
// the same whether it gets the input whole or in two pieces split where the first byte says.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/chunk/chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto index = chunk::Decode(input); index.ok()) {
    FUZZ_CHECK(chunk::Encode(*index) == input);
    int64_t sum = 0;
    for (const chunk::Chunk& c : index->chunks) sum += c.length;
    FUZZ_CHECK(sum == index->file_size);
  }

  const chunk::Params p{64, 256, 1024};
  std::vector<chunk::Chunk> whole, split;
  chunk::Chunker a(p);
  a.Update(input, whole);
  a.Finish(whole);
  const size_t at = size == 0 ? 0 : data[0] % (size + 1);
  chunk::Chunker b(p);
  b.Update(input.substr(0, at), split);
  b.Update(input.substr(at), split);
  b.Finish(split);
  FUZZ_CHECK(whole == split);
  size_t sum = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    FUZZ_CHECK(whole[i].length <= p.max && (i + 1 == whole.size() || whole[i].length >= p.min));
    sum += whole[i].length;
  }
  FUZZ_CHECK(sum == size);
  return 0;
}
