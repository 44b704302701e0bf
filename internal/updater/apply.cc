// Application of an update in three phases: planning from the state cache, downloads into
// staging files, and the moves into place once every download has succeeded.

#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

ApplyOutcome Updater::Apply(const base::Context& ctx, const manifest::Manifest& m) const {
  const std::string platform =
      Platform.empty() ? std::string(buildinfo::HostPlatform()) : Platform;
  if (auto err = fs::MkdirAll(Root, 0755)) return {std::nullopt, err};
  state st = loadState();
  Result result;
  result.Manifest = &m;

  // Planning: nothing is downloaded and nothing changes until every entry has been judged.
  std::vector<pending> plan;
  for (const manifest::File* f : m.ForPlatform(platform)) {
    std::string target = fs::Join(Root, f->Path);
    auto up_to_date = matches(st, *f, target);
    if (!up_to_date.ok()) return {std::nullopt, up_to_date.error()};
    if (*up_to_date) {
      ++result.UpToDate;
      continue;
    }
    std::string part = target + ".part";
    plan.push_back(pending{*f, std::move(target), std::move(part)});
  }

  for (const pending& p : plan) {
    logf("indiriliyor: %s (%lld bayt)", p.file.Path,
         static_cast<long long>(p.file.Size));
    std::string url = manifest::ResolveURL(ManifestURL, p.file.URL);
    if (auto err = download(ctx, url, p.part, p.file.Size, p.file.SHA256)) {
      cleanup(plan);
      return {std::nullopt, err.Wrap(p.file.Path)};
    }
    result.Downloaded += p.file.Size;
  }

  // Commit: every staging file is complete and verified.
  for (const pending& p : plan) {
    if (p.file.Exec) (void)fs::Chmod(p.part, 0755);
    if (auto err = replace(p.part, p.target)) {
      cleanup(plan);
      return {std::move(result), err.Wrap(p.file.Path)};
    }
    auto info = fs::Stat(p.target);
    if (info.ok()) st.Files[p.file.Path] = cacheEntry{info->size, info->mtime_ns, p.file.SHA256};
    result.Updated.push_back(p.file.Path);
  }

  st.Version = m.Version;
  saveState(st);
  return {std::move(result), {}};
}

base::Error replace(const std::string& part, const std::string& target) {
  if (auto err = fs::MkdirAll(fs::Dir(target), 0755)) return err;
  return fs::Rename(part, target);
}

void cleanup(const std::vector<pending>& plan) {
  for (const pending& p : plan) (void)fs::Remove(p.part);
}

}  // namespace updater
