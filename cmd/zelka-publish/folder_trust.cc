// The keys that authenticate a publish folder's manifests and sign its publications, and verify's
// check of a folder as launchers with root keys see it.

#include <filesystem>
#include <utility>

#include "cmd/zelka-publish/publish.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/platform/fs.h"
#include "internal/trust/fetch.h"
#include "internal/trust/trust.h"

namespace publish {

namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;
using base::Error;

}  // namespace

// Gathers the keys that may authenticate this folder's manifests: the -pubkey key in legacy, and
// the online keys of the current key document together with those of its earlier versions. An
// empty pubkey is accepted only when the folder has a key document, so a successful result holds a
// legacy key, a key document or both.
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
    // Only an absent key document means a folder that works with one key. A document that exists
    // but can't be read stops the command, rather than dropping quietly to the legacy key.
    if (!current.error().Is(fs::ErrNotExist)) return current.error();
    if (t.legacy.empty()) return Error::New("-pubkey and -out are required");
    return t;
  }
  std::string ignored;
  if (Error err = ownThreshold(*current, &ignored)) return err.Wrap(keys_path);
  // The online keys are copied before current is moved from; swapping these two lines would read a
  // moved-from document.
  t.online = current->doc.online;
  t.keys = std::move(*current);
  // Every earlier version: the releases its online keys signed are still the folder's own.
  std::error_code ec;
  // A keys/ folder that is absent or can't be opened sets ec and the loop runs zero times, so
  // having no earlier versions is no error.
  for (stdfs::directory_iterator it(fs::Join(out, kKeysDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (!path.ends_with(".json")) continue;
    base::Result<trust::Signed> earlier = readSigned(path);
    // An earlier version that can't be read, or that fails its own threshold, adds no keys but
    // doesn't stop the command; the current document above is held to the stricter rule.
    if (!earlier.ok() || ownThreshold(*earlier, &ignored)) continue;
    for (const trust::Key& k : earlier->doc.online) {
      // Adds each key once: with A current and an earlier version listing A and B, online ends as
      // A, B.
      if (!contains(t.online, k)) t.online.push_back(k);
    }
  }
  return t;
}

// Checks one folder's manifest against the signature file its age calls for: .sig by the legacy
// key without a key document, otherwise .sigs by an online key, with .sig as the fallback for
// older releases. The caller passes the manifest's bytes; only signatures are read here.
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
  // The fallback is for an absent .sigs only. One that can't be read, or that failed to verify
  // above, is final, so an old .sig can't cover for a bad online signature.
  if (!sigs.error().Is(fs::ErrNotExist)) return sigs.error();
  // Published before the key document: the one signature, by the key launchers carried then.
  base::Result<std::string> sig = fs::ReadFile(manifest_path + ".sig");
  if (!sig.ok()) return sig.error();
  std::vector<std::vector<uint8_t>> candidates;
  if (!t.legacy.empty()) candidates.push_back(t.legacy);
  for (const trust::Key& k : t.online) candidates.emplace_back(k.begin(), k.end());
  // This error survives only when there are no candidates; otherwise each attempt overwrites it,
  // and the last key's failure is the one reported.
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

// Loads the private keys for a publication and refuses those whose signatures launchers would not
// accept, before anything is signed. The online flag set here later decides whether checkPublished
// reads back .sigs or .sig.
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
    // The four-iterator std::equal also compares lengths, so a legacy key of another size counts
    // as a mismatch instead of being read past its end.
    if (!t.legacy.empty() &&
        !std::equal(key.begin(), key.end(), t.legacy.begin(), t.legacy.end())) {
      return Error::New("private key file " + key_file +
                        " does not belong to the public key given");
    }
    return s;
  }
  s.online = true;
  // Looks in the current document and not in t.online, which also holds keys of earlier versions.
  // If A is current and B was listed earlier, B still authenticates old releases but can't sign a
  // new one.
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
    // The match is checked only when -pubkey was given; without it there is no public key to
    // compare with.
    if (!t.legacy.empty() &&
        !std::equal(legacy_key.begin(), legacy_key.end(), t.legacy.begin(), t.legacy.end())) {
      return Error::New("private key file " + legacy_file +
                        " does not belong to the public key given");
    }
    s.legacy = *legacy;
  }
  return s;
}

// Follows a launcher's chain in order: root keys to key document, its online keys to the manifest,
// its program key to the approvals. Each step uses keys proven by the one before, so the order
// matters. With a null client, manifest_url is read as a local path.
base::Result<RootedCheck> verifyRooted(const VerifyOptions& o, const std::string& manifest_url,
                                       const base::Context& ctx, http::Client* client) {
  base::Result<std::vector<trust::Key>> roots = keyArguments("-root", o.roots);
  if (!roots.ok()) return roots.error();
  const trust::Roots given{*roots, o.threshold};
  // With three root keys the threshold may be 1 to 3; with none, every threshold is refused.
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
    // The walk starts from the given roots at version 0 and gets intermediate versions through
    // history, so roots older than the current document can still reach it.
    if (Error err = trust::Resolve(trust::Anchor{given, 0, ""}, *s, history)) return err;
    keys = std::move(*s);
  }
  RootedCheck out;
  out.report = describe(keys->doc);
  (void)ownThreshold(*keys, &out.report);
  // This count is for the report only, as the document was already accepted above. One signature
  // from the given roots against a threshold of 2 prints "not met" and verification goes on.
  const int64_t by_given = trust::CountSigned(given.keys, keys->sigs, keys->bytes);
  out.report += base::Format(
      "  signed by %lld of the %zu root keys given: threshold %lld %s\n",
      static_cast<long long>(by_given), given.keys.size(), static_cast<long long>(given.threshold),
      by_given >= given.threshold ? "met" : "not met; reached through the versions in keys/");
  if (Error err = trust::Fresh(keys->doc, now())) return err;
  // Integer division drops the partial day: 90000 seconds left prints 1 day, 86399 prints 0.
  const int64_t days = (keys->doc.expires - now()) / 86400;
  out.report += base::Format("  expires in %lld days\n", static_cast<long long>(days));

  // The legacy slot stays empty and only the current online keys count, so a manifest signed by a
  // retired key fails here even though folderTrust would still accept that key.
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
  // Without a program key there are no approvals to check, and the report ends without a programs
  // line.
  if (!keys->doc.program) return out;

  // What a launcher of the platform would run must be approved, as it checks.
  const std::string approvals_url = manifest::ResolveURL(manifest_url, kApprovalsName);
  trust::Approvals approvals;
  if (client) {
    base::Result<trust::CurrentApprovals> got =
        trust::FetchApprovals(ctx, *client, approvals_url, *keys->doc.program, nullptr);
    if (!got.ok()) return got.error();
    // A fetch can succeed and still carry this error. No earlier approvals were passed in to fall
    // back on, so it fails the check.
    if (got->unreachable) return got->unreachable;
    approvals = std::move(got->approvals);
  } else {
    base::Result<std::string> bytes = fs::ReadFile(approvals_url, trust::kApprovalsLimit);
    // Carries a failed read of the approvals into sigs, so the one test below covers both files
    // and bytes is dereferenced only when it holds a value.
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
  // A manifest without a launcher, or without a build for this platform, is no error. Two
  // executable files plus one launcher build report 3 programs.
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
