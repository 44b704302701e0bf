// The launcher's own executable: where it is, the removal of the previous build left over from
// an earlier self-update, and the self-update itself: whether the manifest offers a newer build
// for this platform (Needed), its verified download beside the executable (Stage), the exchange
// of the two executables by renames (Swap) and the restart of the new one (Restart).
//
// Every file this package writes lies beside the resolved executable E: E + ".new.part",
// E + ".new" and E + ".old".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"

namespace selfupdate {

// The running executable as an absolute path with symbolic links resolved. A relative path
// from the operating system is taken against the working folder of the process's start.
base::Result<std::string> Executable();

// Removes exe + ".old"; every failure, a missing file included, is ignored.
void CleanupOld(const std::string& exe);

struct Offer {
  manifest::Build build;  // empty when the manifest has no build for the platform
  bool needed = false;
};
// Whether the manifest offers a build for platform that orders after running_version. Never
// when ZELKA_LAUNCHER_UPDATED_FROM is set non-empty (a restarted launcher).
Offer Needed(const manifest::Manifest& m, std::string_view running_version,
             std::string_view platform);

// Downloads and verifies the build into exe + ".new.part", then renames it to exe + ".new" and
// returns that path. client may be null: the process-wide default client is used.
base::Result<std::string> Stage(const base::Context& ctx, http::Client* client,
                                std::string_view manifest_url, const std::string& exe,
                                int64_t size, const std::string& sha256, const std::string& url);

// Moves exe aside to exe + ".old" and new_path to exe, renaming back when the second fails.
base::Error Swap(const std::string& exe, const std::string& new_path);

// Runs exe with args (the launcher's own arguments, program name excluded) and the environment
// plus ZELKA_LAUNCHER_UPDATED_FROM=version, waits, and exits with the child's status (255 when
// a signal ended it). Returns only when the start or the wait fails.
base::Error Restart(const std::string& exe, const std::vector<std::string>& args,
                    std::string_view version);

}  // namespace selfupdate
