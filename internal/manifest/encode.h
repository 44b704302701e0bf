// Writing a manifest document: the publishing side of the format that Parse reads.
#pragma once

#include <string>

#include "internal/manifest/manifest.h"

namespace manifest {

// The document for m, two-space indented, with "created", "serial", "expires", "args", "exec",
// "chunks" and "launcher" left out when empty. Parse(Encode(m)) gives m back for every m that
// passes Validate.
std::string Encode(const Manifest& m);

}  // namespace manifest
