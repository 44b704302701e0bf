#include "internal/platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace platform::terminal {
namespace {

// A pipe whose write end is filled and closed up front, so reads never block.
class FilledPipe {
 public:
  explicit FilledPipe(const std::string& data) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    read_fd_ = fds[0];
    if (::write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      ADD_FAILURE() << "write";
    }
    ::close(fds[1]);
  }
  ~FilledPipe() { ::close(read_fd_); }
  FilledPipe(const FilledPipe&) = delete;
  FilledPipe& operator=(const FilledPipe&) = delete;
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
};

struct Want {
  std::string text;
  bool eof;
};

TEST(LineReader, Lines) {
  const std::string long_line(10000, 'x');
  struct Case {
    const char* name;
    std::string input;
    size_t buffer;
    std::vector<Want> want;  // one per ReadLine call
  } cases[] = {
      {"two lines", "first\nsecond\n", 4096, {{"first\n", false}, {"second\n", false}, {"", true}}},
      {"last line without line end",
       "C:\\UO\nlast",
       4096,
       {{"C:\\UO\n", false}, {"last", true}, {"", true}}},
      {"nothing", "", 4096, {{"", true}, {"", true}}},
      {"empty lines", "\n\n", 4096, {{"\n", false}, {"\n", false}, {"", true}}},
      {"line longer than the buffer",
       long_line + "\nnext\n",
       4096,
       {{long_line + "\n", false}, {"next\n", false}, {"", true}}},
      // The lines after the first are served from the buffer filled by the first read.
      {"small buffer",
       "ab\n0123456789abcde\n0123456789abcdef\nz",
       16,
       {{"ab\n", false}, {"0123456789abcde\n", false}, {"0123456789abcdef\n", false}, {"z", true}}},
      {"carriage return kept", "answer\r\n", 4096, {{"answer\r\n", false}, {"", true}}},
  };
  for (const Case& c : cases) {
    FilledPipe pipe(c.input);
    LineReader reader(pipe.fd(), c.buffer);
    for (size_t i = 0; i < c.want.size(); ++i) {
      LineReader::Line line = reader.ReadLine();
      EXPECT_EQ(line.text, c.want[i].text) << c.name << ", line " << i;
      EXPECT_EQ(line.err.Is(ErrEOF), c.want[i].eof) << c.name << ", line " << i;
      EXPECT_EQ(line.err.message(), c.want[i].eof ? "EOF" : "") << c.name << ", line " << i;
    }
  }
}

// Data read past one line end stays for the next call even when the source has more to give.
TEST(LineReader, KeepsWhatItReadAhead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string first = "one\ntwo\n";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  LineReader reader(fds[0]);
  EXPECT_EQ(reader.ReadLine().text, "one\n");
  std::string rest = "three\n";
  ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fds[1]);
  EXPECT_EQ(reader.ReadLine().text, "two\n");
  EXPECT_EQ(reader.ReadLine().text, "three\n");
  EXPECT_TRUE(reader.ReadLine().err.Is(ErrEOF));
  ::close(fds[0]);
}

TEST(LineReader, ReadError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[1]);  // the write end cannot be read
  LineReader::Line line = reader.ReadLine();
  EXPECT_EQ(line.text, "");
  EXPECT_FALSE(line.err.Is(ErrEOF));
  EXPECT_EQ(line.err.message(), "read /dev/fd/" + std::to_string(fds[1]) + ": Bad file descriptor");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Puts fd in place of standard input for one scope.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) {
    if (fd >= 0) {
      ::dup2(fd, STDIN_FILENO);
    } else {
      ::close(STDIN_FILENO);
    }
  }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

TEST(StdinIsCharDevice, Kinds) {
  ztest::TempDir tmp;
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  int file_fd = ::open(tmp.Write("answers", "x\n").c_str(), O_RDONLY);
  ASSERT_GE(file_fd, 0);
  FilledPipe pipe("x\n");
  {
    StdinFrom in(null_fd);
    EXPECT_TRUE(StdinIsCharDevice()) << "/dev/null";
  }
  {
    StdinFrom in(file_fd);
    EXPECT_FALSE(StdinIsCharDevice()) << "regular file";
  }
  {
    StdinFrom in(pipe.fd());
    EXPECT_FALSE(StdinIsCharDevice()) << "pipe";
  }
  {
    StdinFrom in(-1);
    EXPECT_FALSE(StdinIsCharDevice()) << "closed";
  }
  ::close(null_fd);
  ::close(file_fd);
}

// The interrupt's text, in a child whose standard output is a pipe: what an interrupt writes
// after the calls, and that the process still ends by the signal.
TEST(SetInterruptText, TheLastTextIsWrittenAndTheSignalEndsTheProcess) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // SetInterruptText calls in order
    std::string want;
  } cases[] = {
      {"one text", {"stopped\n"}, "stopped\n"},
      {"replaced, more often than there are slots",
       {"a", "bb", "ccc", "dddd", "eeeee", "last\n"},
       "last\n"},
      {"a shorter text after a longer one", {"a longer text\n", "short\n"}, "short\n"},
      {"cleared: the default action alone", {"text\n", ""}, ""},
      {"cut at the limit",
       {std::string(kInterruptTextMax + 10, 'x')},
       std::string(kInterruptTextMax, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      for (const std::string& text : c.texts) SetInterruptText(text);
      ::raise(SIGINT);
      ::_exit(0);  // only when the signal did not end the process
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(got, c.want);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
  }
}

}  // namespace
}  // namespace platform::terminal
