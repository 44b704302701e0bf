// The keys of trust in a publish folder: which keys authenticate its manifests and sign its
// publications, the key document's ceremony (write, sign, gather, check, publish), and the
// program approvals.

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "cmd/zelka-publish/publish.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"
#include "internal/platform/lock.h"
#include "internal/trust/fetch.h"
#include "internal/trust/trust.h"

namespace publish {

namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;
using base::Error;

bool contains(const std::vector<trust::Key>& keys, const trust::Key& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

trust::Key publicOf(const Seed& seed) {
  base::Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(seed);
  return pair.ok() ? pair->public_key : trust::Key{};
}

// A key document and its signatures from files (document, document + ".sigs" unless sigs is
// given), decoded.
base::Result<trust::Signed> readSigned(const std::string& document, std::string sigs = "") {
  if (sigs.empty()) sigs = document + ".sigs";
  base::Result<std::string> bytes = fs::ReadFile(document, trust::kKeysLimit);
  if (!bytes.ok()) return bytes.error();
  base::Result<std::string> text = fs::ReadFile(sigs, trust::kSignaturesLimit);
  if (text.error().Is(fs::ErrNotExist)) text = trust::EncodeSignatures({});
  if (!text.ok()) return text.error();
  base::Result<trust::Signed> s = trust::Open(std::move(*bytes), std::move(*text));
  if (!s.ok()) return s.error().Wrap(document);
  return s;
}

// "signed by N of its K root keys (threshold T met)" as a verdict: an error when not met.
Error ownThreshold(const trust::Signed& s, std::string* report) {
  const int64_t n = trust::CountSigned(s.doc.root.keys, s.sigs, s.bytes);
  const bool met = n >= s.doc.root.threshold;
  *report += base::Format("  signed by %lld of its %zu root keys: threshold %lld %s\n",
                          static_cast<long long>(n), s.doc.root.keys.size(),
                          static_cast<long long>(s.doc.root.threshold), met ? "met" : "not met");
  if (met) return {};
  return Error::New(
      base::Format("key document version %lld is signed by %lld of its %zu root "
                   "keys, and %lld must sign: gather more signatures "
                   "(zelka-publish keys sign)",
                   static_cast<long long>(s.doc.version), static_cast<long long>(n),
                   s.doc.root.keys.size(), static_cast<long long>(s.doc.root.threshold)));
}

// What a key document says, for people.
std::string describe(const trust::KeyDocument& d) {
  std::string out =
      base::Format("key document version %lld, expires %s\n", static_cast<long long>(d.version),
                   base::UTCText(d.expires).c_str());
  out += base::Format("  root keys, %lld of %zu to sign:\n",
                      static_cast<long long>(d.root.threshold), d.root.keys.size());
  for (const trust::Key& k : d.root.keys) out += "    " + trust::KeyHex(k) + "\n";
  out += "  online keys:\n";
  for (const trust::Key& k : d.online) out += "    " + trust::KeyHex(k) + "\n";
  out += d.program ? "  program key:\n    " + trust::KeyHex(*d.program) + "\n"
                   : "  no program key: programs need no approval\n";
  return out;
}

// A key given on the command line: 64 hexadecimal digits, or a file holding them (what keygen
// prints, saved).
base::Result<trust::Key> keyArgument(const std::string& option, const std::string& text) {
  if (base::Result<trust::Key> k = trust::ParseKey(base::TrimSpace(text)); k.ok()) return k;
  base::Result<std::string> file = fs::ReadFile(text, 4096);
  base::Result<trust::Key> k =
      file.ok() ? trust::ParseKey(base::TrimSpace(*file)) : base::Result<trust::Key>(file.error());
  if (!k.ok()) {
    return Error::New(base::Format("%s %s: want 64 hexadecimal digits, or a file holding them",
                                   option.c_str(), base::Quote(text).c_str()));
  }
  return k;
}

base::Result<std::vector<trust::Key>> keyArguments(const std::string& option,
                                                   const std::vector<std::string>& texts) {
  std::vector<trust::Key> keys;
  for (const std::string& t : texts) {
    base::Result<trust::Key> k = keyArgument(option, t);
    if (!k.ok()) return k.error();
    keys.push_back(*k);
  }
  return keys;
}

// Writes files through staging files of their own beside them, then renames them into place
// back to back, in order.
Error writeTogether(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<fs::StagedFile> staged;
  for (const auto& [path, data] : files) {
    if (Error err = fs::MkdirAll(fs::Dir(path), 0755)) return err;
    base::Result<fs::StagedFile> f = stageHidden(path, data);
    if (!f.ok()) return f.error();
    staged.push_back(std::move(*f));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (Error err = staged[i].Commit(files[i].first)) return err;
  }
  return {};
}

// A key document given as a file, or as a publish folder holding keys.json.
std::string documentIn(const std::string& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec) ? fs::Join(path, kKeysName) : path;
}

// The signatures document sigs with s in it, in place of an earlier signature of the same key.
std::vector<trust::Signature> withSignature(std::vector<trust::Signature> sigs,
                                            const trust::Signature& s) {
  auto same = [&](const trust::Signature& t) { return t.key == s.key; };
  sigs.erase(std::remove_if(sigs.begin(), sigs.end(), same), sigs.end());
  sigs.push_back(s);
  return sigs;
}

}  // namespace

base::Result<Trusted> folderTrust(const std::string& out, std::string_view pubkey) {
  Trusted t;
  if (!pubkey.empty()) {
    base::Result<std::vector<uint8_t>> key = manifest::ParsePublicKey(pubkey);
    if (!key.ok()) return key.error().Wrap("-pubkey");
    t.legacy = std::move(*key);
  }
  const std::string keys_path = fs::Join(out, kKeysName);
  base::Result<trust::Signed> current = readSigned(keys_path);
  if (!current.ok()) {
    if (!current.error().Is(fs::ErrNotExist)) return current.error();
    if (t.legacy.empty()) return Error::New("-pubkey and -out are required");
    return t;
  }
  std::string ignored;
  if (Error err = ownThreshold(*current, &ignored)) return err.Wrap(keys_path);
  t.online = current->doc.online;
  t.keys = std::move(*current);
  // Every earlier version: the releases its online keys signed are still the folder's own.
  std::error_code ec;
  for (stdfs::directory_iterator it(fs::Join(out, kKeysDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (!path.ends_with(".json")) continue;
    base::Result<trust::Signed> earlier = readSigned(path);
    if (!earlier.ok() || ownThreshold(*earlier, &ignored)) continue;
    for (const trust::Key& k : earlier->doc.online) {
      if (!contains(t.online, k)) t.online.push_back(k);
    }
  }
  return t;
}

base::Result<manifest::Manifest> authenticatePair(const Trusted& t, const std::string& folder,
                                                  std::string_view document) {
  const std::string manifest_path = fs::Join(folder, kManifestName);
  if (!t.rooted()) {
    base::Result<std::string> sig = fs::ReadFile(manifest_path + ".sig");
    if (!sig.ok()) return sig.error();
    base::Result<manifest::Manifest> m = manifest::Authenticate(t.legacy, document, *sig);
    if (!m.ok()) return m.error().Wrap(manifest_path);
    return m;
  }
  base::Result<std::string> sigs = fs::ReadFile(manifest_path + ".sigs");
  if (sigs.ok()) {
    base::Result<manifest::Manifest> m =
        manifest::Authenticate(manifest::Signers{{}, t.online}, document, *sigs);
    if (!m.ok()) return m.error().Wrap(manifest_path);
    return m;
  }
  if (!sigs.error().Is(fs::ErrNotExist)) return sigs.error();
  // Published before the key document: the one signature, by the key launchers carried then.
  base::Result<std::string> sig = fs::ReadFile(manifest_path + ".sig");
  if (!sig.ok()) return sig.error();
  std::vector<std::vector<uint8_t>> candidates;
  if (!t.legacy.empty()) candidates.push_back(t.legacy);
  for (const trust::Key& k : t.online) candidates.emplace_back(k.begin(), k.end());
  base::Result<manifest::Manifest> m = Error::New("no key to check it with");
  for (const std::vector<uint8_t>& key : candidates) {
    m = manifest::Authenticate(key, document, *sig);
    if (m.ok()) return m;
  }
  Error why = m.error();
  if (t.legacy.empty()) {
    why = Error::WrapText(why.message() + " (published before the key document? give -pubkey " +
                              "with the key that signed it)",
                          why);
  }
  return why.Wrap(manifest_path);
}

base::Result<Signing> signingKeys(const Trusted& t, const std::string& key_file,
                                  const std::string& legacy_file) {
  Signing s;
  base::Result<Seed> seed = readPrivateKey(key_file);
  if (!seed.ok()) return seed.error();
  s.key = *seed;
  const trust::Key key = publicOf(s.key);
  if (!t.rooted()) {
    if (!legacy_file.empty()) {
      return Error::New(
          "-legacy-key is for a publish folder with a key document (keys.json); "
          "here -key is the one key launchers carry");
    }
    if (!t.legacy.empty() &&
        !std::equal(key.begin(), key.end(), t.legacy.begin(), t.legacy.end())) {
      return Error::New("private key file " + key_file +
                        " does not belong to the public key given");
    }
    return s;
  }
  s.online = true;
  if (!contains(t.keys->doc.online, key)) {
    return Error::New(base::Format(
        "signing key %s (%s) is not an online key of key document version %lld: launchers refuse "
        "what it signs; sign with one of its online keys, or publish a key document that lists "
        "this key (zelka-publish keys publish)",
        trust::KeyHex(key).c_str(), key_file.c_str(), static_cast<long long>(t.keys->doc.version)));
  }
  if (!legacy_file.empty()) {
    base::Result<Seed> legacy = readPrivateKey(legacy_file);
    if (!legacy.ok()) return legacy.error();
    const trust::Key legacy_key = publicOf(*legacy);
    if (!t.legacy.empty() &&
        !std::equal(legacy_key.begin(), legacy_key.end(), t.legacy.begin(), t.legacy.end())) {
      return Error::New("private key file " + legacy_file +
                        " does not belong to the public key given");
    }
    s.legacy = *legacy;
  }
  return s;
}

base::Error checkApproved(const std::string& out, const Trusted& t, const manifest::Manifest& m) {
  if (!t.rooted() || !t.keys->doc.program) return {};
  std::vector<std::pair<std::string, std::string>> programs;  // (what, digest)
  for (const manifest::File& f : m.Files) {
    if (f.Exec)
      programs.emplace_back("file " + base::Quote(f.Path) + " for " + f.Platform, f.SHA256);
  }
  if (m.Launcher) {
    for (const auto& [platform, build] : m.Launcher->Builds) {
      programs.emplace_back("launcher " + m.Launcher->Version + " for " + platform, build.SHA256);
    }
  }
  if (programs.empty()) return {};
  const std::string path = fs::Join(out, kApprovalsName);
  const long long version = static_cast<long long>(t.keys->doc.version);
  base::Result<std::string> bytes = fs::ReadFile(path, trust::kApprovalsLimit);
  base::Result<std::string> sigs =
      bytes.ok() ? fs::ReadFile(path + ".sigs", trust::kSignaturesLimit) : bytes.error();
  base::Result<trust::Approvals> a = sigs.ok()
                                         ? trust::OpenApprovals(*t.keys->doc.program, *bytes, *sigs)
                                         : base::Result<trust::Approvals>(sigs.error());
  if (!a.ok()) {
    return Error::New(base::Format(
        "key document version %lld names a program key, and the program approvals in %s do not "
        "hold (%s): launchers would refuse every program; approve the programs with zelka-publish "
        "approve",
        version, out.c_str(), a.error().message().c_str()));
  }
  for (const auto& [what, digest] : programs) {
    if (a->Approves(digest)) continue;
    return Error::New(base::Format(
        "%s (sha256 %s) is not approved by the program key of key document version %lld: "
        "launchers would refuse the whole release; approve it with zelka-publish approve on the "
        "machine that holds the program key, copy %s and its signatures into %s, then publish "
        "again",
        what.c_str(), digest.c_str(), version, kApprovalsName, out.c_str()));
  }
  return {};
}

base::Result<std::string> KeysWrite(const KeysWriteOptions& o) {
  if (o.out.empty()) return Error::New("-out is required");
  trust::KeyDocument d;
  if (!o.from.empty()) {
    const std::string from = documentIn(o.from);
    base::Result<std::string> bytes = fs::ReadFile(from, trust::kKeysLimit);
    if (!bytes.ok()) return bytes.error();
    base::Result<trust::KeyDocument> earlier = trust::DecodeKeys(*bytes);
    if (!earlier.ok()) return earlier.error().Wrap(from);
    d = *earlier;
    d.version = earlier->version + 1;
  } else {
    d.version = 1;
  }
  if (o.version != 0) {
    if (o.version < d.version) {
      return Error::New(base::Format("-version %lld: want %lld or more",
                                     static_cast<long long>(o.version),
                                     static_cast<long long>(d.version)));
    }
    d.version = o.version;
  }
  if (!o.roots.empty()) {
    base::Result<std::vector<trust::Key>> roots = keyArguments("-root", o.roots);
    if (!roots.ok()) return roots.error();
    d.root.keys = *roots;
    if (o.threshold == 0 && d.root.keys.size() == 1) d.root.threshold = 1;
  }
  if (o.threshold != 0) d.root.threshold = o.threshold;
  if (!o.online.empty()) {
    base::Result<std::vector<trust::Key>> online = keyArguments("-online", o.online);
    if (!online.ok()) return online.error();
    d.online = *online;
  }
  if (o.no_program) d.program.reset();
  if (!o.program.empty()) {
    base::Result<trust::Key> program = keyArgument("-program", o.program);
    if (!program.ok()) return program.error();
    d.program = *program;
  }
  base::Result<int64_t> validity = parseValidity(o.valid_for.empty() ? "365d" : o.valid_for);
  if (!validity.ok()) return validity.error();
  d.expires = now() + *validity;
  if (d.root.keys.empty()) return Error::New("a key document needs root keys (-root)");
  if (d.root.threshold == 0) {
    return Error::New("-threshold is needed: how many of the root keys must sign");
  }
  if (d.online.empty()) return Error::New("a key document needs online keys (-online)");
  if (Error err = trust::Check(d)) return err;
  if (Error err = fs::WriteNewFile(o.out, trust::EncodeKeys(d), 0644)) return err;
  return "wrote " + o.out + ": " + describe(d) +
         "next: each root key holder signs it (zelka-publish keys sign -key ROOT_KEY " + o.out +
         ")\n";
}

base::Result<std::string> KeysSign(const std::string& document, const std::string& key_file,
                                   const std::string& sigs_file) {
  const std::string sigs_path = sigs_file.empty() ? document + ".sigs" : sigs_file;
  base::Result<trust::Signed> s = readSigned(document, sigs_path);
  if (!s.ok()) return s.error();
  base::Result<Seed> seed = readPrivateKey(key_file);
  if (!seed.ok()) return seed.error();
  base::Result<trust::Signature> sig = trust::Sign(*seed, s->bytes);
  if (!sig.ok()) return sig.error();
  const std::vector<trust::Signature> sigs = withSignature(s->sigs, *sig);
  if (Error err = writeTogether({{sigs_path, trust::EncodeSignatures(sigs)}})) return err;
  const bool root = contains(s->doc.root.keys, sig->key);
  return base::Format("signed key document version %lld with key %s%s; %s holds %zu signatures\n",
                      static_cast<long long>(s->doc.version), trust::KeyHex(sig->key).c_str(),
                      root ? "" : " (not one of its root keys: an earlier root key, handing over)",
                      sigs_path.c_str(), sigs.size());
}

base::Result<std::string> KeysGather(const std::string& document,
                                     const std::vector<std::string>& sig_files,
                                     const std::string& sigs_file) {
  const std::string sigs_path = sigs_file.empty() ? document + ".sigs" : sigs_file;
  base::Result<trust::Signed> s = readSigned(document, sigs_path);
  if (!s.ok()) return s.error();
  std::vector<trust::Signature> sigs = s->sigs;
  for (const std::string& file : sig_files) {
    base::Result<std::string> text = fs::ReadFile(file, trust::kSignaturesLimit);
    if (!text.ok()) return text.error();
    base::Result<std::vector<trust::Signature>> more = trust::DecodeSignatures(*text);
    if (!more.ok()) return more.error().Wrap(file);
    for (const trust::Signature& sig : *more) {
      if (!trust::Verifies(sig, s->bytes)) {
        return Error::New(base::Format("%s: the signature of key %s is not one of %s", file.c_str(),
                                       trust::KeyHex(sig.key).c_str(), document.c_str()));
      }
      sigs = withSignature(std::move(sigs), sig);
    }
  }
  if (sigs.size() > trust::kMaxSignatures) {
    return Error::New(base::Format("more than %zu signatures", trust::kMaxSignatures));
  }
  if (Error err = writeTogether({{sigs_path, trust::EncodeSignatures(sigs)}})) return err;
  return base::Format("%s holds %zu signatures of key document version %lld\n", sigs_path.c_str(),
                      sigs.size(), static_cast<long long>(s->doc.version));
}

base::Result<std::string> KeysCheck(const KeysCheckOptions& o) {
  base::Result<trust::Signed> s = readSigned(o.document);
  if (!s.ok()) return s.error();
  std::string report = describe(s->doc);
  Error verdict = ownThreshold(*s, &report);
  // What launchers trust now: the document they hold, or the root keys they were built with.
  std::optional<trust::Anchor> trusted;
  std::string trusted_name;
  if (!o.trusted.empty()) {
    const std::string path = documentIn(o.trusted);
    base::Result<trust::Signed> held = readSigned(path);
    if (!held.ok()) return held.error();
    trusted = trust::AnchorOf(*held);
    trusted_name = base::Format("of key document version %lld (%s)",
                                static_cast<long long>(held->doc.version), path.c_str());
  } else if (!o.roots.empty()) {
    base::Result<std::vector<trust::Key>> roots = keyArguments("-root", o.roots);
    if (!roots.ok()) return roots.error();
    trusted = trust::Anchor{{*roots, o.threshold}, 0, ""};
    trusted_name = "given";
  }
  if (trusted) {
    const int64_t n = trust::CountSigned(trusted->roots.keys, s->sigs, s->bytes);
    const bool met = n >= trusted->roots.threshold;
    report +=
        base::Format("  signed by %lld of the %zu root keys %s: threshold %lld %s\n",
                     static_cast<long long>(n), trusted->roots.keys.size(), trusted_name.c_str(),
                     static_cast<long long>(trusted->roots.threshold), met ? "met" : "not met");
    if (!verdict && trusted->version >= s->doc.version) {
      verdict = Error::New(base::Format("version %lld is not above the trusted version %lld",
                                        static_cast<long long>(s->doc.version),
                                        static_cast<long long>(trusted->version)));
    }
    if (!verdict) {
      const trust::Judgement j = trust::Judge(*trusted, *s);
      if (j.verdict != trust::Verdict::kAccepted) verdict = Error::New(j.why);
    }
  }
  if (!verdict) verdict = trust::Fresh(s->doc, now());
  if (verdict) return Error::New(report + verdict.message());
  return report;
}

base::Result<std::string> KeysPublish(const KeysPublishOptions& o) {
  if (o.out.empty()) return Error::New("-out is required");
  if (Error err = fs::MkdirAll(o.out, 0755)) return err;
  base::Result<fs::FileLock> lock = lockFolder(o.out);
  if (!lock.ok()) return lock.error();
  base::Result<trust::Signed> next = readSigned(o.document);
  if (!next.ok()) return next.error();
  std::string report = describe(next->doc);
  if (Error err = ownThreshold(*next, &report)) return err;
  if (Error err = trust::Fresh(next->doc, now())) return err;

  // Launchers that hold the current document must take this one at once.
  std::vector<std::pair<std::string, std::string>> writes;
  base::Result<trust::Signed> current = readSigned(fs::Join(o.out, kKeysName));
  if (current.ok()) {
    if (next->doc.version <= current->doc.version) {
      return Error::New(base::Format("key document version %lld is not above version %lld in %s",
                                     static_cast<long long>(next->doc.version),
                                     static_cast<long long>(current->doc.version), o.out.c_str()));
    }
    const trust::Judgement j = trust::Judge(trust::AnchorOf(*current), *next);
    if (j.verdict != trust::Verdict::kAccepted) {
      return Error::New(
          base::Format("launchers that hold version %lld would not take it: %s; "
                       "gather the signatures of the root keys of version %lld",
                       static_cast<long long>(current->doc.version), j.why.c_str(),
                       static_cast<long long>(current->doc.version)));
    }
  } else if (!current.error().Is(fs::ErrNotExist)) {
    return current.error();
  }

  // What is published already must be the shard's own before an online key vouches for it:
  // checked as launchers check it now, by the current key document's online keys or, before the
  // first, by the one key of launchers without root keys (-pubkey).
  const std::string manifest_path = fs::Join(o.out, kManifestName);
  const bool published =
      fs::Stat(manifest_path).ok() || fs::Stat(fs::Join(o.out, kReleasesDir)).ok();
  Trusted before;
  std::vector<Release> releases;
  if (published) {
    if (!current.ok() && o.public_key.empty()) {
      return Error::New(base::Format(
          "%s holds releases published before the key document: give -pubkey with the key their "
          "launchers carry, which they must verify with before an online key signs them too",
          o.out.c_str()));
    }
    base::Result<Trusted> t = folderTrust(o.out, o.public_key);
    if (!t.ok()) return t.error();
    before = std::move(*t);
    base::Result<std::vector<Release>> r = readReleases(o.out, before);
    if (!r.ok()) return r.error();
    releases = std::move(*r);
  }
  Trusted after;
  after.keys = *next;
  after.online = next->doc.online;
  std::optional<Signing> signing;
  auto sign = [&](const std::string& document,
                  base::Result<std::string> sigs) -> base::Result<std::string> {
    if (!signing) {
      if (o.key_file.empty()) {
        return Error::New(base::Format(
            "give -key with one of the online keys of key document version %lld: it signs what "
            "launchers that take it will check",
            static_cast<long long>(next->doc.version)));
      }
      base::Result<Signing> s = signingKeys(after, o.key_file, "");
      if (!s.ok()) return s.error();
      signing = *s;
    }
    base::Result<trust::Signature> sig = trust::Sign(signing->key, document);
    if (!sig.ok()) return sig.error();
    std::vector<trust::Signature> kept;
    if (sigs.ok()) {
      if (base::Result<std::vector<trust::Signature>> d = trust::DecodeSignatures(*sigs); d.ok()) {
        kept = *d;
      }
    }
    return trust::EncodeSignatures(withSignature(std::move(kept), *sig));
  };
  // Releases archived before the first key document carry only the old signature: the online
  // key vouches for them too, so the folder's commands need nothing but the key document.
  for (const Release& r : releases) {
    const std::string sigs_path =
        fs::Join(fs::Join(fs::Join(o.out, kReleasesDir), r.name), kManifestName) + ".sigs";
    if (fs::Stat(sigs_path).ok()) continue;
    base::Result<std::string> text = sign(r.document, Error::New("none"));
    if (!text.ok()) return text.error();
    if (Error err = writeTogether({{sigs_path, *text}})) return err;
  }
  // The current manifest must be one the new document's online keys vouch for before launchers
  // take it, or they refuse the release they have: the signature of -key is added.
  if (base::Result<std::string> doc = fs::ReadFile(manifest_path); doc.ok()) {
    base::Result<manifest::Manifest> m = authenticatePair(before, o.out, *doc);
    if (!m.ok()) return m.error();
    base::Result<std::string> sigs = fs::ReadFile(manifest_path + ".sigs");
    if (!sigs.ok() || trust::SignedByOneOf(next->doc.online, *doc, *sigs, "")) {
      base::Result<std::string> text = sign(*doc, sigs);
      if (!text.ok()) {
        return text.error().Wrap(base::Format(
            "the current manifest in %s is signed by no online key of key document version %lld",
            o.out.c_str(), static_cast<long long>(next->doc.version)));
      }
      writes.emplace_back(manifest_path + ".sigs", *text);
      report += "  the current manifest is now signed by online key " +
                trust::KeyHex(publicOf(signing->key)) + " as well\n";
    }
    if (Error err = checkApproved(o.out, after, *m)) return err;
  }

  // The history first, for launchers that walk; then the current pair, back to back.
  const std::string history =
      fs::Join(fs::Join(o.out, kKeysDir), std::to_string(next->doc.version) + ".json");
  if (Error err = writeTogether({{history, next->bytes}, {history + ".sigs", next->signatures}})) {
    return err;
  }
  const std::string keys_path = fs::Join(o.out, kKeysName);
  writes.emplace_back(keys_path, next->bytes);
  writes.emplace_back(keys_path + ".sigs", next->signatures);
  if (Error err = writeTogether(writes)) return err;
  return report + base::Format("key document version %lld is current in %s\n",
                               static_cast<long long>(next->doc.version), o.out.c_str());
}

base::Result<std::string> Approve(const ApproveOptions& o) {
  if (o.out.empty()) return Error::New("-out is required");
  if (Error err = fs::MkdirAll(o.out, 0755)) return err;
  base::Result<fs::FileLock> lock = lockFolder(o.out);
  if (!lock.ok()) return lock.error();
  const std::string keys_path = o.keys.empty() ? fs::Join(o.out, kKeysName) : o.keys;
  base::Result<trust::Signed> keys = readSigned(keys_path);
  if (!keys.ok()) return keys.error();
  if (!keys->doc.program) {
    return Error::New(base::Format("key document version %lld (%s) names no program key",
                                   static_cast<long long>(keys->doc.version), keys_path.c_str()));
  }
  base::Result<Seed> seed = readPrivateKey(o.key_file);
  if (!seed.ok()) return seed.error();
  if (publicOf(*seed) != *keys->doc.program) {
    return Error::New(
        base::Format("private key file %s is not the program key of key document "
                     "version %lld",
                     o.key_file.c_str(), static_cast<long long>(keys->doc.version)));
  }
  // The list so far, whoever signed it (an earlier program key included): only its entries and
  // version are taken.
  const std::string path = fs::Join(o.out, kApprovalsName);
  trust::Approvals a;
  base::Result<std::string> listed = fs::ReadFile(path, trust::kApprovalsLimit);
  if (listed.ok()) {
    base::Result<trust::Approvals> earlier = trust::DecodeApprovals(*listed);
    if (!earlier.ok()) return earlier.error().Wrap(path);
    a = *earlier;
  } else if (!listed.error().Is(fs::ErrNotExist)) {
    return listed.error();
  }
  if (o.programs.empty() && o.drop.empty()) {
    // Nothing to change: the list as it is gets this key's signature beside the others, so a
    // new program key takes over with nothing for launchers to miss in between.
    if (!listed.ok()) return Error::New("no programs to approve, and no " + path + " to sign");
    base::Result<trust::Signature> sig = trust::Sign(*seed, *listed);
    if (!sig.ok()) return sig.error();
    std::vector<trust::Signature> sigs;
    base::Result<std::string> old = fs::ReadFile(path + ".sigs", trust::kSignaturesLimit);
    if (old.ok()) {
      if (base::Result<std::vector<trust::Signature>> d = trust::DecodeSignatures(*old); d.ok()) {
        sigs = *d;
      }
    }
    sigs = withSignature(std::move(sigs), *sig);
    if (Error err = writeTogether({{path + ".sigs", trust::EncodeSignatures(sigs)}})) return err;
    return base::Format(
        "program approvals version %lld in %s: %zu programs, now signed by %s as "
        "well\n",
        static_cast<long long>(a.version), path.c_str(), a.programs.size(),
        trust::KeyHex(sig->key).c_str());
  }
  ++a.version;
  std::set<std::string> dropped;
  for (const std::string& d : o.drop) {
    std::string lower(base::TrimSpace(d));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!a.Approves(lower)) return Error::New("-drop " + d + ": not an approved program");
    dropped.insert(lower);
  }
  a.programs.erase(std::remove_if(a.programs.begin(), a.programs.end(),
                                  [&](const trust::Program& p) { return dropped.count(p.sha256); }),
                   a.programs.end());
  int64_t added = 0;
  for (const std::string& program : o.programs) {
    // A digest as it is, else a file whose digest is taken.
    std::string digest(base::TrimSpace(program));
    std::string name;
    if (digest.size() != 64 ||
        digest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      base::Result<Content> c = hashFile(program);
      if (!c.ok()) return c.error();
      digest = c->sha256;
      name = fs::Base(program);
    }
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (a.Approves(digest)) continue;
    a.programs.push_back({digest, name});
    ++added;
  }
  const std::string text = trust::EncodeApprovals(a);
  base::Result<trust::Signature> sig = trust::Sign(*seed, text);
  if (!sig.ok()) return sig.error();
  if (Error err =
          writeTogether({{path, text}, {path + ".sigs", trust::EncodeSignatures({*sig})}})) {
    return err;
  }
  return base::Format(
      "program approvals version %lld in %s: %zu programs (%lld added, %zu "
      "withdrawn)\n",
      static_cast<long long>(a.version), path.c_str(), a.programs.size(),
      static_cast<long long>(added), dropped.size());
}

base::Result<RootedCheck> verifyRooted(const VerifyOptions& o, const std::string& manifest_url,
                                       const base::Context& ctx, http::Client* client) {
  base::Result<std::vector<trust::Key>> roots = keyArguments("-root", o.roots);
  if (!roots.ok()) return roots.error();
  const trust::Roots given{*roots, o.threshold};
  if (o.threshold < 1 || o.threshold > static_cast<int64_t>(given.keys.size())) {
    return Error::New(
        base::Format("-threshold: want 1 to %zu, the number of root keys", given.keys.size()));
  }
  // The key document as a launcher built with these root keys, and nothing kept yet, takes it.
  const std::string keys_url = manifest::ResolveURL(manifest_url, kKeysName);
  std::optional<trust::Signed> keys;
  if (client) {
    base::Result<trust::Current> got = trust::Fetch(ctx, *client, keys_url, given, nullptr);
    if (!got.ok()) return got.error();
    keys = std::move(got->keys);
  } else {
    base::Result<trust::Signed> s = readSigned(keys_url);
    if (!s.ok()) return s.error();
    const trust::History history = [&](int64_t version) {
      return readSigned(trust::HistoryURL(keys_url, version));
    };
    if (Error err = trust::Resolve(trust::Anchor{given, 0, ""}, *s, history)) return err;
    keys = std::move(*s);
  }
  RootedCheck out;
  out.report = describe(keys->doc);
  (void)ownThreshold(*keys, &out.report);
  const int64_t by_given = trust::CountSigned(given.keys, keys->sigs, keys->bytes);
  out.report += base::Format(
      "  signed by %lld of the %zu root keys given: threshold %lld %s\n",
      static_cast<long long>(by_given), given.keys.size(), static_cast<long long>(given.threshold),
      by_given >= given.threshold ? "met" : "not met; reached through the versions in keys/");
  if (Error err = trust::Fresh(keys->doc, now())) return err;
  const int64_t days = (keys->doc.expires - now()) / 86400;
  out.report += base::Format("  expires in %lld days\n", static_cast<long long>(days));

  const manifest::Signers signers{{}, keys->doc.online};
  if (client) {
    base::Result<manifest::Signed> got = manifest::Fetch(ctx, *client, manifest_url, signers);
    if (!got.ok()) return got.error();
    out.manifest = std::move(got->manifest);
  } else {
    base::Result<std::string> document = fs::ReadFile(manifest_url);
    if (!document.ok()) return document.error();
    base::Result<std::string> sigs = fs::ReadFile(manifest_url + ".sigs");
    if (!sigs.ok()) return sigs.error();
    base::Result<manifest::Manifest> m = manifest::Authenticate(signers, *document, *sigs);
    if (!m.ok()) return m.error();
    out.manifest = std::move(*m);
  }
  out.report += base::Format("manifest %s: online signature good, version %s\n",
                             manifest_url.c_str(), out.manifest.Version.c_str());
  if (!keys->doc.program) return out;

  // What a launcher of the platform would run must be approved, as it checks.
  const std::string approvals_url = manifest::ResolveURL(manifest_url, kApprovalsName);
  trust::Approvals approvals;
  if (client) {
    base::Result<trust::CurrentApprovals> got =
        trust::FetchApprovals(ctx, *client, approvals_url, *keys->doc.program, nullptr);
    if (!got.ok()) return got.error();
    if (got->unreachable) return got->unreachable;
    approvals = std::move(got->approvals);
  } else {
    base::Result<std::string> bytes = fs::ReadFile(approvals_url, trust::kApprovalsLimit);
    base::Result<std::string> sigs =
        bytes.ok() ? fs::ReadFile(approvals_url + ".sigs") : bytes.error();
    if (!sigs.ok()) return sigs.error().Wrap("program approvals");
    base::Result<trust::Approvals> a = trust::OpenApprovals(*keys->doc.program, *bytes, *sigs);
    if (!a.ok()) return a.error();
    approvals = std::move(*a);
  }
  int64_t programs = 0;
  for (const manifest::File* f : out.manifest.ForPlatform(o.platform)) {
    if (!f->Exec) continue;
    ++programs;
    if (!approvals.Approves(f->SHA256)) {
      return Error::New(base::Format("file %s (sha256 %s) is not approved by the program key",
                                     base::Quote(f->Path).c_str(), f->SHA256.c_str()));
    }
  }
  if (out.manifest.Launcher) {
    auto b = out.manifest.Launcher->Builds.find(o.platform);
    if (b != out.manifest.Launcher->Builds.end()) {
      ++programs;
      if (!approvals.Approves(b->second.SHA256)) {
        return Error::New(base::Format("launcher %s (sha256 %s) is not approved by the program key",
                                       out.manifest.Launcher->Version.c_str(),
                                       b->second.SHA256.c_str()));
      }
    }
  }
  out.report += base::Format(
      "programs: %lld for %s, each approved by the program key (approvals "
      "version %lld)\n",
      static_cast<long long>(programs), o.platform.c_str(),
      static_cast<long long>(approvals.version));
  return out;
}

}  // namespace publish
