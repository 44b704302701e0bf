#include "tests/e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "internal/testing/testing.h"

extern char** environ;

namespace e2e {

namespace {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A pseudo-terminal for standard output: out[0] the master side to read, out[1] the terminal.
void openTerminal(int columns, int out[2]) {
  out[0] = posix_openpt(O_RDWR | O_NOCTTY);
  if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY);
  if (out[1] < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  termios t{};
  tcgetattr(out[1], &t);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(out[1], TCSANOW, &t);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 24;
  ioctl(out[1], TIOCSWINSZ, &ws);
}

}  // namespace

Outcome Execute(const Run& run) {
  int out_pipe[2], err_pipe[2];
  if (run.terminal_columns > 0) {
    openTerminal(run.terminal_columns, out_pipe);
  } else if (pipe(out_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  // Only the child's standard output and error are the pipes; the other ends stay here.
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, run.stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  // The child runs in its own process group so a timeout can end it and whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  auto argv = cStrings(run.argv);
  auto envp = cStrings(run.env);
  pid_t pid = -1;
  int rc;
  {
    // The working folder belongs to the whole process: runs started from several threads at
    // once take turns, so none restores a folder another one had set.
    static std::mutex cwd_mu;
    std::lock_guard<std::mutex> lock(cwd_mu);
    std::string old_dir;
    if (!run.dir.empty()) {
      old_dir = std::filesystem::current_path().string();
      std::filesystem::current_path(run.dir);
    }
    rc = posix_spawn(&pid, run.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
    if (!old_dir.empty()) std::filesystem::current_path(old_dir);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("posix_spawn " + run.argv[0] + ": " + std::strerror(rc));
  }

  Outcome o;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  bool killed = false;
  bool interrupted = run.interrupt_when.empty();
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // A terminal's master side reads EIO once every terminal descriptor is closed.
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (!interrupted && o.out.find(run.interrupt_when) != std::string::npos) {
          kill(-pid, SIGINT);
          interrupted = true;
        }
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && !killed) {
    o.exited = true;
    o.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
  }
  return o;
}

std::string WithoutStatus(const std::string& text, std::vector<std::string>* status) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t cr = text.find('\r', at);
    size_t end = cr == std::string::npos ? cr : text.find("\033[K", cr);
    if (end == std::string::npos) return out + text.substr(at);
    out += text.substr(at, cr - at);
    if (status != nullptr) status->push_back(text.substr(cr + 1, end - cr - 1));
    at = end + 3;
  }
}

std::vector<std::string> BaseEnv(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    std::string upper;
    for (char c : name)
      upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (upper.rfind("ZELKA_", 0) == 0 && upper != "ZELKA_BINARY_DIR") continue;
    if (upper == "HTTP_PROXY" || upper == "HTTPS_PROXY" || upper == "NO_PROXY" ||
        upper == "ALL_PROXY" || upper == "HOME") {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  return env;
}

std::string TestLauncher() { return ztest::BinaryDir() + "/testbin/zelka-launcher"; }
std::string NextLauncher() { return ztest::BinaryDir() + "/testbin/next/zelka-launcher"; }
std::string CrashingLauncher() { return ztest::BinaryDir() + "/testbin/zelka-crashing-launcher"; }
std::string LateCrashingLauncher() {
  return ztest::BinaryDir() + "/testbin/zelka-late-crashing-launcher";
}
std::string ShippedLauncher() { return ztest::BinaryDir() + "/bin/zelka-launcher"; }

bool CopyExecutable(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace e2e
