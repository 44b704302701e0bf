#include "cmd/zelka-launcher/progress.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cmd/zelka-launcher/console.h"
#include "internal/base/strings.h"
#include "internal/platform/terminal.h"

namespace launcher {

namespace {

constexpr int kDefaultWidth = 80;
// The path keeps at least this much of its end before anything else is cut.
constexpr size_t kMinPath = 16;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first n bytes of text, or fewer so that no UTF-8 sequence is split.
std::string cut(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  while (n > 0 && continuationByte(text[n])) --n;
  return std::string(text.substr(0, n));
}

// path in at most room bytes: its end, behind "...", when it is longer. Width is counted in
// bytes, which is never less than the columns the text takes, so the line cannot wrap. With
// room for no more than "..." the path is left out.
std::string shorten(std::string_view path, size_t room) {
  if (path.size() <= room) return std::string(path);
  if (room <= 3) return "";
  size_t from = path.size() - (room - 3);
  while (from < path.size() && continuationByte(path[from])) ++from;
  return "..." + std::string(path.substr(from));
}

// Control characters in a path would move the cursor: each shows as "?".
std::string printable(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

int64_t percentOf(int64_t done, int64_t total) {
  if (total <= 0) return 100;
  const long double p = std::floor(static_cast<long double>(std::max<int64_t>(done, 0)) * 100.0L /
                                   static_cast<long double>(total));
  return std::clamp<int64_t>(static_cast<int64_t>(p), 0, 100);
}

}  // namespace

std::string DurationText(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  if (seconds < 60) return base::Format("%lld sn", static_cast<long long>(seconds));
  if (seconds < 3600) {
    return base::Format("%lld dk %lld sn", static_cast<long long>(seconds / 60),
                        static_cast<long long>(seconds % 60));
  }
  return base::Format("%lld sa %lld dk", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60));
}

std::string DownloadsText(int64_t files, int64_t total, int64_t done) {
  std::string text =
      base::Format("%lld dosya indirilecek, toplam %s", static_cast<long long>(files),
                   base::FormatSize(total - done).c_str());
  if (done > 0) text += " (onceden inen " + base::FormatSize(done) + " kullaniliyor)";
  return text;
}

std::string ProgressText(const ProgressView& v, int width) {
  const size_t budget = static_cast<size_t>(std::max(width > 0 ? width : kDefaultWidth, 1) - 1);
  const std::string head = base::Format("[zelka] %lld/%lld ", static_cast<long long>(v.finished),
                                        static_cast<long long>(v.files));
  const std::string percent =
      base::Format("  %%%lld", static_cast<long long>(percentOf(v.done, v.total)));
  std::string sizes =
      "  " + base::FormatSize(v.done, base::Rounding::kDown) + " / " + base::FormatSize(v.total);
  std::string speed = v.speed ? "  " + base::FormatSize(*v.speed) + "/sn" : "";
  std::string left = v.left ? "  kalan " + DurationText(*v.left) : "";
  std::string path = printable(v.path);

  const size_t min_path = std::min(path.size(), kMinPath);
  auto fixed = [&] {
    return head.size() + percent.size() + sizes.size() + speed.size() + left.size();
  };
  for (std::string* dropped : {&speed, &sizes, &left}) {
    if (fixed() + min_path <= budget) break;
    dropped->clear();
  }
  path = shorten(path, budget > fixed() ? budget - fixed() : 0);
  return cut(head + path + percent + sizes + speed + left, budget);
}

ProgressLine::ProgressLine(Hooks hooks) : hooks_(std::move(hooks)) {}

void ProgressLine::Start(int64_t files, int64_t total, int64_t done) {
  std::lock_guard<std::mutex> lock(mu_);
  files_ = files;
  total_ = total;
  finished_ = 0;
  reused_ = 0;
  running_.clear();
  path_.clear();
  samples_.clear();
  done_ = done;
  next_draw_ = 0;
  hooks_.line(DownloadsText(files, total, done));
  if (hooks_.interrupt) hooks_.interrupt(true);
  active_ = true;
}

void ProgressLine::File(int64_t k, std::string_view path, int64_t /*size*/) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return;
  running_[k].assign(path);
  path_ = running_.begin()->second;
  drawLocked(hooks_.now());
}

void ProgressLine::Done(int64_t k) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_ || running_.erase(k) == 0) return;
  ++finished_;
  // With nothing running, the last file stays on show until the next begins or the phase ends.
  if (!running_.empty()) path_ = running_.begin()->second;
  drawLocked(hooks_.now());
}

void ProgressLine::Bytes(int64_t n) {
  if (!active_.load(std::memory_order_relaxed)) return;
  done_.fetch_add(n, std::memory_order_relaxed);
  const Clock::time_point now = hooks_.now();
  if (now.time_since_epoch().count() < next_draw_.load(std::memory_order_relaxed)) return;
  // Another thread drawing now draws these bytes too.
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !active_ || path_.empty()) return;
  if (now.time_since_epoch().count() < next_draw_.load(std::memory_order_relaxed)) return;
  drawLocked(now);
}

void ProgressLine::Reused(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return;
  // Under the lock, with done_, so that a drawing never sees one without the other.
  reused_ += n;
  done_.fetch_add(n, std::memory_order_relaxed);
}

void ProgressLine::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_) return;
  active_ = false;
  hooks_.status("");
  if (hooks_.interrupt) hooks_.interrupt(false);
}

void ProgressLine::drawLocked(Clock::time_point now) {
  next_draw_.store((now + kRedraw).time_since_epoch().count(), std::memory_order_relaxed);
  const int64_t done = done_.load(std::memory_order_relaxed);
  const int64_t fetched = done - reused_;
  // A file started over takes its bytes back: the speed is measured afresh from here.
  if (!samples_.empty() && fetched < samples_.back().fetched) samples_.clear();
  samples_.push_back({now, fetched});
  while (samples_.size() > 2 && now - samples_[1].at >= kSpeedWindow) samples_.pop_front();

  ProgressView view;
  view.finished = finished_;
  view.files = files_;
  view.path = path_;
  view.done = done;
  view.total = total_;
  const Sample& first = samples_.front();
  const Clock::duration span = now - first.at;
  if (span >= kSpeedAfter) {
    const long double seconds = std::chrono::duration<long double>(span).count();
    view.speed = static_cast<int64_t>(static_cast<long double>(fetched - first.fetched) / seconds);
    if (span >= kSteadyAfter && *view.speed > 0) {
      view.left = static_cast<int64_t>(
          std::ceil(static_cast<long double>(std::max<int64_t>(total_ - done, 0)) / *view.speed));
    }
  }
  hooks_.status(ProgressText(view, hooks_.columns()));
}

std::shared_ptr<updater::DownloadProgress> TerminalProgress() {
  return std::make_shared<ProgressLine>(ProgressLine::Hooks{
      .now = [] { return ProgressLine::Clock::now(); },
      .columns = [] { return platform::terminal::StdoutColumns(); },
      .line = consoleLine,
      .status = showStatus,
      .interrupt = armInterrupt,
  });
}

}  // namespace launcher
