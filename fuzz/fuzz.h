// What the fuzz harnesses share: the entry point that libFuzzer (or the replay program) calls
// with one input, and a check that ends the run with a message when a property fails, so that
// libFuzzer keeps the input and the replay test fails.
#pragma once

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A new folder for the harness's files, from a mkdtemp pattern; removed when the program ends
// normally. For one folder per program.
inline std::string TempFolder(const char* pattern) {
  static std::string made;
  std::string name = pattern;
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  made = name;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return name;
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::fail(#cond, __FILE__, __LINE__))
