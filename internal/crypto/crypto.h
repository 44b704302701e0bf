// SHA-256, Ed25519, base64 and hexadecimal, on top of OpenSSL's libcrypto.
//
// Ed25519 is the pure form of RFC 8032 (no pre-hashing, no context) with the cofactorless
// verification equation and S required below the group order. Base64 is the standard alphabet
// of RFC 4648 with required padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace crypto {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

// A streaming SHA-256 computation through OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything passed to Update. Call once.
  Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest Sha256Of(std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string HexLower(std::span<const uint8_t> bytes);

// Decodes pairs of hexadecimal digits of either letter case. An odd length gives
// "encoding/hex: odd length hex string"; another character
// "encoding/hex: invalid byte: U+0067 'g'" (the offending byte).
base::Result<Bytes> HexDecode(std::string_view text);

// Standard base64 with "=" padding required. Carriage returns and line feeds are skipped
// anywhere. Any other character outside the alphabet, a missing or misplaced pad character or
// data after the padding is the error "illegal base64 data at input byte N", N being the
// offset in text that the decoder was at. Empty input gives zero bytes. The unused bits of the
// last group need not be zero.
base::Result<Bytes> Base64Decode(std::string_view text);
std::string Base64Encode(std::span<const uint8_t> bytes);

// True exactly when sig is a valid Ed25519 signature of message under public_key. A key that
// is not 32 bytes or does not decode to a point, or a signature that is not 64 bytes, gives false.
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> sig);

// Key generation and signing, for the publishing tool and for tests.
struct Ed25519KeyPair {
  std::array<uint8_t, 32> seed;  // the private key
  std::array<uint8_t, 32> public_key;
};
base::Result<Ed25519KeyPair> Ed25519Generate();
base::Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const uint8_t> seed);
base::Result<std::array<uint8_t, 64>> Ed25519Sign(std::span<const uint8_t> seed,
                                                  std::span<const uint8_t> message);

}  // namespace crypto
