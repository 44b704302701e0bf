// The parts of the self-update that the tests drive with other settings than the launcher's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace selfupdate {

// Trial with the given time limit.
base::Error trial(const std::string& new_path, std::string_view version,
                  std::chrono::milliseconds limit);

// Swap; with exchange false, the two renames of a file system that cannot exchange names.
base::Error swap(const std::string& exe, const std::string& new_path, bool exchange);

}  // namespace selfupdate
