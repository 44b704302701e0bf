// The live progress of the downloads on a terminal: one status line below the console lines,
// rewritten in place, with the files finished and the first one still being fetched, the share of
// the whole update, the bytes done and to do, the speed and, once the speed has settled, the time
// left. Only a terminal gets it; what goes to a pipe or a file stays exactly the console lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/updater/updater.h"

namespace launcher {

// What the progress line shows at one moment.
struct ProgressView {
  int64_t finished = 0;  // files downloaded
  int64_t files = 0;     // to download in all
  // The first file (in the order of the list) still being fetched: the one whose
  // "indiriliyor" line is the last on the screen.
  std::string_view path;
  int64_t done = 0;  // bytes of the whole update, kept ones included
  int64_t total = 0;
  std::optional<int64_t> speed;  // bytes a second, once measured
  std::optional<int64_t> left;   // seconds, once the speed has settled
};

// The progress line for a terminal width columns wide (80 when 0): never longer than width - 1
// bytes, so it cannot wrap. What does not fit goes in this order: the speed, the sizes, the time
// left; the path is shortened from its front, down to 16 bytes, then as far as it must; at the
// last the line is cut.
// "[zelka] 3/12 data/map0.mul  %42  520,3 MB / 1,2 GB  12,3 MB/sn  kalan 1 dk 20 sn"
std::string ProgressText(const ProgressView& view, int width);

// "45 sn", "1 dk 20 sn", "2 sa 5 dk".
std::string DurationText(int64_t seconds);

// The first line of the download phase: "12 dosya indirilecek, toplam 1,2 GB".
std::string DownloadsText(int64_t files, int64_t total, int64_t done);

// A DownloadProgress drawing the progress line. Bytes is cheap and may come from several
// threads: it adds to an atomic count and redraws at most every kRedraw, skipping the redraw
// when another thread is drawing.
class ProgressLine : public updater::DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    std::function<Clock::time_point()> now;
    std::function<int()> columns;                  // the terminal's width, 0 if unknown
    std::function<void(std::string_view)> line;    // one console line
    std::function<void(std::string_view)> status;  // the status line; empty clears it
    std::function<void(bool)> interrupt;  // what Ctrl-C writes: armed at Start, off at Finish
  };
  static constexpr Clock::duration kRedraw = std::chrono::milliseconds(200);
  // The speed is measured over this much of the recent past...
  static constexpr Clock::duration kSpeedWindow = std::chrono::seconds(5);
  // ...and shown once it spans this much; the time left once the download phase has run this
  // long.
  static constexpr Clock::duration kSpeedAfter = std::chrono::seconds(1);
  static constexpr Clock::duration kSteadyAfter = std::chrono::seconds(3);

  explicit ProgressLine(Hooks hooks);

  void Start(int64_t files, int64_t total, int64_t done) override;
  void File(int64_t k, std::string_view path, int64_t size) override;
  void Done(int64_t k) override;
  void Bytes(int64_t n) override;
  // Done without a transfer: counted in the bytes done, never in the speed. Not drawn: the
  // file's Done, which follows, draws.
  void Reused(int64_t n) override;
  void Finish() override;

 private:
  void drawLocked(Clock::time_point now);

  struct Sample {
    Clock::time_point at;
    int64_t fetched;  // bytes done less those reused
  };

  Hooks hooks_;
  std::atomic<int64_t> done_{0};
  std::atomic<Clock::rep> next_draw_{0};  // ticks of Clock; Bytes draws from then on
  std::atomic<bool> active_{false};       // between Start and Finish
  std::mutex mu_;                         // guards what follows
  int64_t files_ = 0;
  int64_t total_ = 0;
  int64_t finished_ = 0;
  int64_t reused_ = 0;                      // of done_, the bytes Reused counted
  std::map<int64_t, std::string> running_;  // the files begun and not finished, by number
  std::string path_;                        // the path shown: the first running file's
  Clock::time_point started_;
  std::deque<Sample> samples_;
};

// The progress line of the launcher's console on standard output, a terminal.
std::shared_ptr<updater::DownloadProgress> TerminalProgress();

}  // namespace launcher
