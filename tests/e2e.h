// Running the built binaries the way a player would: a command line, an environment, a working
// folder and standard input, with standard output, standard error and the exit status captured.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct Run {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::vector<std::string> env;   // full environment ("NAME=value"); see BaseEnv()
  std::string dir;                // working folder; empty keeps the test's
  std::string stdin_path = "/dev/null";
  int timeout_seconds = 60;  // the child is killed after this
  // Above 0: standard output is a pseudo-terminal this many columns wide, which passes the bytes
  // on unchanged (no line end translation), instead of a pipe.
  int terminal_columns = 0;
  // Not empty: once standard output holds this text, the child's process group gets SIGINT, as
  // from Ctrl-C on a terminal.
  std::string interrupt_when;
};

struct Outcome {
  std::string out;
  std::string err;
  bool exited = false;  // false: ended by a signal (or killed at the timeout)
  int status = -1;      // exit status when exited
  int signal = 0;
};

Outcome Execute(const Run& run);

// text without the status line a terminal got: every stretch from a carriage return to the
// clearing to the end of the line ("\r...\033[K") is taken out. The pieces taken out are added
// to *status when given.
std::string WithoutStatus(const std::string& text, std::vector<std::string>* status = nullptr);

// The test's own environment without the variables that steer the launcher (ZELKA_*, proxies,
// HOME), plus HOME set to home.
std::vector<std::string> BaseEnv(const std::string& home);

// <binary dir>/testbin/zelka-launcher: the launcher built with the test key, version 0.1.2.
std::string TestLauncher();
// <binary dir>/testbin/next/zelka-launcher: the same with version 0.1.3.
std::string NextLauncher();
// <binary dir>/testbin/zelka-crashing-launcher: prints 0.1.3 on -version, crashes otherwise.
std::string CrashingLauncher();
// <binary dir>/testbin/zelka-late-crashing-launcher: prints 0.1.3 on -version, otherwise runs
// NextLauncher() with its arguments and crashes after it.
std::string LateCrashingLauncher();
// <binary dir>/bin/zelka-launcher: the launcher as shipped (built-in settings).
std::string ShippedLauncher();

// Copies a file with its permission bits; returns false on failure.
bool CopyExecutable(const std::string& from, const std::string& to);

}  // namespace e2e
