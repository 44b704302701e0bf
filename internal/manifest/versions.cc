// The order of version texts (CompareVersions), by which a launcher tells whether the build a
// manifest offers is newer than its own.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/manifest/manifest.h"

namespace manifest {

namespace {

std::vector<std::string_view> versionFields(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.' || v[i] == '-') {
      if (i > start) fields.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

// A field of ASCII digits (or the empty field, 0) as a number. The value wraps around past the
// int64 range instead of failing, so a huge field still reads as some number.
std::optional<int64_t> fieldNumber(std::string_view f) {
  uint64_t n = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(n);
}

int compareBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> fa = versionFields(a);
  const std::vector<std::string_view> fb = versionFields(b);
  for (size_t i = 0; i < fa.size() || i < fb.size(); ++i) {
    const std::string_view x = i < fa.size() ? fa[i] : std::string_view();
    const std::string_view y = i < fb.size() ? fb[i] : std::string_view();
    const std::optional<int64_t> nx = fieldNumber(x);
    const std::optional<int64_t> ny = fieldNumber(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
      continue;
    }
    if (int c = compareBytes(x, y); c != 0) return c;
  }
  return 0;
}

}  // namespace manifest
