// The built-in keys: the public half of the key pair whose private half signs the shard's
// manifests, and the root keys (with their threshold) that sign the key document, which names
// the keys that sign manifests in a launcher built with them. Build settings, so a build for a
// shard carries that shard's keys.
#pragma once

#include <cstdint>
#include <string_view>

namespace pubkey {

// 64 hexadecimal digits followed by one line feed.
std::string_view Hex();
// The root keys, 64 hexadecimal digits each separated by spaces; empty for a build without them
// (trust::ParseRoots reads them).
std::string_view RootKeys();
// How many root keys must sign a key document; 0 without root keys.
int64_t RootThreshold();

}  // namespace pubkey
