#include "internal/pubkey/pubkey.h"

#include "build_settings.h"

namespace pubkey {

std::string_view Hex() { return ZELKA_PUBLIC_KEY; }

}  // namespace pubkey
