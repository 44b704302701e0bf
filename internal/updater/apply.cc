// Application of an update in three phases: planning from the state cache (and from the
// staging files an earlier, failed run left), downloads into staging files once the free space
// has been checked, and the moves into place once every download has succeeded.

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/download/download.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// Staging files that this run neither reuses nor continues, and the bytes they take.
struct Leftovers {
  std::vector<std::string> paths;
  int64_t bytes = 0;
  void add(std::string path, int64_t size) {
    paths.push_back(std::move(path));
    bytes += size;
  }
};

// What an earlier run left in p's staging file. The file is never taken on trust: one of the
// listed size is hashed, and is ready only with the listed digest; a shorter one is continued
// and verified whole at the end; anything else is stale.
void judgeKept(pending& p, Leftovers& stale) {
  auto info = fs::Stat(p.part);
  if (!info.ok() || !info->IsRegular()) return;
  if (info->size < p.file.Size) {
    p.kept = info->size;
    return;
  }
  if (info->size == p.file.Size) {
    auto digest = hashFile(p.part);
    if (digest.ok() && *digest == p.file.SHA256) {
      p.ready = true;
      return;
    }
  }
  stale.add(p.part, info->size);
}

// a + b for sizes: negative ones count as nothing, and the sum stops at the largest size.
int64_t saturatingAdd(int64_t a, int64_t b) {
  b = std::max<int64_t>(b, 0);
  return b > std::numeric_limits<int64_t>::max() - a ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

ApplyOutcome Updater::Apply(const base::Context& ctx, const manifest::Manifest& m) const {
  return Apply(ctx, m, loadState());
}

ApplyOutcome Updater::Apply(const base::Context& ctx, const manifest::Manifest& m, state st) const {
  const std::string platform = Platform.empty() ? std::string(buildinfo::HostPlatform()) : Platform;
  if (auto err = fs::MkdirAll(Root, 0755)) return {std::nullopt, err};
  Result result;
  result.Manifest = &m;

  // Planning: nothing is downloaded and nothing changes until every entry has been judged.
  std::vector<pending> plan;
  Leftovers stale;
  std::vector<const manifest::File*> current;
  const std::vector<const manifest::File*> selected = m.ForPlatform(platform);
  for (const manifest::File* f : selected) {
    std::string target = fs::Join(Root, f->Path);
    auto up_to_date = matches(st, *f, target);
    if (!up_to_date.ok()) return {std::nullopt, up_to_date.error()};
    if (*up_to_date) {
      ++result.UpToDate;
      current.push_back(f);
      continue;
    }
    std::string part = target + ".part";
    pending p{*f, std::move(target), std::move(part)};
    judgeKept(p, stale);
    plan.push_back(std::move(p));
  }
  // A staging file beside a file that is up to date is left from a failed run whose update has
  // since come about otherwise. Looking costs a file query per listed file, so a run with
  // nothing to download does not look; the next run that downloads removes them.
  // Such a name may also be a listed file of its own, which is never taken for a leftover.
  const bool fold = manifest::FoldsCase(platform);
  if (!plan.empty()) {
    std::unordered_set<std::string> listed;
    listed.reserve(selected.size());
    for (const manifest::File* f : selected) listed.insert(manifest::NameKey(f->Path, fold));
    for (const manifest::File* f : current) {
      if (listed.contains(manifest::NameKey(f->Path, fold) + ".part")) continue;
      std::string part = fs::Join(Root, f->Path) + ".part";
      if (auto info = fs::Stat(part); info.ok() && info->IsRegular()) stale.add(part, info->size);
    }
  }

  // A staging file may not be another listed file: nothing has been downloaded yet.
  std::vector<const manifest::File*> staged;
  staged.reserve(plan.size());
  for (const pending& p : plan) staged.push_back(&p.file);
  if (auto err = manifest::CheckStaging(staged, selected, fold)) {
    return {std::nullopt, err};
  }

  // The downloads must fit beside what is there, before any request: a full disk found while
  // writing would leave the player with half an update and a system error.
  int64_t need = 0;
  for (const pending& p : plan) {
    if (!p.ready) need = saturatingAdd(need, p.file.Size - p.kept);
  }
  if (auto err = download::CheckFreeSpace(Root, need, stale.bytes)) return {std::nullopt, err};
  for (const std::string& part : stale.paths) (void)fs::Remove(part);

  // Download phase. When it fails, the staging files stay, finished and partial alike: the
  // next run checks them against its own manifest and keeps what still fits.
  if (base::Error err = downloadAll(ctx, plan)) return {std::nullopt, err};
  for (const pending& p : plan) result.Downloaded += p.file.Size;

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

  const int64_t serial = std::max(st.Serial, m.Serial);
  if (!plan.empty() || st.Version != m.Version || st.Serial != serial) st.Changed = true;
  st.Version = m.Version;
  st.Serial = serial;
  // A run that found everything as the state file says has nothing to write.
  if (st.Changed) saveState(st);
  return {std::move(result), {}};
}

base::Error Updater::downloadAll(const base::Context& ctx, const std::vector<pending>& plan) const {
  int64_t files = 0;
  int64_t total = 0;
  int64_t done = 0;
  for (const pending& p : plan) {
    if (p.ready) continue;
    ++files;
    total = saturatingAdd(total, p.file.Size);
    done = saturatingAdd(done, p.kept);
  }
  if (Progress && files > 0) Progress->Start(files, total, done);
  base::Error failed;
  int64_t k = 0;
  for (const pending& p : plan) {
    if (p.ready) continue;
    logf("indiriliyor: %s (%lld bayt)", p.file.Path, static_cast<long long>(p.file.Size));
    if (Progress) Progress->File(++k, p.file.Path, p.file.Size);
    std::string url = manifest::ResolveURL(ManifestURL, p.file.URL);
    if (auto err = download(ctx, url, p.part, p.file.Size, p.file.SHA256, p.kept)) {
      failed = err.Wrap(p.file.Path);
      break;
    }
  }
  if (Progress && files > 0) Progress->Finish();
  return failed;
}

base::Error replace(const std::string& part, const std::string& target) {
  if (auto err = fs::MkdirAll(fs::Dir(target), 0755)) return err;
  return fs::Rename(part, target);
}

void cleanup(const std::vector<pending>& plan) {
  for (const pending& p : plan) (void)fs::Remove(p.part);
}

}  // namespace updater
