// The key document's ceremony: write, sign, gather, check, publish.

#include <utility>

#include "cmd/zelka-publish/publish.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/platform/fs.h"
#include "internal/platform/lock.h"
#include "internal/trust/trust.h"

namespace publish {

namespace {

namespace fs = platform::fs;
using base::Error;

}  // namespace

// Starts from an empty document or an earlier one, lays the options over it, and checks the result
// before writing. The file it writes carries no signatures; KeysSign and KeysGather add them
// beside it.
base::Result<std::string> KeysWrite(const KeysWriteOptions& o) {
  if (o.out.empty()) return Error::New("-out is required");
  trust::KeyDocument d;
  if (!o.from.empty()) {
    const std::string from = documentIn(o.from);
    base::Result<std::string> bytes = fs::ReadFile(from, trust::kKeysLimit);
    if (!bytes.ok()) return bytes.error();
    base::Result<trust::KeyDocument> earlier = trust::DecodeKeys(*bytes);
    if (!earlier.ok()) return earlier.error().Wrap(from);
    // Root keys, threshold, online keys and program key all carry over unless an option replaces
    // them. Only the version and the expiry are always set anew.
    d = *earlier;
    d.version = earlier->version + 1;
  } else {
    d.version = 1;
  }
  // Zero means not given. After version 3 the least is 4: a named 3 is refused, while 9 is taken
  // and leaves a gap.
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
    // The keys given replace the whole list and are not added to it, so a rotation must name the
    // roots that stay as well.
    d.root.keys = *roots;
    // Going from three roots with threshold 2 to a single root would otherwise keep a threshold of
    // 2 that one key can never meet. With several roots the earlier threshold stays, and a new
    // document without one is refused below.
    if (o.threshold == 0 && d.root.keys.size() == 1) d.root.threshold = 1;
  }
  if (o.threshold != 0) d.root.threshold = o.threshold;
  if (!o.online.empty()) {
    base::Result<std::vector<trust::Key>> online = keyArguments("-online", o.online);
    if (!online.ok()) return online.error();
    d.online = *online;
  }
  // Cleared before -program is looked at, so a key given together with no_program still ends up in
  // the document.
  if (o.no_program) d.program.reset();
  if (!o.program.empty()) {
    base::Result<trust::Key> program = keyArgument("-program", o.program);
    if (!program.ok()) return program.error();
    d.program = *program;
  }
  base::Result<int64_t> validity = parseValidity(o.valid_for.empty() ? "365d" : o.valid_for);
  if (!validity.ok()) return validity.error();
  // Counted from now and not from the earlier document's expiry, so early renewal does not add up
  // the two periods.
  d.expires = now() + *validity;
  if (d.root.keys.empty()) return Error::New("a key document needs root keys (-root)");
  if (d.root.threshold == 0) {
    return Error::New("-threshold is needed: how many of the root keys must sign");
  }
  if (d.online.empty()) return Error::New("a key document needs online keys (-online)");
  if (Error err = trust::Check(d)) return err;
  // An existing file is refused and not replaced: signatures may already lie beside it, and they
  // hold only for its exact bytes.
  if (Error err = fs::WriteNewFile(o.out, trust::EncodeKeys(d), 0644)) return err;
  return "wrote " + o.out + ": " + describe(d) +
         "next: each root key holder signs it (zelka-publish keys sign -key ROOT_KEY " + o.out +
         ")\n";
}

// Reads the signatures already there, adds this key's, and writes the list back. With sigs_file a
// holder can keep the signature apart, for KeysGather to bring in later.
base::Result<std::string> KeysSign(const std::string& document, const std::string& key_file,
                                   const std::string& sigs_file) {
  const std::string sigs_path = sigs_file.empty() ? document + ".sigs" : sigs_file;
  base::Result<trust::Signed> s = readSigned(document, sigs_path);
  if (!s.ok()) return s.error();
  base::Result<Seed> seed = readPrivateKey(key_file);
  if (!seed.ok()) return seed.error();
  // Signs the bytes as they were read and not a new encoding of the document, since the others
  // check their signatures against those same bytes.
  base::Result<trust::Signature> sig = trust::Sign(*seed, s->bytes);
  if (!sig.ok()) return sig.error();
  const std::vector<trust::Signature> sigs = withSignature(s->sigs, *sig);
  if (Error err = writeTogether({{sigs_path, trust::EncodeSignatures(sigs)}})) return err;
  // A key outside the document's own roots is accepted and only remarked on. When the roots
  // change, holders of the earlier ones must sign as well, or KeysPublish refuses the new
  // document.
  const bool root = contains(s->doc.root.keys, sig->key);
  return base::Format("signed key document version %lld with key %s%s; %s holds %zu signatures\n",
                      static_cast<long long>(s->doc.version), trust::KeyHex(sig->key).c_str(),
                      root ? "" : " (not one of its root keys: an earlier root key, handing over)",
                      sigs_path.c_str(), sigs.size());
}

// Merges in memory and writes once at the end, so a bad file among several leaves the signature
// list as it was.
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
      // One signature that does not fit these bytes stops the whole gathering. It usually means
      // that a holder signed another document, and the message names the file and the key.
      if (!trust::Verifies(sig, s->bytes)) {
        return Error::New(base::Format("%s: the signature of key %s is not one of %s", file.c_str(),
                                       trust::KeyHex(sig.key).c_str(), document.c_str()));
      }
      sigs = withSignature(std::move(sigs), sig);
    }
  }
  // Counted after merging, so several signatures by the same key take one place.
  if (sigs.size() > trust::kMaxSignatures) {
    return Error::New(base::Format("more than %zu signatures", trust::kMaxSignatures));
  }
  if (Error err = writeTogether({{sigs_path, trust::EncodeSignatures(sigs)}})) return err;
  return base::Format("%s holds %zu signatures of key document version %lld\n", sigs_path.c_str(),
                      sigs.size(), static_cast<long long>(s->doc.version));
}

// Changes nothing on disk. The first failure becomes the verdict, in this order: the document's
// own threshold, its version against the trusted one, the judgement by the trusted roots, and its
// expiry.
base::Result<std::string> KeysCheck(const KeysCheckOptions& o) {
  base::Result<trust::Signed> s = readSigned(o.document);
  if (!s.ok()) return s.error();
  std::string report = describe(s->doc);
  // Kept and not returned at once, so that the report can still show how many trusted root keys
  // have signed.
  Error verdict = ownThreshold(*s, &report);
  // What launchers trust now: the document they hold, or the root keys they were built with.
  std::optional<trust::Anchor> trusted;
  std::string trusted_name;
  // A held document takes precedence over root keys given with -root, which are then not read at
  // all.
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
    // Version 0 is below the first document, which KeysWrite numbers 1, so bare root keys do not
    // hold back any real version.
    trusted = trust::Anchor{{*roots, o.threshold}, 0, ""};
    trusted_name = "given";
  }
  if (trusted) {
    // The new document's signatures are counted against the trusted roots here, not its own. In a
    // rotation the two counts differ: two new holders may meet the new threshold while no old one
    // has signed.
    const int64_t n = trust::CountSigned(trusted->roots.keys, s->sigs, s->bytes);
    const bool met = n >= trusted->roots.threshold;
    report +=
        base::Format("  signed by %lld of the %zu root keys %s: threshold %lld %s\n",
                     static_cast<long long>(n), trusted->roots.keys.size(), trusted_name.c_str(),
                     static_cast<long long>(trusted->roots.threshold), met ? "met" : "not met");
    // The same version is refused too: if launchers hold version 3, the document must be 4 or
    // more.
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
  // A failure still carries the whole report, with the reason as its last line, so the operator
  // sees the counts behind it.
  if (verdict) return Error::New(report + verdict.message());
  return report;
}

// Works in stages under the folder's lock: judges the new document, authenticates what is already
// published, has an online key sign what needs it, and only then makes the document current.
// Refusals on the document itself or on the releases found come before anything is signed or
// replaced.
base::Result<std::string> KeysPublish(const KeysPublishOptions& o) {
  if (o.out.empty()) return Error::New("-out is required");
  if (Error err = fs::MkdirAll(o.out, 0755)) return err;
  // Taken before the folder is read and held until return, so no other command can change the
  // current document or manifest between the checks and the writes. The folder has to exist first,
  // as the lock file lies inside it.
  base::Result<fs::FileLock> lock = lockFolder(o.out);
  if (!lock.ok()) return lock.error();
  base::Result<trust::Signed> next = readSigned(o.document);
  if (!next.ok()) return next.error();
  std::string report = describe(next->doc);
  // Returns at once, unlike KeysCheck: here the report is only for a document that gets published.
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
    // Judged by the roots of the document in the folder. Meeting its own threshold does not help a
    // new document that the earlier roots have not signed.
    const trust::Judgement j = trust::Judge(trust::AnchorOf(*current), *next);
    if (j.verdict != trust::Verdict::kAccepted) {
      return Error::New(
          base::Format("launchers that hold version %lld would not take it: %s; "
                       "gather the signatures of the root keys of version %lld",
                       static_cast<long long>(current->doc.version), j.why.c_str(),
                       static_cast<long long>(current->doc.version)));
    }
  } else if (!current.error().Is(fs::ErrNotExist)) {
    // Only a missing document means that this is the first. One that cannot be read or opened
    // stops here, or it would be replaced without having been judged.
    return current.error();
  }

  // What is published already must be the shard's own before an online key vouches for it:
  // checked as launchers check it now, by the current key document's online keys or, before the
  // first, by the one key of launchers without root keys (-pubkey).
  const std::string manifest_path = fs::Join(o.out, kManifestName);
  // Either one is enough: archived releases need checking even when no manifest is current.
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
    // before is what the folder is checked against as it stands, and after is what will hold once
    // the new document is in. Mixing them up would refuse old releases or let the wrong key sign.
    before = std::move(*t);
    base::Result<std::vector<Release>> r = readReleases(o.out, before);
    if (!r.ok()) return r.error();
    releases = std::move(*r);
  }
  Trusted after;
  after.keys = *next;
  after.online = next->doc.online;
  std::optional<Signing> signing;
  // Reads the key on first use and keeps it for later calls. A folder with nothing to sign can
  // thus be published without -key, as when the document comes before the first release.
  auto sign = [&](const std::string& document,
                  base::Result<std::string> sigs) -> base::Result<std::string> {
    if (!signing) {
      if (o.key_file.empty()) {
        return Error::New(base::Format(
            "give -key with one of the online keys of key document version %lld: it signs what "
            "launchers that take it will check",
            static_cast<long long>(next->doc.version)));
      }
      // Looked up in the new document, so an online key that is listed only in the current one is
      // refused.
      base::Result<Signing> s = signingKeys(after, o.key_file, "");
      if (!s.ok()) return s.error();
      signing = *s;
    }
    base::Result<trust::Signature> sig = trust::Sign(signing->key, document);
    if (!sig.ok()) return sig.error();
    std::vector<trust::Signature> kept;
    // Signatures that can be read are kept beside the new one. Launchers still on version 1 then
    // go on accepting the manifest by the old online key while those on version 2 use the new one.
    // A missing or unreadable list starts empty.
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
    // A release that has a list already is left alone, which also lets a second run pass over the
    // ones an earlier run finished.
    if (fs::Stat(sigs_path).ok()) continue;
    // The error only tells sign() that there are no earlier signatures to keep.
    base::Result<std::string> text = sign(r.document, Error::New("none"));
    if (!text.ok()) return text.error();
    // Written at once and not held back with the others. If a later step fails these stay, as
    // additions beside manifests that have not changed.
    if (Error err = writeTogether({{sigs_path, *text}})) return err;
  }
  // The current manifest must be one the new document's online keys vouch for before launchers
  // take it, or they refuse the release they have: the signature of -key is added.
  if (base::Result<std::string> doc = fs::ReadFile(manifest_path); doc.ok()) {
    // Checked against the old trust first, so the online key adds its signature only to a manifest
    // that was already valid here.
    base::Result<manifest::Manifest> m = authenticatePair(before, o.out, *doc);
    if (!m.ok()) return m.error();
    base::Result<std::string> sigs = fs::ReadFile(manifest_path + ".sigs");
    // SignedByOneOf returns an error when none of the new online keys has signed. If one has,
    // because it is listed in both documents, nothing is added and -key is not needed.
    if (!sigs.ok() || trust::SignedByOneOf(next->doc.online, *doc, *sigs, "")) {
      base::Result<std::string> text = sign(*doc, sigs);
      if (!text.ok()) {
        return text.error().Wrap(base::Format(
            "the current manifest in %s is signed by no online key of key document version %lld",
            o.out.c_str(), static_cast<long long>(next->doc.version)));
      }
      // Queued ahead of the key document, so it is in place before launchers can meet the document
      // that calls for it.
      writes.emplace_back(manifest_path + ".sigs", *text);
      report += "  the current manifest is now signed by online key " +
                trust::KeyHex(publicOf(signing->key)) + " as well\n";
    }
    // Runs even when no signature was added: the new document may name another program key, and
    // the programs in the current manifest must be approved under that one.
    if (Error err = checkApproved(o.out, after, *m)) return err;
  }

  // The history first, for launchers that walk; then the current pair, back to back.
  const std::string history =
      fs::Join(fs::Join(o.out, kKeysDir), std::to_string(next->doc.version) + ".json");
  // Version 2 goes to 2.json in the keys folder, with its signatures beside it. Should the last
  // write fail, the history has an extra entry but the current document has not moved on.
  if (Error err = writeTogether({{history, next->bytes}, {history + ".sigs", next->signatures}})) {
    return err;
  }
  const std::string keys_path = fs::Join(o.out, kKeysName);
  writes.emplace_back(keys_path, next->bytes);
  writes.emplace_back(keys_path + ".sigs", next->signatures);
  // Commits in the order queued: the manifest's signatures if there are any, the key document,
  // then the document's own signatures.
  if (Error err = writeTogether(writes)) return err;
  return report + base::Format("key document version %lld is current in %s\n",
                               static_cast<long long>(next->doc.version), o.out.c_str());
}

}  // namespace publish
