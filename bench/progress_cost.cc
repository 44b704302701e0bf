// What the live progress line costs a download: the time of ProgressLine::Bytes, called once per
// chunk of body, with the real clock and a status line that goes nowhere, from one thread and
// from four at once (as concurrent downloads call it). It prints the time per call, the number
// of redraws, and what that comes to per GiB of downloads in chunks of 16 KiB (what one read
// of the HTTP client usually returns, libcurl's largest write):
//   progress_cost [calls]      (default 20,000,000; the four threads share them)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/zelka-launcher/progress.h"

namespace {

using Clock = launcher::ProgressLine::Clock;
constexpr int64_t kChunk = 16384;

void measure(int threads, int64_t calls) {
  int64_t draws = 0;
  launcher::ProgressLine p({
      .now = [] { return Clock::now(); },
      .columns = [] { return 100; },
      .line = [](std::string_view) {},
      .status = [&draws](std::string_view) { ++draws; },  // under the line's own lock
  });
  const int64_t total = kChunk * calls * threads;
  p.Start(1, total, 0);
  p.File(1, "data/map0.mul", total);
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&p, calls] {
      for (int64_t i = 0; i < calls; ++i) p.Bytes(kChunk);
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  p.Finish();
  // Wall time over every call of every thread: what the line adds to a download of that many
  // bytes.
  const double all_calls = static_cast<double>(calls) * threads;
  const double ns = seconds * 1e9 / all_calls;
  const double per_gib_ms = seconds * 1e3 / (static_cast<double>(total) / (1u << 30));
  std::printf("%d thread(s): %.1f ns per Bytes call, %lld redraws in %.2f s; %.1f ms per GiB\n",
              threads, ns, static_cast<long long>(draws), seconds, per_gib_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t calls = argc > 1 ? std::atoll(argv[1]) : 20'000'000;
  measure(1, calls);
  measure(4, calls / 4);
}
