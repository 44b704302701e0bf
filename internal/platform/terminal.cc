// The terminal streams over fstat, isatty, ioctl, read and write.
#include "internal/platform/terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/platform/fs.h"

namespace platform::terminal {

const base::Error ErrEOF = base::Error::New("EOF");

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int StdoutColumns() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool StdinIsCharDevice() {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

LineReader::LineReader(int fd, size_t buffer_size)
    : fd_(fd), buf_(std::max<size_t>(buffer_size, 16)) {}

LineReader::Line LineReader::ReadLine() {
  Line line;
  for (;;) {
    const char* begin = buf_.data() + start_;
    const char* end = buf_.data() + end_;
    if (const char* nl = std::find(begin, end, '\n'); nl != end) {
      line.text.append(begin, nl + 1);
      start_ += static_cast<size_t>(nl + 1 - begin);
      return line;
    }
    // No line end in the buffer: keep what is there and refill it whole.
    line.text.append(begin, end);
    start_ = end_ = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      std::string name = fd_ == STDIN_FILENO ? "/dev/stdin" : "/dev/fd/" + std::to_string(fd_);
      line.err = fs::PathError("read", name, err);
      return line;
    }
    if (n == 0) {
      line.err = ErrEOF;
      return line;
    }
    end_ = static_cast<size_t>(n);
  }
}

}  // namespace platform::terminal
