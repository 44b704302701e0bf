// The program approvals: approve signs them with the program key, and publications check that
// every program they offer is approved.

#include <algorithm>
#include <set>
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

// Gathers the digest of each executable file and launcher build in m, then looks each one up in
// the approvals list in out, which must open under the program key of the key document. An empty
// error means the release may go on; the first program that is not in the list ends the check.
base::Error checkApproved(const std::string& out, const Trusted& t, const manifest::Manifest& m) {
  // A key document without a program key asks for no approvals. The order of the tests matters,
  // since t.keys is read only once rooted() holds.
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
  // A release of data files alone needs no approvals list, so a folder without one still passes.
  if (programs.empty()) return {};
  const std::string path = fs::Join(out, kApprovalsName);
  const long long version = static_cast<long long>(t.keys->doc.version);
  base::Result<std::string> bytes = fs::ReadFile(path, trust::kApprovalsLimit);
  // A failed read is handed on from bytes to sigs to a, so the single test below reports the first
  // of the three steps that failed.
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

// Works in one of two ways under the folder's lock: with programs to add or drop it writes a new
// list version signed by this key alone, and with neither it adds this key's signature to the list
// as it stands.
base::Result<std::string> Approve(const ApproveOptions& o) {
  if (o.out.empty()) return Error::New("-out is required");
  if (Error err = fs::MkdirAll(o.out, 0755)) return err;
  // Held until the return, so that reading the list, raising its version and writing it back are
  // one step. Without it, two runs could both read version 4 and both write a version 5, one
  // losing the other's entries.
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
  // checkApproved opens the list with the key named in the document, so a signature by another key
  // would be of no use to it; the run stops before the list is touched.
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
    // Only a missing file counts as an empty list. Going on after another read error would replace
    // the existing entries with just the new ones.
    return listed.error();
  }
  if (o.programs.empty() && o.drop.empty()) {
    // Nothing to change: the list as it is gets this key's signature beside the others, so a
    // new program key takes over with nothing for launchers to miss in between.
    if (!listed.ok()) return Error::New("no programs to approve, and no " + path + " to sign");
    // The bytes are signed as read, not encoded anew, and the version stays, so signatures already
    // made over them still match.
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
  // One step for each call, however many programs change: version 4 becomes 5 even when every
  // program given was approved already.
  ++a.version;
  std::set<std::string> dropped;
  for (const std::string& d : o.drop) {
    std::string lower(base::TrimSpace(d));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The list is not changed until this loop ends, so a digest given twice passes both times and
    // counts once in the set.
    if (!a.Approves(lower)) return Error::New("-drop " + d + ": not an approved program");
    dropped.insert(lower);
  }
  // Withdrawals come before additions, so a digest given to both is taken out and then added
  // again, and counts in both totals.
  a.programs.erase(std::remove_if(a.programs.begin(), a.programs.end(),
                                  [&](const trust::Program& p) { return dropped.count(p.sha256); }),
                   a.programs.end());
  int64_t added = 0;
  for (const std::string& program : o.programs) {
    // A digest as it is, else a file whose digest is taken.
    std::string digest(base::TrimSpace(program));
    std::string name;
    // Exactly 64 hex digits in either case are a digest, even if a file has that name; 63 digits
    // are taken as a path. A bare digest gets an entry with an empty name.
    if (digest.size() != 64 ||
        digest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      base::Result<Content> c = hashFile(program);
      if (!c.ok()) return c.error();
      digest = c->sha256;
      name = fs::Base(program);
    }
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Each addition is seen by the next lookup, so two files with the same content make one entry,
    // under the first one's name.
    if (a.Approves(digest)) continue;
    a.programs.push_back({digest, name});
    ++added;
  }
  const std::string text = trust::EncodeApprovals(a);
  base::Result<trust::Signature> sig = trust::Sign(*seed, text);
  if (!sig.ok()) return sig.error();
  // The signature covers exactly the text written here, and earlier signatures were made over the
  // old bytes, so the new file holds this one alone. Any failure above leaves both files as they
  // were.
  if (Error err =
          writeTogether({{path, text}, {path + ".sigs", trust::EncodeSignatures({*sig})}})) {
    return err;
  }
  // The total is taken after the changes: 5 programs with 2 added and 1 withdrawn are reported as
  // 6.
  return base::Format(
      "program approvals version %lld in %s: %zu programs (%lld added, %zu "
      "withdrawn)\n",
      static_cast<long long>(a.version), path.c_str(), a.programs.size(),
      static_cast<long long>(added), dropped.size());
}

}  // namespace publish
