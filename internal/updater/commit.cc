// The last stage of an update. Every staging file of the plan is complete and verified; they
// reach stable storage in one flush, then each is moved over its target, then the files the
// release no longer lists go (remove.cc), and the state records what is installed now. A failure
// before the first move changes no installed file; one during the moves leaves the files moved
// so far, and the state unsaved, so that the next run checks every file again.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

ApplyOutcome commit(const Updater& u, const plan& p, state& st) {
  const manifest::Manifest& m = *p.manifest;
  Result result;
  result.Manifest = &m;
  result.UpToDate = p.up_to_date;
  for (const pending& f : p.files) {
    result.Downloaded += f.file.Size;
    result.Reused += f.reused;
  }

  // Before the first staging file stands where an installed file was, all of them reach stable
  // storage, in one flush: the fill left that out, and files kept from an earlier run were never
  // flushed. A failed flush leaves the content of the staging files in doubt, so they go, and no
  // installed file has changed.
  std::vector<std::string> parts;
  parts.reserve(p.files.size());
  for (const pending& f : p.files) parts.push_back(f.part);
  if (base::Error err = fs::SyncFiles(parts)) {
    cleanup(p.files);
    return {std::nullopt, err};
  }

  for (const pending& f : p.files) {
    if (f.file.Exec) (void)fs::Chmod(f.part, 0755);
    if (auto err = replace(f.part, f.target)) {
      cleanup(p.files);
      return {std::move(result), err.Wrap(f.file.Path)};
    }
    auto info = fs::Stat(f.target);
    if (info.ok()) st.Files[f.file.Path] = cacheEntry{info->size, info->mtime_ns, f.file.SHA256};
    result.Updated.push_back(f.file.Path);
  }
  // Every new file is in place: files the release no longer lists go now, never before.
  result.Removed = removeUnlisted(u.Root, u.Executable, m, p.selected, p.fold, st);

  if (!p.files.empty() || st.Version != m.Version) st.Changed = true;
  st.Version = m.Version;
  recordSerial(u, st, m.Serial);
  // A run that found everything as the state file says has nothing to write.
  if (st.Changed) u.saveState(st);
  return {std::move(result), {}};
}

base::Error replace(const std::string& part, const std::string& target) {
  if (auto err = fs::MkdirAll(fs::Dir(target), 0755)) return err;
  return fs::Rename(part, target);
}

void cleanup(const std::vector<pending>& files) {
  for (const pending& f : files) (void)fs::Remove(f.part);
}

}  // namespace updater
