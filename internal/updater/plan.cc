// The first stage of an update: what each selected file needs, decided before anything is fetched
// and while nothing on the disk changes. A file the install holds already (by the state cache,
// else by its digest) needs nothing; for each of the others, in this order of preference: a
// staging file an earlier run left whole and verified needs nothing more; an installed file the
// state cache says holds the content (a file moved or duplicated between folders) is copied; a
// file whose entry names a chunk index and whose installed copy is there is built from that
// copy's chunks; any other is downloaded, continuing what an earlier run left. Planning also
// finds the staging files no longer of use and the bytes the fill will write.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/file.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

void addLeftover(plan& out, std::string path, int64_t size) {
  out.leftovers.push_back(std::move(path));
  out.leftover_bytes = saturatingAdd(out.leftover_bytes, size);
}

// What an earlier run left in p's staging file. The file is never taken on trust: one of the
// listed size is hashed, and is ready only with the listed digest; a shorter one is continued
// and verified whole at the end; anything else is a leftover. A folder there (left by a release
// that listed files inside it) would fail the download, and every later one: it is named instead.
base::Error judgeKept(pending& p, plan& out) {
  auto info = fs::Stat(p.part);
  if (info.ok() && info->IsDir()) return folderInTheWay(p.part);
  if (!info.ok() || !info->IsRegular()) return {};
  if (info->size < p.file.Size) {
    p.kept = info->size;
    return {};
  }
  if (info->size == p.file.Size) {
    base::Result<crypto::FileDigest> digest = crypto::HashFile(p.part);
    if (digest.ok() && digest->sha256 == p.file.SHA256) {
      p.ready = true;
      return {};
    }
  }
  addLeftover(out, p.part, info->size);
  return {};
}

// Local copies. For every file of the plan that is neither ready nor begun by an earlier run,
// the first installed file that can stand in for a download: a path of st.Files whose entry has
// the listed digest and size and whose file is, by found (a look-ahead's results) or else by a
// lookup now, a plain file with the entry's size and modification time still. Never a staging
// file of a listed path ("<listed>.part", which this run may write or remove) nor a path that
// could not be listed. Sets pending::from and from_mtime.
void findLocalCopies(const std::string& root, const state& st, const FoundFiles& found, plan& out) {
  // The digests wanted, so that one pass over the state finds every candidate.
  std::unordered_map<std::string_view, std::vector<const std::string*>> candidates;
  for (const pending& p : out.files) {
    if (!p.ready && p.kept == 0) candidates.try_emplace(p.file.SHA256);
  }
  if (candidates.empty()) return;
  for (const auto& [path, e] : st.Files) {
    if (auto it = candidates.find(e.SHA256); it != candidates.end()) it->second.push_back(&path);
  }
  // Staging files of listed paths are written, or removed as leftovers, by this run.
  std::unordered_set<std::string> staging;
  staging.reserve(out.selected.size());
  for (const manifest::File* f : out.selected) {
    staging.insert(manifest::NameKey(f->Path + ".part", out.fold));
  }

  for (pending& p : out.files) {
    if (p.ready || p.kept != 0) continue;
    for (const std::string* path : candidates[p.file.SHA256]) {
      const cacheEntry& e = st.Files.at(*path);
      if (e.Size != p.file.Size || manifest::SafePath(*path) ||
          staging.contains(manifest::NameKey(*path, out.fold))) {
        continue;
      }
      std::optional<fs::FileInfo> info;
      if (auto it = found.find(*path); it != found.end()) {
        info = it->second;
      } else if (auto looked = fs::StatIfExists(fs::Join(root, *path)); looked.ok()) {
        info = *looked;
      }
      if (!info || !info->IsRegular() || info->size != e.Size || info->mtime_ns != e.ModTime) {
        continue;
      }
      p.from = fs::Join(root, *path);
      p.from_mtime = e.ModTime;
      break;
    }
  }
}

}  // namespace

base::Result<plan> makePlan(const Updater& u, const manifest::Manifest& m, state& st,
                            FoundFiles found) {
  const std::string platform =
      u.Platform.empty() ? std::string(buildinfo::HostPlatform()) : u.Platform;
  plan out;
  out.manifest = &m;
  out.fold = manifest::FoldsCase(platform);
  out.selected = m.ForPlatform(platform, out.fold);
  // Entries that are one file, or a file where another needs a folder, can never both be
  // installed: refused before anything is looked up, so the fault is named and not a folder met
  // on the disk.
  if (auto err = manifest::CheckNames(out.selected, {}, out.fold)) return err;

  // What the state's look-ahead found stands; the other files are looked up now.
  std::vector<lookup> infos(out.selected.size(), std::optional<fs::FileInfo>());
  std::vector<const std::string*> unseen;
  std::vector<size_t> unseen_at;
  for (size_t i = 0; i < out.selected.size(); ++i) {
    if (auto it = found.find(out.selected[i]->Path); it != found.end()) {
      infos[i] = it->second;
    } else {
      unseen.push_back(&out.selected[i]->Path);
      unseen_at.push_back(i);
    }
  }
  std::vector<lookup> looked = lookUp(u.Root, std::move(unseen));
  for (size_t j = 0; j < looked.size(); ++j) infos[unseen_at[j]] = std::move(looked[j]);

  std::vector<const manifest::File*> current;
  for (size_t i = 0; i < out.selected.size(); ++i) {
    const manifest::File* f = out.selected[i];
    std::string target = fs::Join(u.Root, f->Path);
    auto up_to_date = matches(st, *f, target, infos[i]);
    if (!up_to_date.ok()) return up_to_date.error();
    if (*up_to_date) {
      ++out.up_to_date;
      current.push_back(f);
      continue;
    }
    std::string part = target + ".part";
    if (out.files.empty()) out.files.reserve(out.selected.size() - i);
    pending p{*f, std::move(target), std::move(part)};
    if (auto err = judgeKept(p, out)) return err;
    // The installed copy is other content (or the file would be up to date): its chunks may
    // build most of the new one, unless an earlier run's bytes are continued instead.
    const std::optional<fs::FileInfo>& there = *infos[i];
    p.chunks =
        f->Chunks && !p.ready && p.kept == 0 && there && there->IsRegular() && there->size > 0;
    out.files.push_back(std::move(p));
  }
  if (out.files.empty()) return out;

  // A staging file beside a file that is up to date is left from a failed run whose update has
  // since come about otherwise. Looking costs a file query per listed file, so a run with
  // nothing to fill does not look; the next run that fills removes them.
  // Such a name may also be a listed file of its own, which is never taken for a leftover.
  std::unordered_set<std::string> listed;
  listed.reserve(out.selected.size());
  for (const manifest::File* f : out.selected) listed.insert(manifest::NameKey(f->Path, out.fold));
  for (const manifest::File* f : current) {
    if (listed.contains(manifest::NameKey(f->Path, out.fold) + ".part")) continue;
    std::string part = fs::Join(u.Root, f->Path) + ".part";
    if (auto info = fs::Stat(part); info.ok() && info->IsRegular()) {
      addLeftover(out, std::move(part), info->size);
    }
  }

  // A staging file may not be another listed file, nor a folder of one: nothing has been
  // fetched yet.
  std::vector<const manifest::File*> staged;
  staged.reserve(out.files.size());
  for (const pending& p : out.files) staged.push_back(&p.file);
  if (auto err = manifest::CheckNames(out.selected, staged, out.fold)) return err;
  // Files that another installed file already holds are copied, not fetched.
  findLocalCopies(u.Root, st, found, out);

  for (const pending& p : out.files) {
    if (!p.ready) out.need = saturatingAdd(out.need, p.file.Size - p.kept);
  }
  return out;
}

}  // namespace updater
