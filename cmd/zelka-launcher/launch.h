// The launch stage: the game data folder (option, environment, saved settings, usual places,
// or a question on the terminal), the saved settings file, and the start of the game client.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/manifest/manifest.h"
#include "internal/selfupdate/selfupdate.h"

namespace launcher {

struct LaunchOptions {
  std::string uo_dir;                            // value of -uo-dir
  bool yes = false;                              // -yes: never ask
  bool wait = false;                             // -wait: wait for the client
  std::string root;                              // install root, absolute
  const manifest::Manifest* manifest = nullptr;  // when one was fetched
  std::vector<std::string> passthrough;          // arguments left after option parsing
  // Told when the client has been started (a restarted launcher tells the one that restarted it).
  selfupdate::Report* report = nullptr;
};

// True when nothing of the shard is installed in root: neither the state file nor the default
// client program is there (without a manifest no other program is known).
bool nothingInstalled(const std::string& root);

// Resolves the data folder, builds the client command and starts the client with the launcher's
// environment and output, its standard input from the null device, in the folder of its program.
// Without wait it returns at once and the client runs on; with wait it waits for the client and
// fails unless it exited with status 0.
base::Error launchStage(const LaunchOptions& options);

}  // namespace launcher
