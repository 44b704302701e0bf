// Apply: an update in its three stages, plan (plan.cc), fill (fill.cc) and commit (commit.cc),
// and the room on the disk between them: before the fill, the check that what it writes fits
// beside what is there, and after a fill that filled the disk anyway, what to keep and what to
// tell the player.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/download/download.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// What the fill writes must fit beside what is there, before any request: a full disk found
// while writing would leave the player with half an update and a system error. The staging files
// no longer of use count as free, and go once the check has passed.
base::Error makeRoom(const std::string& root, const plan& p) {
  if (auto err = download::CheckFreeSpace(root, p.need, p.leftover_bytes)) return err;
  for (const std::string& part : p.leftovers) (void)fs::Remove(part);
  return {};
}

// The error of a fill that met a full disk, after the staging files have been dealt with. The
// check before the fill passed, so something else took the space meanwhile (or a quota ran out),
// or the disk ran out of file entries (inodes), which a disk of many small files does with bytes
// to spare: the staging files stay for the next run only while they leave the margin of that
// check free; from the last in plan order back, they are removed until it is free again. The
// error says what the rest of the update is short of: bytes, as the next run's check will count
// them, or file entries, one for each staging file and folder still to make.
base::Error diskFull(const std::string& root, const std::vector<pending>& files,
                     const base::Error& cause) {
  auto freeSpace = [&root](int64_t otherwise) {
    base::Result<int64_t> free = fs::FreeSpace(root);
    return free.ok() ? *free : otherwise;
  };
  int64_t free = freeSpace(0);
  std::vector<int64_t> kept(files.size(), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    auto info = fs::Stat(files[i].part);
    if (info.ok() && info->IsRegular())
      kept[i] = std::clamp<int64_t>(info->size, 0, files[i].file.Size);
  }
  for (size_t i = files.size(); i-- > 0 && free < download::kSpaceMargin;) {
    base::Error err = fs::Remove(files[i].part);
    if (err && !err.Is(fs::ErrNotExist)) continue;
    free = freeSpace(saturatingAdd(free, kept[i]));
    kept[i] = 0;
  }
  diskRoom room;
  room.free_bytes = free;
  room.need_bytes = download::kSpaceMargin;
  for (size_t i = 0; i < files.size(); ++i) {
    room.need_bytes = saturatingAdd(room.need_bytes, files[i].file.Size - kept[i]);
  }
  base::Result<int64_t> free_files = fs::FreeFiles(root);
  room.free_files = free_files.ok() ? *free_files : -1;
  room.need_files = kFilesMargin;
  std::unordered_set<std::string> folders;
  for (const pending& p : files) {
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

ApplyOutcome Updater::Apply(const base::Context& ctx, const manifest::Manifest& m, state st,
                            FoundFiles found) const {
  if (auto err = fs::MkdirAll(Root, 0755)) return {std::nullopt, err};
  // Nothing is fetched and nothing changes until every selected file has been judged.
  base::Result<plan> planned = makePlan(*this, m, st, std::move(found));
  if (!planned.ok()) return {std::nullopt, planned.error()};
  if (base::Error err = makeRoom(Root, *planned)) return {std::nullopt, err};
  // When the fill fails, the staging files stay, finished and partial alike: the next run checks
  // them against its own manifest and keeps what still fits; after a full disk, only as many as
  // leave the player's disk its margin.
  if (base::Error err = fill(*this, ctx, planned->files)) {
    if (err.Is(fs::ErrNoSpace)) return {std::nullopt, diskFull(Root, planned->files, err)};
    return {std::nullopt, err};
  }
  return commit(*this, *planned, st);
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

}  // namespace updater
