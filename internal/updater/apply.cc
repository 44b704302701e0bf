// Application of an update: planning from the state cache (and from the staging files an
// earlier, failed run left), the free-space check, then, once the download phase (download.cc)
// has filled every staging file, the moves into place and the removals of the files a release
// no longer lists.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/file.h"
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
// and verified whole at the end; anything else is stale. A folder there (left by a release that
// listed files inside it) would fail the download, and every later one: it is named instead.
base::Error judgeKept(pending& p, Leftovers& stale) {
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
  stale.add(p.part, info->size);
  return {};
}

// The error of a download phase that met a full disk, after the staging files have been dealt
// with. The check before the downloads passed, so something else took the space meanwhile (or
// a quota ran out), or the disk ran out of file entries (inodes), which a disk of many small
// files does with bytes to spare: the staging files stay for the next run only while they leave
// the margin of that check free; from the last in plan order back, they are removed until it is
// free again. The error says what the rest of the update is short of: bytes, as the next run's
// check will count them, or file entries, one for each staging file and folder still to make.
base::Error diskFull(const std::string& root, const std::vector<pending>& plan,
                     const base::Error& cause) {
  auto freeSpace = [&root](int64_t otherwise) {
    base::Result<int64_t> free = fs::FreeSpace(root);
    return free.ok() ? *free : otherwise;
  };
  int64_t free = freeSpace(0);
  std::vector<int64_t> kept(plan.size(), 0);
  for (size_t i = 0; i < plan.size(); ++i) {
    auto info = fs::Stat(plan[i].part);
    if (info.ok() && info->IsRegular())
      kept[i] = std::clamp<int64_t>(info->size, 0, plan[i].file.Size);
  }
  for (size_t i = plan.size(); i-- > 0 && free < download::kSpaceMargin;) {
    base::Error err = fs::Remove(plan[i].part);
    if (err && !err.Is(fs::ErrNotExist)) continue;
    free = freeSpace(saturatingAdd(free, kept[i]));
    kept[i] = 0;
  }
  diskRoom room;
  room.free_bytes = free;
  room.need_bytes = download::kSpaceMargin;
  for (size_t i = 0; i < plan.size(); ++i) {
    room.need_bytes = saturatingAdd(room.need_bytes, plan[i].file.Size - kept[i]);
  }
  base::Result<int64_t> free_files = fs::FreeFiles(root);
  room.free_files = free_files.ok() ? *free_files : -1;
  room.need_files = kFilesMargin;
  std::unordered_set<std::string> folders;
  for (const pending& p : plan) {
    auto there = fs::StatIfExists(p.part);
    if (!there.ok() || *there) continue;
    ++room.need_files;
    // Up to the first folder that is there (the install folder is), each seen once.
    for (std::string dir = fs::Dir(p.part); folders.insert(dir).second; dir = fs::Dir(dir)) {
      auto folder = fs::StatIfExists(dir);
      if (!folder.ok() || *folder) break;
      ++room.need_files;
    }
  }
  return base::Error::WrapText(
      base::Format("disk doldu: %s (%s)", fullDiskText(room).c_str(), cause.message().c_str()),
      cause);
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
  const bool fold = manifest::FoldsCase(platform);
  const std::vector<const manifest::File*> selected = m.ForPlatform(platform, fold);
  // Entries that are one file, or a file where another needs a folder, can never both be
  // installed: refused before anything is looked up, so the fault is named and not a folder met
  // on the disk.
  if (auto err = manifest::CheckNames(selected, {}, fold)) return {std::nullopt, err};
  // What the state's look-ahead found stands; the other files are looked up now.
  std::vector<lookup> infos(selected.size(), std::optional<fs::FileInfo>());
  std::vector<const std::string*> unseen;
  std::vector<size_t> unseen_at;
  for (size_t i = 0; i < selected.size(); ++i) {
    if (auto it = st.Found.find(selected[i]->Path); it != st.Found.end()) {
      infos[i] = it->second;
    } else {
      unseen.push_back(&selected[i]->Path);
      unseen_at.push_back(i);
    }
  }
  std::vector<lookup> looked = lookUp(Root, std::move(unseen));
  for (size_t j = 0; j < looked.size(); ++j) infos[unseen_at[j]] = std::move(looked[j]);
  for (size_t i = 0; i < selected.size(); ++i) {
    const manifest::File* f = selected[i];
    std::string target = fs::Join(Root, f->Path);
    auto up_to_date = matches(st, *f, target, infos[i]);
    if (!up_to_date.ok()) return {std::nullopt, up_to_date.error()};
    if (*up_to_date) {
      ++result.UpToDate;
      current.push_back(f);
      continue;
    }
    std::string part = target + ".part";
    if (plan.empty()) plan.reserve(selected.size() - i);
    pending p{*f, std::move(target), std::move(part)};
    if (auto err = judgeKept(p, stale)) return {std::nullopt, err};
    plan.push_back(std::move(p));
  }
  // A staging file beside a file that is up to date is left from a failed run whose update has
  // since come about otherwise. Looking costs a file query per listed file, so a run with
  // nothing to download does not look; the next run that downloads removes them.
  // Such a name may also be a listed file of its own, which is never taken for a leftover.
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

  // A staging file may not be another listed file, nor a folder of one: nothing has been
  // downloaded yet.
  if (!plan.empty()) {
    std::vector<const manifest::File*> staged;
    staged.reserve(plan.size());
    for (const pending& p : plan) staged.push_back(&p.file);
    if (auto err = manifest::CheckNames(selected, staged, fold)) return {std::nullopt, err};
    // Files that another installed file already holds are copied, not fetched.
    findLocalCopies(Root, st, st.Found, selected, fold, plan);
  }
  st.Found = {};

  // The downloads must fit beside what is there, before any request: a full disk found while
  // writing would leave the player with half an update and a system error. A file copied from an
  // installed one fetches nothing but needs its staging file all the same, so it counts whole;
  // so does one built from chunks, whose staging file is a whole copy too, however little of it
  // is fetched (the index is held in memory, not on the disk).
  int64_t need = 0;
  for (const pending& p : plan) {
    if (!p.ready) need = saturatingAdd(need, p.file.Size - p.kept);
  }
  if (auto err = download::CheckFreeSpace(Root, need, stale.bytes)) return {std::nullopt, err};
  for (const std::string& part : stale.paths) (void)fs::Remove(part);

  // Download phase. When it fails, the staging files stay, finished and partial alike: the
  // next run checks them against its own manifest and keeps what still fits; after a full disk,
  // only as many as leave the player's disk its margin.
  if (base::Error err = downloadAll(*this, ctx, plan)) {
    if (err.Is(fs::ErrNoSpace)) return {std::nullopt, diskFull(Root, plan, err)};
    return {std::nullopt, err};
  }
  for (const pending& p : plan) {
    result.Downloaded += p.file.Size;
    result.Reused += p.reused;
  }

  // Every staging file is complete and verified. Before the first of them stands where an
  // installed file was, all of them reach stable storage, in one flush: the downloads left that
  // out, and files kept from an earlier run were never flushed. A failed flush leaves the
  // content of the staging files in doubt, so they go, and no installed file has changed.
  std::vector<std::string> parts;
  parts.reserve(plan.size());
  for (const pending& p : plan) parts.push_back(p.part);
  if (base::Error err = fs::SyncFiles(parts)) {
    cleanup(plan);
    return {std::nullopt, err};
  }

  // Commit.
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
  // Every new file is in place: files the release no longer lists go now, never before.
  result.Removed = removeUnlisted(Root, Executable, m, selected, fold, st);

  auto recorded = st.Serials.find(serialKey(*this));
  const int64_t serial =
      std::max(recorded == st.Serials.end() ? int64_t{0} : recorded->second, m.Serial);
  const bool serial_changed =
      serial != 0 && (recorded == st.Serials.end() || recorded->second != serial);
  if (!plan.empty() || st.Version != m.Version || serial_changed || st.Serial != serial) {
    st.Changed = true;
  }
  st.Version = m.Version;
  if (serial != 0) st.Serials[serialKey(*this)] = serial;
  st.Serial = serial;
  // A run that found everything as the state file says has nothing to write.
  if (st.Changed) saveState(st);
  return {std::move(result), {}};
}

std::string fullDiskText(const diskRoom& room) {
  const int64_t bytes = std::max<int64_t>(room.need_bytes - room.free_bytes, 0);
  const int64_t files =
      room.free_files < 0 ? 0 : std::max<int64_t>(room.need_files - room.free_files, 0);
  const std::string space = base::Format("guncelleme icin %s daha bos alan gerekli",
                                         base::FormatSize(bytes, base::Rounding::kUp).c_str());
  if (files == 0) {
    if (bytes > 0) return space;
    return base::Format("guncelleme icin %s bos alan gerekli, disk su an %s bos gosteriyor",
                        base::FormatSize(room.need_bytes, base::Rounding::kUp).c_str(),
                        base::FormatSize(room.free_bytes, base::Rounding::kDown).c_str());
  }
  const long long n = static_cast<long long>(files);
  if (bytes == 0) {
    return base::Format(
        "bos alan yeterli ama diskin dosya sayisi siniri doldu: guncelleme icin "
        "%lld dosya ya da klasor silinmeli",
        n);
  }
  return base::Format("%s ve diskin dosya sayisi siniri doldu: %lld dosya ya da klasor silinmeli",
                      space.c_str(), n);
}

base::Error replace(const std::string& part, const std::string& target) {
  if (auto err = fs::MkdirAll(fs::Dir(target), 0755)) return err;
  return fs::Rename(part, target);
}

void cleanup(const std::vector<pending>& plan) {
  for (const pending& p : plan) (void)fs::Remove(p.part);
}

}  // namespace updater
