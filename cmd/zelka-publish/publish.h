// The publishing side of a shard: signing keys, publish folders (content-addressed files, the
// manifest and its signature document) and checks of a published manifest. Every rule the
// launcher applies to a manifest is applied here through the same manifest package, so a
// folder this tool writes is one the launcher accepts.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace publish {

// Creates an Ed25519 key pair, writes the private key (64 hex digits and a line end) to a new
// file with permission bits 0600, refusing to replace an existing file, and returns the public
// key as the 64 hex digits a launcher build takes.
base::Result<std::string> Keygen(const std::string& private_key_path);

struct BuildOptions {
  std::string key_file;                     // private key file written by Keygen
  std::string in;                           // folder of game files
  std::string out;                          // publish folder
  std::string version;                      // version of the file set
  std::string created;                      // free text; empty: the current UTC time
  std::vector<std::string> platform_dirs;   // top-level folders of `in` holding one platform's files
  std::vector<std::string> clients;         // "platform=path" client programs
  std::vector<std::string> client_args;     // extra client arguments
  std::string launcher_version;             // offered launcher version
  std::vector<std::string> launchers;       // "platform=file" launcher builds
  bool progress = false;                    // progress lines on standard error
};

// Writes the publish folder: out/files/<sha256>/<name> for every file and launcher build (a
// file already there is kept), then manifest.json and manifest.json.sig, each moved into place
// by a rename, back to back. Nothing is written when the tree breaks a manifest rule.
base::Error Build(const BuildOptions& options);

struct VerifyOptions {
  std::string public_key;  // 64 hex digits
  std::string platform;    // whose files to report
  std::string source;      // publish folder, or the manifest URL
};

// Checks the manifest and its signature exactly as the launcher does and returns a report of
// what a launcher for the platform would install. For a folder, also checks that every
// selected file is present with its listed size.
base::Result<std::string> Verify(const VerifyOptions& options);

}  // namespace publish
