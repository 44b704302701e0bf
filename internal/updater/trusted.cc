// Who signs the manifest of a run, and what a program must have besides: for a launcher with
// root keys, the key document (internal/trust) names the online keys that sign manifests and
// the program key that approves what runs.

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/fs.h"
#include "internal/trust/fetch.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// A refusal of trust reads as the manifest's own: the run changes nothing and stops.
base::Error untrusted(const std::string& text) {
  return base::Error::WrapText(text, ErrUntrustedManifest);
}

}  // namespace

base::Result<trusted> trustedSigners(const Updater& u, const base::Context& ctx) {
  trusted t;
  if (u.Roots.keys.empty()) {
    t.signers.key = u.PublicKey;
    return t;
  }
  const trust::KeptKeys kept{fs::Join(u.Root, kKeptKeys), fs::Join(u.Root, kKeptKeySignatures),
                             fs::Join(u.Root, kKeptKeyValidators)};
  base::Result<trust::Current> got =
      trust::Fetch(ctx, u.http(), manifest::ResolveURL(u.ManifestURL, kKeysName), u.Roots,
                   u.Root.empty() ? nullptr : &kept, u.RefetchPause);
  if (!got.ok()) {
    if (got.error().Is(trust::ErrUntrustedKeys)) return untrusted(got.error().message());
    return got.error();
  }
  // Kept as soon as it is accepted, whatever becomes of the manifest: a revocation takes effect
  // for good, and a key document that went back would be refused from now on.
  if (!u.Root.empty() && got->changed && !fs::MkdirAll(u.Root, 0755)) (void)trust::Keep(kept, *got);
  if (base::Error err = trust::Fresh(got->keys.doc, std::time(nullptr))) return err;
  t.signers.online = got->keys.doc.online;
  t.program = got->keys.doc.program;
  t.unreachable = std::move(got->unreachable);
  return t;
}

base::Error checkPrograms(const Updater& u, const base::Context& ctx, const trust::Key& program,
                          const manifest::Manifest& m) {
  const std::string platform =
      u.Platform.empty() ? std::string(buildinfo::HostPlatform()) : u.Platform;
  // What this launcher would run as a program: the files it installs marked exec, and the
  // launcher build offered for its platform.
  std::vector<std::pair<std::string, std::string>> programs;  // (what, digest)
  for (const manifest::File* f : m.ForPlatform(platform)) {
    if (f->Exec) programs.emplace_back("file " + base::Quote(f->Path), f->SHA256);
  }
  if (m.Launcher) {
    if (auto b = m.Launcher->Builds.find(platform); b != m.Launcher->Builds.end()) {
      programs.emplace_back("launcher " + m.Launcher->Version, b->second.SHA256);
    }
  }
  if (programs.empty()) return {};
  const trust::KeptApprovals kept{fs::Join(u.Root, kKeptApprovals),
                                  fs::Join(u.Root, kKeptApprovalSignatures)};
  base::Result<trust::CurrentApprovals> got =
      trust::FetchApprovals(ctx, u.http(), manifest::ResolveURL(u.ManifestURL, kApprovalsName),
                            program, u.Root.empty() ? nullptr : &kept);
  if (!got.ok()) return untrusted(ErrUntrustedManifest.message() + ": " + got.error().message());
  for (const auto& [what, digest] : programs) {
    if (got->approvals.Approves(digest)) continue;
    // Approvals that could not be had approve nothing, and refuse nothing either.
    if (got->unreachable) return got->unreachable;
    return untrusted(base::Format("%s: %s (sha256 %s) is not approved by the program key",
                                  ErrUntrustedManifest.message().c_str(), what.c_str(),
                                  digest.c_str()));
  }
  if (!u.Root.empty()) (void)trust::KeepApprovals(kept, *got);
  return {};
}

}  // namespace updater
