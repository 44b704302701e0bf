/*
 * Tests the text and the timing of the download progress line with no terminal and no real
 * waiting. The text functions are checked against tables of inputs and exact results. The
 * ProgressLine tests call the object as a download would, through hooks from a Screen that supply
 * a clock moved by hand and record the lines drawn. Since that clock stands still between calls to
 * advance, speeds and the number of redraws come out exact, and whole status lines can be
 * compared.
 */
#include "cmd/zelka-launcher/progress.h"

#include <gtest/gtest.h>

#include "cmd/zelka-launcher/console.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace launcher {
namespace {

using namespace std::chrono_literals;

// The full line takes 80 bytes: 13 of head, 13 of path, 5 of percent, 19 of sizes, 12 of speed and
// 18 of time left. Width 81 leaves a budget of 80 and just holds it; the default of 80 leaves 79,
// so the speed goes. A new field or a longer label shifts these limits, and the widths in the
// table with them.
TEST(ProgressText, FitsTheWidth) {
  ProgressView full;
  full.finished = 3;
  full.files = 12;
  full.path = "data/map0.mul";
  full.done = 520'300'000;
  full.total = 1'200'000'000;
  full.speed = 12'300'000;
  full.left = 80;
  ProgressView early = full;  // before the speed is known
  early.speed.reset();
  early.left.reset();
  ProgressView deep = early;
  deep.path = "client/Client.app/Contents/Resources/very/long/name/file.dat";
  // The literal is split after \x9f because a hex escape takes in all hex digits that follow, and
  // the e of "ehir" is one. At width 59 the path has 21 bytes, 18 of them after the dots; the 18th
  // from the end is the second byte of a letter, so the cut moves on and keeps 17.
  ProgressView turkish = early;
  // Turkish letters take two bytes each.
  turkish.path =
      "veri/\xc3\xa7ok/uzun/klas\xc3\xb6r/ad\xc4\xb1/\xc5\x9f"
      "ehir.mul";
  ProgressView control = early;
  control.path = "a\nb\x1b[2Jc";
  ProgressView almost = early;
  // One byte short of the total: rounding to the nearest would give 100 percent and 1,2 GB before
  // the download is over.
  almost.done = 1'199'999'999;
  ProgressView nothing = early;
  nothing.done = 0;
  nothing.total = 0;

  struct Case {
    const char* name;
    // A reference, so the views above must outlive the table.
    const ProgressView& view;
    int width;
    std::string want;
  } cases[] = {
      {"everything", full, 81,
       "[zelka] 3/12 data/map0.mul  %43  520,3 MB / 1,2 GB  12,3 MB/sn  kalan 1 dk 20 sn"},
      {"unknown width is 80: the speed goes first", full, 0,
       "[zelka] 3/12 data/map0.mul  %43  520,3 MB / 1,2 GB  kalan 1 dk 20 sn"},
      {"then the sizes", full, 60, "[zelka] 3/12 data/map0.mul  %43  kalan 1 dk 20 sn"},
      {"then the time left", full, 40, "[zelka] 3/12 data/map0.mul  %43"},
      {"then the line is cut", full, 10, "[zelka] 3"},
      {"a width of one", full, 1, ""},
      {"before the speed is known", early, 80,
       "[zelka] 3/12 data/map0.mul  %43  520,3 MB / 1,2 GB"},
      {"a long path keeps its end", deep, 60,
       "[zelka] 3/12 .../long/name/file.dat  %43  520,3 MB / 1,2 GB"},
      {"a path is cut between letters, never inside one", turkish, 59,
       "[zelka] 3/12 ...r/ad\xc4\xb1/\xc5\x9f"
       "ehir.mul  %43  520,3 MB / 1,2 GB"},
      {"control characters do not reach the terminal", control, 80,
       "[zelka] 3/12 a?b?[2Jc  %43  520,3 MB / 1,2 GB"},
      {"done rounds down, never to the total", almost, 80,
       "[zelka] 3/12 data/map0.mul  %99  1,1 GB / 1,2 GB"},
      {"nothing to download is all done", nothing, 80,
       "[zelka] 3/12 data/map0.mul  %100  0 bayt / 0 bayt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(c.width));
    std::string got = ProgressText(c.view, c.width);
    EXPECT_EQ(got, c.want);
    // Strictly less than the width, as a line that fills the last column could wrap; at width 1
    // only an empty line passes.
    EXPECT_LT(got.size(), static_cast<size_t>(c.width > 0 ? c.width : 80));
  }
}

TEST(ProgressText, DurationsAndTheFirstLine) {
  struct Case {
    int64_t seconds;
    std::string want;
  } cases[] = {
      {-5, "0 sn"},       {0, "0 sn"},           {59, "59 sn"},       {60, "1 dk 0 sn"},
      {80, "1 dk 20 sn"}, {3599, "59 dk 59 sn"}, {3600, "1 sa 0 dk"}, {7500, "2 sa 5 dk"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.seconds), c.want) << c.seconds;

  EXPECT_EQ(DownloadsText(12, 1'200'000'000, 0), "12 dosya indirilecek, toplam 1,2 GB");
  // The total shown is what remains to fetch, 1,2 GB less the 200 MB already there.
  EXPECT_EQ(DownloadsText(3, 1'200'000'000, 200'000'000),
            "3 dosya indirilecek, toplam 1,0 GB (onceden inen 200,0 MB kullaniliyor)");
}

// A status line drawn on a wider window and then wrapped by a narrower one must go row by row;
// one row too few leaves a fragment, one too many erases a console line above it.
TEST(EraseStatus, ClearsEveryRowTheLineSpans) {
  // Goes back to the start of the row and erases to its end. The other string first moves up one
  // row, so the expected texts clear from the bottom row upwards.
  const std::string one = "\r\033[K";
  const std::string up = "\033[A\r\033[K";
  const std::string line70(70, 'x');
  // Turkish letters take two bytes and one column.
  const std::string turkish = "[zelka] 1/2 \xc3\xa7\xc3\xb6\xc4\xb1\xc5\x9f";  // 16 columns
  // The rows expected are the text's columns plus extra, divided by the width and rounded up, and
  // at least one: 70 at width 20 gives four, and 70 plus 2 at width 71 gives two.
  struct Case {
    const char* name;
    std::string text;
    int columns;
    int extra;
    std::string want;
  } cases[] = {
      {"no status line", "", 80, 0, one},
      {"fits its row", line70, 80, 0, one},
      {"unknown width", line70, 0, 0, one},
      {"narrowed to 40: two rows", line70, 40, 0, one + up},
      {"narrowed to 35: exactly two rows, the cursor on the second", line70, 35, 0, one + up},
      {"narrowed to 20: four rows", line70, 20, 0, one + up + up + up},
      {"columns, not bytes", turkish, 16, 0, one},
      {"the echoed ^C fits after the text", line70, 72, 2, one},
      {"the echoed ^C wraps", line70, 71, 2, one + up},
      {"only the echo", "", 80, 2, one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EraseStatus(c.text, c.columns, c.extra), c.want);
  }
}

// A progress line on a make-believe terminal, with a clock the test moves.
struct Screen {
  std::atomic<ProgressLine::Clock::rep> ticks{0};
  std::vector<std::string> lines;
  // Needs no lock of its own: ProgressLine calls the status hook only while it holds its mutex.
  std::vector<std::string> statuses;
  // Wide enough that no part of the lines in these tests is dropped unless a test narrows it.
  int columns = 200;

  // Adds nanoseconds to the clock's ticks unconverted, which relies on steady_clock ticking in
  // nanoseconds.
  void advance(std::chrono::nanoseconds d) { ticks += d.count(); }
  // The hooks keep a pointer to this Screen, so each test declares it before the ProgressLine that
  // uses it.
  ProgressLine::Hooks hooks() {
    return {
        .now =
            [this] {
              return ProgressLine::Clock::time_point(ProgressLine::Clock::duration(ticks.load()));
            },
        .columns = [this] { return columns; },
        .line = [this](std::string_view text) { lines.emplace_back(text); },
        .status = [this](std::string_view text) { statuses.emplace_back(text); },
        .interrupt = nullptr,
    };
  }
};

TEST(ProgressLine, SpeedTimeLeftAndAFileStartedOver) {
  Screen screen;
  ProgressLine p(screen.hooks());
  p.Start(2, 10'000'000, 1'000'000);
  EXPECT_EQ(screen.lines,
            (std::vector<std::string>{
                "2 dosya indirilecek, toplam 9,0 MB (onceden inen 1,0 MB kullaniliyor)"}));
  // The redraw time has been reached here, but path_ is still empty, so the bytes are only
  // counted. These 100 bytes stay in the sums below, too few to show.
  p.Bytes(100);
  EXPECT_TRUE(screen.statuses.empty()) << "nothing to show before the first file";

  p.File(1, "a.bin", 4'000'000);
  screen.advance(100ms);
  p.Bytes(1'000'000);  // within the redraw pause: counted, not drawn
  screen.advance(100ms);
  // Exactly 200 ms after the line drawn by File, which is enough: the pause ends at that tick, not
  // after it.
  p.Bytes(1'000'000);
  screen.advance(1s);
  p.Bytes(1'000'000);
  screen.advance(2s);
  // The first sample is 3,2 seconds old, past the 3 seconds needed for the time left: 5 MB over
  // that span is about 1,56 MB a second, and the 4 MB to go take 2,56 seconds, rounded up to 3.
  p.Bytes(2'000'000);
  p.Done(1);
  p.File(2, "b.bin", 5'000'000);
  screen.advance(300ms);
  p.Bytes(-2'000'000);  // b.bin started over
  // The drop cleared the samples, so the span restarts there: 1 MB in 1,5 seconds is 666,7 KB a
  // second, and 1,5 seconds is too short for a time left.
  screen.advance(1500ms);
  p.Bytes(1'000'000);
  p.Finish();
  // After Finish neither call may draw, or a status line would reappear below the finished output.
  p.Bytes(1'000'000);
  p.File(3, "late.bin", 1);

  EXPECT_EQ(screen.statuses, (std::vector<std::string>{
                                 "[zelka] 0/2 a.bin  %10  1,0 MB / 10,0 MB",
                                 "[zelka] 0/2 a.bin  %30  3,0 MB / 10,0 MB",
                                 // 3 MB in 1,2 seconds
                                 "[zelka] 0/2 a.bin  %40  4,0 MB / 10,0 MB  2,5 MB/sn",
                                 // 5 MB in 3,2 seconds, 4 MB to go
                                 "[zelka] 0/2 a.bin  %60  6,0 MB / 10,0 MB  1,6 MB/sn  kalan 3 sn",
                                 "[zelka] 1/2 a.bin  %60  6,0 MB / 10,0 MB  1,6 MB/sn  kalan 3 sn",
                                 "[zelka] 1/2 b.bin  %60  6,0 MB / 10,0 MB  1,6 MB/sn  kalan 3 sn",
                                 // the speed is measured afresh from the drop
                                 "[zelka] 1/2 b.bin  %40  4,0 MB / 10,0 MB",
                                 "[zelka] 1/2 b.bin  %50  5,0 MB / 10,0 MB  666,7 KB/sn",
                                 "",
                             }));
}

// Bytes copied from installed files count as done at once, but the speed, and the time left
// from it, are of the bytes fetched.
TEST(ProgressLine, ReusedBytesAreDoneButNoPartOfTheSpeed) {
  Screen screen;
  ProgressLine p(screen.hooks());
  p.Start(2, 10'000'000, 0);
  p.File(1, "moved.bin", 4'000'000);
  // Draws nothing itself; the 4 MB first show in the line drawn by Done. Were they counted as
  // fetched, the speed two seconds later would read 3,0 MB/sn instead of 1,0.
  p.Reused(4'000'000);
  p.Done(1);
  p.File(2, "b.bin", 6'000'000);
  screen.advance(2s);
  p.Bytes(2'000'000);
  screen.advance(2s);
  p.Bytes(2'000'000);
  EXPECT_EQ(screen.statuses, (std::vector<std::string>{
                                 "[zelka] 0/2 moved.bin  %0  0 bayt / 10,0 MB",
                                 "[zelka] 1/2 moved.bin  %40  4,0 MB / 10,0 MB",
                                 "[zelka] 1/2 b.bin  %40  4,0 MB / 10,0 MB",
                                 "[zelka] 1/2 b.bin  %60  6,0 MB / 10,0 MB  1,0 MB/sn",
                                 "[zelka] 1/2 b.bin  %80  8,0 MB / 10,0 MB  1,0 MB/sn  kalan 2 sn",
                             }));
}

TEST(ProgressLine, RedrawsAtMostFiveTimesASecondAndFitsTheTerminal) {
  Screen screen;
  screen.columns = 30;
  ProgressLine p(screen.hooks());
  p.Start(1, 1'000'000, 0);
  p.File(1, "a rather long folder name/and a file.bin", 1'000'000);
  // File draws at 0 ms and sets the next draw to 200 ms, so the loop draws at 200, 400, 600, 800
  // and 1000.
  for (int i = 0; i < 1000; ++i) {
    screen.advance(1ms);
    p.Bytes(1000);
  }
  ASSERT_EQ(screen.statuses.size(), 6u) << "the first file's line, then one every 200 ms";
  for (const std::string& s : screen.statuses) EXPECT_LT(s.size(), 30u) << s;
  // Of the 29 bytes allowed, the head takes 12 and the percent 6. That leaves 11 for the path: the
  // dots and its last 8 bytes.
  EXPECT_EQ(screen.statuses.back(), "[zelka] 0/1 ...file.bin  %100");
}

TEST(ProgressLine, CountsBytesFromSeveralThreads) {
  Screen screen;
  ProgressLine p(screen.hooks());
  p.Start(4, 40'000, 0);
  p.File(1, "a", 10'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The clock stays at 0 while the threads run and the next draw is due at 200 ms, so they
      // only add to the count and none of them draws.
      for (int i = 0; i < 10'000; ++i) p.Bytes(1);
    });
  }
  for (std::thread& t : threads) t.join();
  screen.advance(1s);
  // Adds nothing, but gives the line a chance to draw now that the pause is over.
  p.Bytes(0);
  ASSERT_EQ(screen.statuses.size(), 2u);
  EXPECT_EQ(screen.statuses.back(), "[zelka] 0/4 a  %100  40,0 KB / 40,0 KB  40,0 KB/sn");
}

// Downloads run side by side and end in any order: the count is of the files that ended well,
// and the path is the first file of the list still running, the one whose "indiriliyor" line
// the screen shows last.
TEST(ProgressLine, CountsFinishedFilesAndShowsTheFirstStillRunning) {
  Screen screen;
  std::vector<bool> armed;
  ProgressLine::Hooks hooks = screen.hooks();
  // Set before the ProgressLine is built, since the constructor takes its own copy of the hooks.
  hooks.interrupt = [&armed](bool on) { armed.push_back(on); };
  ProgressLine p(hooks);
  p.Start(4, 400, 0);
  struct Step {
    char what;  // 'f': file k begins, 'd': file k is done
    int64_t k;
    const char* want;
  } steps[] = {
      {'f', 1, "[zelka] 0/4 one"},  {'f', 2, "[zelka] 0/4 one"}, {'f', 3, "[zelka] 0/4 one"},
      {'d', 3, "[zelka] 1/4 one"},  {'d', 1, "[zelka] 2/4 two"}, {'f', 4, "[zelka] 2/4 two"},
      {'d', 2, "[zelka] 3/4 four"}, {'d', 2, nullptr},  // told twice: counted once, no redraw
      {'d', 4, "[zelka] 4/4 four"},
  };
  // Files are numbered from 1, so the first entry is only a filler.
  const char* names[] = {"", "one", "two", "three", "four"};
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.what << step.k);
    const size_t before = screen.statuses.size();
    if (step.what == 'f') {
      p.File(step.k, names[step.k], 100);
    } else {
      p.Done(step.k);
    }
    if (step.want == nullptr) {
      EXPECT_EQ(screen.statuses.size(), before);
      continue;
    }
    ASSERT_EQ(screen.statuses.size(), before + 1);
    // The clock never moves in this test: File and Done draw at once, without waiting for the
    // redraw pause that holds back Bytes.
    EXPECT_EQ(screen.statuses.back(), std::string(step.want) + "  %0  0 bayt / 400 bayt");
  }
  EXPECT_EQ(armed, std::vector<bool>{true});
  p.Finish();
  EXPECT_EQ(armed, (std::vector<bool>{true, false})) << "Ctrl-C is the signal's own again";
}

}  // namespace
}  // namespace launcher
