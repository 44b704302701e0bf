#include "internal/pubkey/pubkey.h"

#include "build_settings.h"

namespace pubkey {

std::string_view Hex() { return ZELKA_PUBLIC_KEY; }
std::string_view RootKeys() { return ZELKA_ROOT_KEYS; }
int64_t RootThreshold() { return ZELKA_ROOT_THRESHOLD; }

}  // namespace pubkey
