// The launcher's own executable: where it is, the removal of the previous build left over from
// an earlier self-update, and the self-update itself: whether the manifest offers a newer build
// for this platform (Needed), its verified download beside the executable (Stage), a trial run
// of the downloaded build (Trial), the exchange of the two executables (Swap) and the restart of
// the new one (Restart). A build that does not run never takes the place of the executable, and
// at every moment of the exchange a launcher that starts lies at the executable's path (on file
// systems that can exchange two names in one step).
//
// Every file this package writes lies beside the resolved executable E: E + ".new.part",
// E + ".new" and E + ".old". The previous build stays at E + ".old" until the new one has
// completed a run: a new build that crashes is replaced by it again (Restore). A restarted build
// tells the launcher that restarted it when it has started the game client (Report), so that a
// crash after that point does not start the client a second time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/process.h"

namespace selfupdate {

// The running executable as an absolute path with symbolic links resolved. A relative path
// from the operating system is taken against the working folder of the process's start.
base::Result<std::string> Executable();

// Removes exe + ".old"; every failure, a missing file included, is ignored. Nothing in a
// restarted launcher (ZELKA_LAUNCHER_UPDATED_FROM set non-empty): the launcher that restarted it
// puts that build back if this one crashes.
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
                                std::string_view manifest_url, const std::string& exe, int64_t size,
                                const std::string& sha256, const std::string& url);

// The longest the trial run of a new build may take.
inline constexpr std::chrono::seconds kTrialLimit{10};

// Runs the downloaded build once as "<new_path> -version", with standard input from the null
// device and the environment without ZELKA_LAUNCHER_UPDATED_FROM, and kills it after
// kTrialLimit. It must exit with status 0 having written exactly version and a line end to
// standard output (what it writes to standard error does not count). Otherwise new_path is
// removed and the error says what the build did: "trial run of the new launcher: " followed by
// the start error, "exit status N", "killed by signal N" or "still running after 10s", with its
// output quoted and cut short, or "printed "...", want "..."".
base::Error Trial(const std::string& new_path, std::string_view version);

// Puts new_path at exe and the previous build at exe + ".old" (an earlier ".old" is removed
// first). Where the file system can, the two names are exchanged in one step and the previous
// build, now at new_path, is then renamed to exe + ".old"; when that rename fails the exchange
// is undone and the error is "move current launcher aside: %w". A failed exchange is "install
// new launcher: %w"; nothing has changed then. Elsewhere exe is renamed to exe + ".old" ("move
// current launcher aside: %w") and new_path to exe ("install new launcher: %w", after renaming
// the previous build back).
base::Error Swap(const std::string& exe, const std::string& new_path);

// How a restarted launcher ended, and what it told before it ended.
struct Restarted {
  platform::process::ExitStatus status;
  bool client_started = false;  // it had started the game client (Report::ClientStarted)
};

// Runs exe with args (the launcher's own arguments, program name excluded) and the environment
// plus ZELKA_LAUNCHER_UPDATED_FROM=version, waits, and returns how it ended. The child also gets
// a platform::process::Note at its kNoteFd, named by ZELKA_LAUNCHER_REPORT_FD, over which its
// Report speaks; where no note can be made it gets neither, and tells nothing. Returns an error
// when the start or the wait fails; when exe cannot be started, the previous build is first
// renamed from exe + ".old" back to exe, so the next run works.
base::Result<Restarted> Restart(const std::string& exe, const std::vector<std::string>& args,
                                std::string_view version);

// The restarted launcher's side of Restart's note. Only a restarted launcher
// (ZELKA_LAUNCHER_UPDATED_FROM set non-empty) whose ZELKA_LAUNCHER_REPORT_FD names the note's
// descriptor, and finds a pipe there it may write, speaks; in any other launcher a Report tells
// nothing, so a variable or descriptor left over from somewhere else never stands for a start.
class Report {
 public:
  // Takes the note named by ZELKA_LAUNCHER_REPORT_FD, and removes the variable from the
  // environment so that no program this launcher starts (the game client) sees it. Call once,
  // at the start of the program, before any other thread runs.
  static Report Take();

  // Tells the launcher that restarted this one that the game client has been started. Called
  // right after the start succeeded, so it never stands for a start that did not happen; a
  // launcher that is gone, or a note that cannot be written, only costs the second start this
  // prevents.
  void ClientStarted();

 private:
  std::optional<platform::process::NoteWriter> note_;
};

// How a restarted launcher ended, as the launcher that restarted it acts on it.
enum class Ending {
  kExited,   // with an exit code, which becomes the launcher's
  kCrashed,  // by a signal of a fault in the program (SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE,
             // SIGTRAP, SIGSYS): the previous build goes back and the run goes on without it
  kStopped,  // by any other signal (interrupt, termination, kill): the launcher ends with 255
};
Ending Classify(const platform::process::ExitStatus& status);

// Puts the previous build back at exe: exe + ".old" is renamed over exe, which replaces the new
// build in one step. Error: "restore previous launcher: %w".
base::Error Restore(const std::string& exe);

}  // namespace selfupdate
