// The built-in public key: the public half of the key pair whose private half signs the shard's
// manifests. A build setting, so a build for a shard carries that shard's key.
#pragma once

#include <string_view>

namespace pubkey {

// 64 hexadecimal digits followed by one line feed.
std::string_view Hex();

}  // namespace pubkey
