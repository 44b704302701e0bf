// The terminal streams: whether standard input is a character device, whether standard output
// and standard error are terminals and how wide standard output's is, a buffered line reader,
// whole writes to standard output, and the text an interrupt (Ctrl-C) leaves on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace platform::terminal {

// The descriptor of standard input.
inline constexpr int kStdinFd = 0;

// The error of a read that met the end of input: "EOF".
extern const base::Error ErrEOF;

// True when the file information of standard input can be obtained and marks a character
// device. A pipe or a regular file gives false; /dev/null, being a character device, true.
bool StdinIsCharDevice();

// True when standard error is a terminal.
bool StderrIsTerminal();

// True when standard output is a terminal.
bool StdoutIsTerminal();

// The number of columns of the terminal on standard output, as it is now (the player may resize
// the window); 0 when standard output is no terminal or does not say.
int StdoutColumns();

// Writes text to standard output, in one write(2) when the system takes it whole, so that lines
// of the launcher and of a child sharing the terminal never interleave inside a line. Write
// errors are ignored.
void WriteStdout(std::string_view text);

// The most bytes SetInterruptText keeps; longer text is cut.
inline constexpr size_t kInterruptTextMax = 1024;

// From now on an interrupt (SIGINT) writes text to standard output, with write(2) alone, and then
// ends the process by the signal, as the signal's default action would have (so the exit status
// stays the signal's). Each call replaces the text; an empty text gives the signal its default
// action again. The text is copied into memory of this unit that the signal handler reads; a
// replacement never disturbs a handler writing the text before it. Calls must not overlap (the
// caller serialises them).
void SetInterruptText(std::string_view text);

// A buffered reader over a file descriptor. Input already read into the buffer carries over
// from one ReadLine to the next.
class LineReader {
 public:
  // The reader does not own fd. A buffer_size below 16 is raised to 16.
  explicit LineReader(int fd, size_t buffer_size = 4096);

  struct Line {
    std::string text;  // up to and including the line end, when there was one
    base::Error err;   // ErrEOF or a read error; text may still hold a last line
  };
  // Reads one line, however long: lines longer than the buffer are read whole.
  Line ReadLine();

 private:
  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace platform::terminal
