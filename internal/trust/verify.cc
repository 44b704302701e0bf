// The rules of trust: signatures counted against a threshold, the judgement of a new key
// document, the walk through the versions a launcher missed, expiry, and the program approvals.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/trust/trust.h"

namespace trust {

namespace {

using base::Error;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool contains(std::span<const Key> keys, const Key& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

Error untrusted(const std::string& why) {
  return Error::WrapText(ErrUntrustedKeys.message() + ": " + why, ErrUntrustedKeys);
}

Error stale(const std::string& why) {
  return Error::WrapText(ErrStaleTrust.message() + ": " + why, ErrStaleTrust);
}

// The first 16 hexadecimal digits of a key: enough for a person to tell keys apart in a message.
std::string shortKey(const Key& k) { return KeyHex(k).substr(0, 16); }

}  // namespace

bool Verifies(const Signature& s, std::string_view document) {
  return crypto::Ed25519Verify(s.key, bytesOf(document), s.sig);
}

base::Result<Signature> Sign(std::span<const uint8_t> seed, std::string_view document) {
  base::Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(seed);
  if (!pair.ok()) return pair.error();
  base::Result<std::array<uint8_t, 64>> sig = crypto::Ed25519Sign(seed, bytesOf(document));
  if (!sig.ok()) return sig.error();
  return Signature{pair->public_key, *sig};
}

int64_t CountSigned(std::span<const Key> keys, std::span<const Signature> sigs,
                    std::string_view document) {
  int64_t n = 0;
  // A signatures document names each key once (DecodeSignatures), so no key counts twice.
  for (const Signature& s : sigs) {
    if (contains(keys, s.key) && Verifies(s, document)) ++n;
  }
  return n;
}

base::Error SignedByOneOf(std::span<const Key> keys, std::string_view document,
                          std::string_view sigs_text, std::string_view role) {
  base::Result<std::vector<Signature>> sigs = DecodeSignatures(sigs_text);
  if (!sigs.ok()) return sigs.error().Wrap("signatures");
  std::optional<Key> bad;
  for (const Signature& s : *sigs) {
    if (!contains(keys, s.key)) continue;
    if (Verifies(s, document)) return {};
    if (!bad) bad = s.key;
  }
  if (bad) return Error::New("signature of key " + shortKey(*bad) + " is invalid");
  return Error::New("no signature by " + std::string(role));
}

base::Result<Signed> Open(std::string bytes, std::string signatures) {
  base::Result<std::vector<Signature>> sigs = DecodeSignatures(signatures);
  if (!sigs.ok()) return untrusted("key signatures: " + sigs.error().message());
  base::Result<KeyDocument> doc = DecodeKeys(bytes);
  if (!doc.ok()) {
    const std::string why = "key document: " + doc.error().message();
    return doc.error().Is(ErrStaleTrust) ? stale(why) : untrusted(why);
  }
  return Signed{std::move(bytes), std::move(signatures), std::move(*doc), std::move(*sigs)};
}

Anchor AnchorOf(const Signed& s) { return Anchor{s.doc.root, s.doc.version, s.bytes}; }

Judgement Judge(const Anchor& trusted, const Signed& next) {
  // A root key either side names that has a signature here which does not match: the bytes
  // are not the ones it signed (a forgery, or a document and signatures of two publications).
  for (const Signature& s : next.sigs) {
    const bool known = contains(trusted.roots.keys, s.key) || contains(next.doc.root.keys, s.key);
    if (known && !Verifies(s, next.bytes)) {
      return {Verdict::kForged, "the signature of root key " + shortKey(s.key) +
                                    " does not match key document version " +
                                    std::to_string(next.doc.version)};
    }
  }
  // The trusted keys vouch for the document, and the document's own keys for their own
  // appointment: a change of root keys needs a threshold of the old and of the new.
  const int64_t by_trusted = CountSigned(trusted.roots.keys, next.sigs, next.bytes);
  const int64_t by_own = CountSigned(next.doc.root.keys, next.sigs, next.bytes);
  if (by_trusted >= trusted.roots.threshold && by_own >= next.doc.root.threshold) {
    return {Verdict::kAccepted, ""};
  }
  return {Verdict::kUnverifiable,
          base::Format("key document version %lld is signed by %lld of the %zu root keys trusted "
                       "(threshold %lld) and %lld of its own %zu (threshold %lld)",
                       static_cast<long long>(next.doc.version), static_cast<long long>(by_trusted),
                       trusted.roots.keys.size(), static_cast<long long>(trusted.roots.threshold),
                       static_cast<long long>(by_own), next.doc.root.keys.size(),
                       static_cast<long long>(next.doc.root.threshold))};
}

base::Error Resolve(const Anchor& trusted, const Signed& next, const History& history) {
  const int64_t version = next.doc.version;
  if (version < trusted.version) {
    return untrusted(
        base::Format("key document version %lld is older than version %lld already "
                     "accepted",
                     static_cast<long long>(version), static_cast<long long>(trusted.version)));
  }
  if (version == trusted.version) {
    if (next.bytes == trusted.bytes) return {};
    return untrusted(
        base::Format("key document version %lld is not the one already accepted "
                     "under that version",
                     static_cast<long long>(version)));
  }
  Judgement j = Judge(trusted, next);
  if (j.verdict == Verdict::kForged) return untrusted(j.why);
  if (j.verdict == Verdict::kAccepted) return {};

  // The trusted keys may have been replaced in versions this launcher did not see. Each of those
  // that the keys trusted at that point accept becomes the trusted one; any other is passed over,
  // so a missing or bad one costs only the walk's chance through it.
  Anchor walked = trusted;
  const int64_t first = std::max(trusted.version + 1, version - kMaxWalk);
  if (history) {
    for (int64_t v = first; v < version; ++v) {
      base::Result<Signed> step = history(v);
      if (!step.ok() || step->doc.version != v) continue;
      if (Judge(walked, *step).verdict == Verdict::kAccepted) walked = AnchorOf(*step);
    }
  }
  if (walked.version != trusted.version) {
    j = Judge(walked, next);
    if (j.verdict == Verdict::kForged) return untrusted(j.why);
    if (j.verdict == Verdict::kAccepted) return {};
  }
  const std::string from = walked.version == 0
                               ? std::string("the root keys the launcher was built with")
                               : "version " + std::to_string(walked.version);
  return stale(base::Format("key document version %lld cannot be verified from %s: %s",
                            static_cast<long long>(version), from.c_str(), j.why.c_str()));
}

base::Error Fresh(const KeyDocument& d, int64_t now) {
  if (now < d.expires) return {};
  return stale(base::Format("key document version %lld expired at %s",
                            static_cast<long long>(d.version), base::UTCText(d.expires).c_str()));
}

base::Result<Approvals> OpenApprovals(const Key& program, std::string_view bytes,
                                      std::string_view sigs_text) {
  if (Error err = SignedByOneOf(std::span(&program, 1), bytes, sigs_text, "the program key")) {
    return err.Wrap("program approvals");
  }
  base::Result<Approvals> a = DecodeApprovals(bytes);
  if (!a.ok()) return a.error().Wrap("program approvals");
  return a;
}

}  // namespace trust
