#include "cmd/zelka-launcher/run.h"

namespace launcher {

base::Error run(const std::vector<std::string>&) { return base::Error::New("not built yet"); }

}  // namespace launcher
