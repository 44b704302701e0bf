// What the files of platform::fs share and nothing outside them uses.
#pragma once

#include <cerrno>
#include <string_view>

namespace platform::fs {

// Calls f until it fails with something other than EINTR.
template <typename F>
auto retryEINTR(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// The system calls take C strings, which end at the first NUL byte: a path holding one would
// name another file. Such a path is refused, as the kernel refuses other malformed names.
inline bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace platform::fs
