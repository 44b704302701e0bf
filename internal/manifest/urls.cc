// The download location of a file entry or launcher build (ResolveURL).

#include <string>
#include <string_view>

#include "internal/manifest/manifest.h"

namespace manifest {

std::string ResolveURL(std::string_view base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return std::string(ref);
  const size_t slash = base.rfind('/');
  if (slash == std::string_view::npos) return std::string(ref);
  if (!ref.empty() && ref[0] == '/') ref.remove_prefix(1);
  std::string out(base.substr(0, slash + 1));
  out.append(ref);
  return out;
}

}  // namespace manifest
