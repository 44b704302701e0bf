// A launcher build that passes the trial run of the self-update and then crashes: it prints
// its version on "-version" and ends by SIGSEGV on any other command line, as a build broken
// past its start would. Built with ZELKA_CRASH_AFTER_RUNNING naming a launcher, it first runs
// that one with its own arguments, environment and descriptors (so the real program does the
// whole run, the client's start included, and speaks for it) and crashes once it has ended: a
// build broken at its very end.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
    std::printf("%s\n", ZELKA_CRASHING_VERSION);
    return 0;
  }
#ifdef ZELKA_CRASH_AFTER_RUNNING
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    argv[0] = const_cast<char*>(ZELKA_CRASH_AFTER_RUNNING);
    execv(ZELKA_CRASH_AFTER_RUNNING, argv);
    _exit(127);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0) {
  }
#endif
  // No core file of the crash.
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // The default action, whatever a sanitizer's runtime installed: it would report the signal
  // and exit with a status instead of ending by it.
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  return 0;
}
