#include "cmd/zelka-launcher/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace launcher {
namespace {

// Standard output on a pseudo-terminal for the life of the object, its width set by the test,
// and the bytes written to it read back from the other side.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(slave_, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave_, STDOUT_FILENO);
  }
  ~Terminal() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Resize(int columns) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 24;
    ::ioctl(slave_, TIOCSWINSZ, &ws);
  }
  // What was written since the last call.
  std::string Written() {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

// A status line drawn 70 columns wide, then the window made 40 wide: the terminal wrapped it
// onto two rows, and whatever is written next first erases both.
TEST(Console, AfterTheWindowNarrowsNoPieceOfTheStatusLineStays) {
  const std::string wide(70, 'x');
  const std::string two_rows = "\r\033[K\033[A\r\033[K";
  struct Step {
    const char* name;
    int columns;
    bool status;  // showStatus, else consoleLine
    std::string text;
    std::string want;
  } steps[] = {
      {"drawn", 80, true, wide, "\r" + wide + "\033[K"},
      {"redrawn in place while it fits", 80, true, wide + "y", "\r" + wide + "y\033[K"},
      {"narrowed: both rows go before the new line", 40, true, "short", two_rows + "short\033[K"},
      {"a console line below a line that fits", 40, false, "line",
       "\r\033[K[zelka] line\n\rshort\033[K"},
      {"drawn wide again", 80, true, wide, "\r" + wide + "\033[K"},
      {"narrowed: a console line erases both rows too", 40, false, "line",
       two_rows + "[zelka] line\n\r" + wide + "\033[K"},
      {"cleared after a narrowing to a third", 20, true, "",
       "\r\033[K\033[A\r\033[K\033[A\r\033[K\033[A\r\033[K\033[K"},
  };
  // Standard output is the terminal until it goes: the bytes are checked after that, so that a
  // failure's report cannot fill the terminal that nobody reads.
  std::vector<std::string> got;
  {
    Terminal term;
    for (const Step& s : steps) {
      term.Resize(s.columns);
      if (s.status) {
        showStatus(s.text);
      } else {
        consoleLine(s.text);
      }
      got.push_back(term.Written());
    }
  }
  ASSERT_EQ(got.size(), std::size(steps));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], steps[i].want) << steps[i].name;
}

}  // namespace
}  // namespace launcher
