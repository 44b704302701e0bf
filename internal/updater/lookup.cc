// The lookups of installed files: one file query per path, spread over a few threads, since on
// a run with nothing to download they are most of its time; and the look-ahead, the lookups of
// every path the state lists, made while the manifest is fetched.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// Paths looked up by each thread, at the least, and the most threads; paths taken at a time.
constexpr size_t kLookupsPerThread = 1024;
constexpr unsigned kLookupThreads = 4;
constexpr size_t kLookupSlice = 128;

}  // namespace

lookupWork::lookupWork(const std::string& root, std::vector<const std::string*> rels)
    : root_(root),
      folder_(fs::Folder::Open(root)),
      rels_(std::move(rels)),
      found_(rels_.size(), std::optional<fs::FileInfo>()) {}

void lookupWork::Help() {
  const size_t n = rels_.size();
  for (;;) {
    const size_t from = next_.fetch_add(kLookupSlice);
    if (from >= n) return;
    const size_t to = std::min(n, from + kLookupSlice);
    for (size_t i = from; i < to; ++i) {
      // A root that cannot be opened may still be walked through: each path is looked up whole.
      found_[i] = folder_.ok() ? folder_->StatIfExists(*rels_[i])
                               : fs::StatIfExists(fs::Join(root_, *rels_[i]));
    }
    base::MutexLock lock(mu_);
    done_ += to - from;
    if (done_ == n) all_done_.SignalAll();
  }
}

std::vector<lookup> lookupWork::Finish() {
  Help();
  base::MutexLock lock(mu_);
  while (done_ != rels_.size()) all_done_.Wait(mu_);
  return std::move(found_);
}

std::vector<lookup> lookUp(const std::string& root, std::vector<const std::string*> rels) {
  const size_t n = rels.size();
  lookupWork work(root, std::move(rels));
  const size_t threads =
      std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), kLookupThreads,
                        std::max<size_t>(1, n / kLookupsPerThread)});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&work] { work.Help(); });
    } catch (const std::system_error&) {
      break;  // fewer threads take every slice
    }
  }
  std::vector<lookup> found = work.Finish();
  for (std::thread& t : helpers) t.join();
  return found;
}

FoundFiles lookAhead(const Updater& u, const state& s,
                     const std::function<void(std::shared_ptr<lookupWork>)>& begun) {
  std::vector<const std::string*> paths;
  paths.reserve(s.Files.size());
  for (const auto& entry : s.Files) paths.push_back(&entry.first);
  auto work = std::make_shared<lookupWork>(u.Root, paths);
  if (begun) begun(work);
  std::vector<lookup> looked = work->Finish();
  FoundFiles found;
  found.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // A failed lookup is made again when the file is judged, and fails there with its error.
    if (looked[i].ok()) found.emplace(*paths[i], *looked[i]);
  }
  return found;
}

}  // namespace updater
