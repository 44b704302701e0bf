// Trust that outlives a key: the documents that say which keys a launcher with root keys
// trusts, and the rules that decide when it trusts a new one.
//
// - The key document names the online keys that sign manifests, the program key that vouches
//   for what runs as a program (optional), and the root keys with their threshold. It is signed
//   by a threshold of root keys, which are kept offline, each holder signing the exact bytes
//   alone; the signatures are gathered in a signatures document.
// - A signatures document lists {key, sig} pairs over the exact bytes of one document: of a key
//   document (root keys), of a manifest (online keys), of the program approvals (the program key).
// - The program approvals list the SHA-256 digests of the programs (launcher builds and files
//   marked exec) that the program key approved.
//
// A launcher trusts the root keys it was built with until it has accepted a key document, and
// from then on that document's. A newer document is accepted when a threshold of the trusted
// root keys and a threshold of its own signed it; one the trusted keys cannot reach is reached
// by walking the versions in between (Resolve). Decoding is strict and bounded by the input.
//
// Everything here is pure: no file, no network, no clock (times are passed in). fetch.h brings
// the documents from the update server and keeps them in the install folder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace trust {

using Key = std::array<uint8_t, 32>;  // an Ed25519 public key

// Wrapped by every error that reports a key document that is forged, damaged, or older than
// the one already accepted: the update is refused as for an untrusted manifest.
extern const base::Error ErrUntrustedKeys;  // "untrusted key document"
// Wrapped by the error for a key document that has expired, a newer one that cannot be verified
// from the root keys trusted, or one of a format this launcher does not know: the launcher goes
// on with what is installed.
extern const base::Error ErrStaleTrust;  // "trust data out of date"

// The largest documents a launcher reads, in bytes.
inline constexpr int64_t kKeysLimit = 65536;
inline constexpr int64_t kSignaturesLimit = 65536;
inline constexpr int64_t kApprovalsLimit = 1048576;
// At most this many keys in each list of a key document, and signatures in a signatures document.
inline constexpr size_t kMaxKeys = 16;
inline constexpr size_t kMaxSignatures = 64;
// A launcher that cannot verify a new key document from the one it holds walks at most this many
// versions right before the new one.
inline constexpr int64_t kMaxWalk = 64;

// 64 lower-case hexadecimal digits.
std::string KeyHex(const Key& key);
// Exactly 64 hexadecimal digits of either case.
base::Result<Key> ParseKey(std::string_view hex);

struct Signature {
  Key key;
  std::array<uint8_t, 64> sig;
};

// Whether s is a valid signature of document under s.key.
bool Verifies(const Signature& s, std::string_view document);
// The signature of document under the private key seed (32 bytes), with its public key.
base::Result<Signature> Sign(std::span<const uint8_t> seed, std::string_view document);

// A signatures document:
//   {"signatures": [{"key": "<64 hex digits>", "sig": "<base64 of 64 bytes>"}, ...]}
// Strict: an object whose members are spelt exactly and appear once, values of their types, at
// most kMaxSignatures entries with distinct keys, no more than kSignaturesLimit bytes. Unknown
// members are skipped, so a later format can add some.
base::Result<std::vector<Signature>> DecodeSignatures(std::string_view text);
std::string EncodeSignatures(const std::vector<Signature>& sigs);

// Root keys and how many of them must sign a key document.
struct Roots {
  std::vector<Key> keys;  // distinct
  int64_t threshold = 0;  // 1 to keys.size()

  bool operator==(const Roots&) const = default;
};

// The root keys of a launcher build: keys as 64 hexadecimal digits separated by white space,
// commas or semicolons, and the threshold. No keys and threshold 0: none (a build without root
// keys). Keys must be distinct and the threshold from 1 to their number.
base::Result<Roots> ParseRoots(std::string_view keys, int64_t threshold);

// The key document (keys.json):
//   {"type": "zelka-keys", "format": 1, "version": 3, "expires": <seconds since 1970 UTC>,
//    "root_keys": ["<hex>", ...], "root_threshold": 2, "online_keys": ["<hex>", ...],
//    "program_key": "<hex>"}
struct KeyDocument {
  int64_t version = 0;  // 1 or more; every new document of a shard has a higher one
  int64_t expires = 0;  // seconds since 1970-01-01 00:00:00 UTC
  Roots root;
  std::vector<Key> online;     // 1 to kMaxKeys, distinct, none a root key
  std::optional<Key> program;  // none: programs need no approval

  bool operator==(const KeyDocument&) const = default;
};

inline constexpr std::string_view kKeysType = "zelka-keys";

// The rules a key document must keep, in order; the first failure is returned: version and
// expiry of 1 or more, 1 to kMaxKeys distinct root keys and a threshold from 1 to their number,
// 1 to kMaxKeys distinct online keys none of which is a root key, and a program key that is no
// online key.
base::Error Check(const KeyDocument& d);
// Strict decoding as for a signatures document, then Check. A document of another type is
// refused; one of another format is ErrStaleTrust (it needs a newer launcher).
base::Result<KeyDocument> DecodeKeys(std::string_view text);
std::string EncodeKeys(const KeyDocument& d);

// The program approvals (programs.json):
//   {"type": "zelka-programs", "format": 1, "version": 7,
//    "programs": [{"sha256": "<64 hex digits>", "name": "client/cuo 2025.06"}, ...]}
// "name" is optional free text for people. Signed by the program key.
struct Program {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string name;

  bool operator==(const Program&) const = default;
};
struct Approvals {
  int64_t version = 0;  // 1 or more; goes up with every new list
  std::vector<Program> programs;

  // Whether a program with this digest (hexadecimal digits of either case) is approved.
  bool Approves(std::string_view sha256) const;
  bool operator==(const Approvals&) const = default;
};

inline constexpr std::string_view kApprovalsType = "zelka-programs";

// Strict decoding as for a key document: distinct digests (without regard to letter case,
// stored lower-case), no more than kApprovalsLimit bytes.
base::Result<Approvals> DecodeApprovals(std::string_view text);
std::string EncodeApprovals(const Approvals& a);

// ---- The rules of trust -----------------------------------------------------------------------

// How many of keys have a valid signature among sigs over document.
int64_t CountSigned(std::span<const Key> keys, std::span<const Signature> sigs,
                    std::string_view document);

// Whether one of keys signed document, by the signatures document sigs_text: empty when one did.
// Otherwise "signatures: <decoding error>", "signature of key <hex> is invalid" for a listed key
// whose signature does not match, or "no signature by <role>" ("an online key") when no listed
// key signed.
base::Error SignedByOneOf(std::span<const Key> keys, std::string_view document,
                          std::string_view sigs_text, std::string_view role);

// A key document as published: its exact bytes, its signatures document, and what they decode
// to.
struct Signed {
  std::string bytes;
  std::string signatures;
  KeyDocument doc;
  std::vector<Signature> sigs;
};

// Decodes a pair. Failures: "key document: <error>" (ErrStaleTrust for an unknown format, else
// ErrUntrustedKeys) or "key signatures: <error>" (ErrUntrustedKeys).
base::Result<Signed> Open(std::string bytes, std::string signatures);

// What a launcher trusts: root keys, and the key document they come from (its version and exact
// bytes), or version 0 for the root keys of the build.
struct Anchor {
  Roots roots;
  int64_t version = 0;
  std::string bytes;
};
Anchor AnchorOf(const Signed& s);

enum class Verdict {
  kAccepted,      // a threshold of the trusted root keys and of its own signed it
  kForged,        // a root key either side names has a signature that does not match the bytes
  kUnverifiable,  // too few of those signed: it may follow root keys this launcher has not met
};
struct Judgement {
  Verdict verdict;
  std::string why;  // for kForged and kUnverifiable
};
// The signatures of next against the trusted root keys and next's own. Versions are not looked at.
Judgement Judge(const Anchor& trusted, const Signed& next);

// The key document of one earlier version, as published (keys/<version>.json and its
// signatures); an error when it cannot be had.
using History = std::function<base::Result<Signed>(int64_t version)>;

// Whether next may take the place of the trusted document. Success when it is the trusted
// document itself (the same bytes) or Judge accepts it; otherwise, when Judge finds it
// unverifiable, the versions between (at most kMaxWalk right before next's, from history; one
// that cannot be had, is of another version or is not accepted is passed over) are walked in
// order, each one accepted becoming the trusted one, and next is judged again. Errors:
// ErrUntrustedKeys for a lower version than the trusted one, other bytes under the same version,
// or a forged document; ErrStaleTrust when next cannot be reached.
base::Error Resolve(const Anchor& trusted, const Signed& next, const History& history);

// ErrStaleTrust "key document version <n> expired at <time>" once now has reached d.expires.
base::Error Fresh(const KeyDocument& d, int64_t now);

// Decodes program approvals and requires a valid signature by program in sigs_text. Failures:
// "program approvals: ..." (decoding, or not signed by the program key).
base::Result<Approvals> OpenApprovals(const Key& program, std::string_view bytes,
                                      std::string_view sigs_text);

}  // namespace trust
