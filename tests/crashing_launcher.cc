// A launcher build that passes the trial run of the self-update and then crashes: it prints
// its version on "-version" and ends by SIGSEGV on any other command line, as a build broken
// past its start would.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-version") == 0) {
    std::printf("%s\n", ZELKA_CRASHING_VERSION);
    return 0;
  }
  // No core file of the crash.
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // The default action, whatever a sanitizer's runtime installed: it would report the signal
  // and exit with a status instead of ending by it.
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  return 0;
}
