// Helpers shared by the self-update tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace selfupdate::testhelp {

// The names in folder, sorted.
inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace selfupdate::testhelp
