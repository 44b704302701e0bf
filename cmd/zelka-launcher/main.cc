/*
 * Hands the whole argument list, program name included, to run and turns an error into exit status
 * 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/zelka-launcher/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  base::Error err = launcher::run(args);
  if (err) {
    std::string line = "[zelka] HATA: " + err.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
