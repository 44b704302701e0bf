// The terminal streams over fstat, isatty, ioctl, read and write, and the interrupt's text over
// sigaction and raise.
#include "internal/platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {

// The interrupt's text lives in a few slots; SetInterruptText fills one that is not the current
// one and then makes it current, so a handler that runs meanwhile reads the previous text whole.
// Each slot carries a sequence number, odd while it is being filled: a handler that finds it
// changed under its copy (the writer went round every slot meanwhile) copies the new current one.
// Everything the handler touches is a lock-free atomic, so it needs no lock and allocates nothing.
struct InterruptSlot {
  std::atomic<uint32_t> seq{0};
  std::atomic<size_t> size{0};
  std::atomic<char> bytes[kInterruptTextMax];
};
constexpr int kInterruptSlots = 4;
InterruptSlot interrupt_slots[kInterruptSlots];
std::atomic<int> interrupt_current{-1};  // -1: no text, the default action
int interrupt_next = 0;                  // the slot to fill next; SetInterruptText's own

void onInterrupt(int sig) {
  const int saved_errno = errno;
  char text[kInterruptTextMax];
  size_t n = 0;
  for (int tries = 0; tries < 8; ++tries) {
    const int i = interrupt_current.load(std::memory_order_acquire);
    if (i < 0) break;
    InterruptSlot& slot = interrupt_slots[i];
    const uint32_t seq = slot.seq.load(std::memory_order_acquire);
    if (seq % 2 == 1) continue;
    n = std::min(slot.size.load(std::memory_order_relaxed), kInterruptTextMax);
    for (size_t k = 0; k < n; ++k) text[k] = slot.bytes[k].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.seq.load(std::memory_order_relaxed) == seq) break;
    n = 0;
  }
  for (size_t at = 0; at < n;) {
    ssize_t w = ::write(STDOUT_FILENO, text + at, n - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    at += static_cast<size_t>(w);
  }
  errno = saved_errno;
  // The handler was installed to run once (SA_RESETHAND): the signal, blocked while it runs, is
  // taken with its default action as soon as the handler returns.
  ::raise(sig);
}

}  // namespace

void SetInterruptText(std::string_view text) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (text.empty()) {
    interrupt_current.store(-1, std::memory_order_release);
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &action, nullptr);
    return;
  }
  text = text.substr(0, kInterruptTextMax);
  InterruptSlot& slot = interrupt_slots[interrupt_next];
  slot.seq.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t k = 0; k < text.size(); ++k) slot.bytes[k].store(text[k], std::memory_order_relaxed);
  slot.size.store(text.size(), std::memory_order_relaxed);
  slot.seq.fetch_add(1, std::memory_order_release);
  interrupt_current.store(interrupt_next, std::memory_order_release);
  interrupt_next = (interrupt_next + 1) % kInterruptSlots;
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &action, nullptr);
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
