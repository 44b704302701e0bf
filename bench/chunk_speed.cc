// Chunks and hashes a file the way a launcher indexes an installed copy and prints the speed, to
// set beside `openssl dgst -sha256` over the same file (both read it from the page cache once it
// has been read):
//   chunk_speed FILE
#include <chrono>
#include <cstdio>

#include "internal/chunk/chunk.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: chunk_speed FILE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  base::Result<chunk::Index> index = chunk::IndexFile(argv[1]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!index.ok()) {
    std::fprintf(stderr, "chunk_speed: %s\n", index.error().message().c_str());
    return 1;
  }
  const double mb = static_cast<double>(index->file_size) / 1e6;
  std::printf("%lld bytes, %zu chunks (average %.0f bytes), index %zu bytes, %.3f s, %.0f MB/s\n",
              static_cast<long long>(index->file_size), index->chunks.size(),
              index->chunks.empty() ? 0.0
                                    : static_cast<double>(index->file_size) /
                                          static_cast<double>(index->chunks.size()),
              chunk::Encode(*index).size(), took.count(), mb / took.count());
  return 0;
}
