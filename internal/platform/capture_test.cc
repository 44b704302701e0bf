// Capture: a child's output read apart, within a time limit and a size limit.
#include "internal/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/testing/testing.h"

namespace platform::process {
namespace {

// Runs a /bin/sh script through Capture with standard input from the null device.
Captured captureShell(const std::string& script, std::chrono::milliseconds limit,
                      size_t max_bytes = 1000) {
  StartOptions opts;
  opts.program = "/bin/sh";
  opts.argv = {"sh", "-c", script};
  opts.stdin_null = true;
  auto c = Capture(opts, limit, max_bytes);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : Captured{};
}

TEST(Capture, StreamsApartAndTheWayTheChildEnded) {
  ztest::PipedStdin stdin_pipe("typed\n");
  struct Case {
    const char* script;
    std::string out, err;
    bool exited;
    int code, signal;
  } cases[] = {
      {"echo out; echo err >&2; read x; echo \"[$x]\"; exit 3", "out\n[]\n", "err\n", true, 3, 0},
      {"printf 0.1.3", "0.1.3", "", true, 0, 0},
      {"echo before >&2; kill -9 $$", "", "before\n", false, 0, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Captured got = captureShell(c.script, std::chrono::seconds(20));
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_FALSE(got.out_cut || got.err_cut);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status.exited, c.exited);
    EXPECT_EQ(got.status.code, c.code);
    EXPECT_EQ(got.status.signal, c.signal);
  }
}

TEST(Capture, KeepsTheStartOfLongOutputAndReadsTheRest) {
  // A megabyte fills the pipe many times over: a child whose output was not read on would
  // still be waiting to write at the limit.
  Captured got = captureShell("head -c 1048576 /dev/zero | tr '\\0' x; echo done >&2",
                              std::chrono::seconds(20), 100);
  EXPECT_FALSE(got.timed_out);
  EXPECT_TRUE(got.status.exited && got.status.code == 0);
  EXPECT_EQ(got.out, std::string(100, 'x'));
  EXPECT_TRUE(got.out_cut);
  EXPECT_EQ(got.err, "done\n");
  EXPECT_FALSE(got.err_cut);
}

TEST(Capture, ChildStillRunningAtTheLimitIsKilled) {
  Captured got = captureShell("echo started; exec sleep 30", std::chrono::seconds(1));
  EXPECT_TRUE(got.timed_out);
  EXPECT_FALSE(got.status.exited);
  EXPECT_EQ(got.status.signal, SIGKILL);
  EXPECT_EQ(got.out, "started\n") << "what it wrote before the limit is kept";
}

TEST(Capture, EndsWithTheChildNotWithWhatItLeftRunning) {
  // The background sleep keeps both pipes open long after the shell is gone.
  Captured got = captureShell("sleep 5 & echo done", std::chrono::seconds(2));
  EXPECT_FALSE(got.timed_out);
  EXPECT_TRUE(got.status.exited && got.status.code == 0);
  EXPECT_EQ(got.out, "done\n");
}

TEST(Capture, StartFailureIsReturned) {
  ztest::TempDir tmp;
  StartOptions opts;
  opts.program = tmp.Write("not-a-program", "plain text\n");
  ASSERT_EQ(::chmod(opts.program.c_str(), 0755), 0);
  opts.argv = {opts.program};
  auto got = Capture(opts, std::chrono::seconds(5), 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "fork/exec " + opts.program + ": Exec format error");
}

}  // namespace
}  // namespace platform::process
