// What the trust tests share: key holders made from names, and key documents signed by some of
// them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/trust/trust.h"

namespace trust::ttest {

// A key pair whose seed is the SHA-256 of its name, so every run of the tests has the same keys.
struct Holder {
  std::array<uint8_t, 32> seed;
  Key key;
};

inline Holder MakeHolder(std::string_view name) {
  Holder h{crypto::Sha256Of(name), {}};
  h.key = crypto::Ed25519FromSeed(h.seed)->public_key;
  return h;
}

inline std::vector<Key> KeysOf(const std::vector<const Holder*>& holders) {
  std::vector<Key> keys;
  for (const Holder* h : holders) keys.push_back(h->key);
  return keys;
}

// A key document of version with the roots and threshold given and one online key, expiring far
// in the future.
inline KeyDocument Document(int64_t version, const std::vector<const Holder*>& roots,
                            int64_t threshold, const Holder& online) {
  KeyDocument d;
  d.version = version;
  d.expires = 4102444800;  // 2100-01-01
  d.root = {KeysOf(roots), threshold};
  d.online = {online.key};
  return d;
}

// The signatures document of text by each of signers.
inline std::string SignaturesBy(std::string_view text, const std::vector<const Holder*>& signers) {
  std::vector<Signature> sigs;
  for (const Holder* h : signers) sigs.push_back(*Sign(h->seed, text));
  return EncodeSignatures(sigs);
}

// d as published, signed by each of signers.
inline Signed SignedBy(const KeyDocument& d, const std::vector<const Holder*>& signers) {
  std::string bytes = EncodeKeys(d);
  std::string sigs = SignaturesBy(bytes, signers);
  return *Open(std::move(bytes), std::move(sigs));
}

}  // namespace trust::ttest
