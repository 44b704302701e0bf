#include "internal/selfupdate/selfupdate.h"

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/download/download.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/selfupdate/selfupdate_internal.h"

namespace selfupdate {

namespace {

constexpr const char* kUpdatedFromVar = "ZELKA_LAUNCHER_UPDATED_FROM";
// Names the descriptor of the note a restarted launcher writes to (Report).
constexpr const char* kReportVar = "ZELKA_LAUNCHER_REPORT_FD";
// The byte a restarted launcher writes once it has started the game client.
constexpr char kClientStarted = 'c';

// The process-wide client of the self-update. It is never destroyed: the process may end from
// inside Restart, and no connection needs an orderly close.
http::Client& defaultClient() {
  static http::Client* client = new http::Client(http::DefaultSettings());
  return *client;
}

// The name part of a "NAME=value" entry; an entry without "=" is its own name.
std::string_view envName(std::string_view entry) {
  // A name never starts with "=": a leading one belongs to the name.
  size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  return entry.substr(0, eq);
}

// The child's environment: env with every entry of the hand-over variable replaced by one
// carrying version, every entry of the report variable by one naming the note's descriptor
// when the child gets a note (else none), and of every name that occurs more than once only
// its last entry, so the child sees the same value whichever occurrence its lookup would find.
std::vector<std::string> childEnv(std::vector<std::string> env, std::string_view version,
                                  bool note) {
  env.push_back(std::string(kUpdatedFromVar) + "=" + std::string(version));
  if (note) {
    env.push_back(std::string(kReportVar) + "=" + std::to_string(platform::process::kNoteFd));
  }
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->empty()) continue;
    if (!seen.insert(envName(*it)).second) continue;
    if (!note && envName(*it) == kReportVar) continue;
    kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// How much of each output stream of a trial run an error shows.
constexpr size_t kTrialOutputShown = 200;

// A stream of a trial run in double quotes, marked with "..." when the build wrote more.
std::string quoted(const std::string& text, bool cut) {
  return base::Quote(text) + (cut ? "..." : "");
}

// ", error output "..."" when the build wrote to standard error.
std::string errorOutput(const platform::process::Captured& c) {
  return c.err.empty() ? "" : ", error output " + quoted(c.err, c.err_cut);
}

// ", output "..."" and ", error output "..."" for the streams that are not empty.
std::string output(const platform::process::Captured& c) {
  return (c.out.empty() ? "" : ", output " + quoted(c.out, c.out_cut)) + errorOutput(c);
}

// "10s", or "250ms" for a limit that is not a whole number of seconds.
std::string describeLimit(std::chrono::milliseconds limit) {
  long long ms = static_cast<long long>(limit.count());
  return ms % 1000 == 0 ? base::Format("%llds", ms / 1000) : base::Format("%lldms", ms);
}

// What a trial run that did not succeed did, or an empty text when it succeeded.
std::string trialFault(const platform::process::Captured& c, std::string_view version,
                       std::chrono::milliseconds limit) {
  if (c.timed_out) return "still running after " + describeLimit(limit) + output(c);
  if (!c.status.exited) return base::Format("killed by signal %d", c.status.signal) + output(c);
  if (c.status.code != 0) return base::Format("exit status %d", c.status.code) + output(c);
  const std::string want = std::string(version) + "\n";
  if (!c.out_cut && c.out == want) return "";
  return "printed " + quoted(c.out, c.out_cut) + ", want " + base::Quote(want) + errorOutput(c);
}

}  // namespace

base::Result<std::string> Executable() {
  auto raw = platform::process::RawExecutablePath();
  if (!raw.ok()) return raw.error();
  std::string path = std::move(*raw);
  if (path.empty()) return base::Error::New("cannot find executable path");
  if (path[0] != '/') {
    auto wd = platform::process::StartupWorkingDir();
    if (!wd.ok()) return wd.error();
    if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
    path = *wd + "/" + path;
  }
  return platform::fs::EvalSymlinks(path);
}

void CleanupOld(const std::string& exe) {
  if (!platform::process::Getenv(kUpdatedFromVar).empty()) return;
  (void)platform::fs::Remove(exe + ".old");
}

Offer Needed(const manifest::Manifest& m, std::string_view running_version,
             std::string_view platform) {
  if (!m.Launcher) return {};
  if (!platform::process::Getenv(kUpdatedFromVar).empty()) return {};
  auto it = m.Launcher->Builds.find(std::string(platform));
  if (it == m.Launcher->Builds.end()) return {};
  return Offer{it->second, manifest::CompareVersions(m.Launcher->Version, running_version) > 0};
}

base::Result<std::string> Stage(const base::Context& ctx, http::Client* client,
                                std::string_view manifest_url, const std::string& exe, int64_t size,
                                const std::string& sha256, const std::string& url) {
  if (client == nullptr) client = &defaultClient();
  const std::string resolved = manifest::ResolveURL(manifest_url, url);
  const std::string part = exe + ".new.part";

  // A build that does not fit is not begun: no request, no file.
  if (base::Error err = download::CheckFreeSpace(platform::fs::Dir(exe), size)) return err;
  // The download is flushed before it can become the launcher: a build torn by a power loss
  // after the exchange would leave the player without a launcher that starts.
  base::Result<download::Received> got = download::Fetch(ctx, *client,
                                                         {.url = resolved,
                                                          .path = part,
                                                          .mode = 0755,
                                                          .size = size,
                                                          .sha256 = sha256,
                                                          .on_bytes = {},
                                                          .sync = true});
  if (!got.ok()) return got.error();
  switch (got->mismatch) {
    case download::Received::Mismatch::kNone: break;
    case download::Received::Mismatch::kSize:
      return base::Error::New(base::Format("launcher size %lld, want %lld",
                                           static_cast<long long>(got->size),
                                           static_cast<long long>(size)));
    case download::Received::Mismatch::kDigest: return base::Error::New("launcher sha256 mismatch");
  }

  (void)platform::fs::Chmod(part, 0755);
  std::string new_path = exe + ".new";
  if (base::Error rename_err = platform::fs::Rename(part, new_path)) {
    (void)platform::fs::Remove(part);
    return rename_err;
  }
  return new_path;
}

base::Error trial(const std::string& new_path, std::string_view version,
                  std::chrono::milliseconds limit) {
  platform::process::StartOptions options;
  options.program = new_path;
  options.argv = {new_path, "-version"};
  options.stdin_null = true;
  // Without the hand-over variable the build answers as it will for the player's next start.
  for (std::string& entry : platform::process::Environ()) {
    if (envName(entry) != kUpdatedFromVar) options.env.push_back(std::move(entry));
  }
  // Enough of the output to tell the version apart from anything longer.
  const size_t keep = std::max(kTrialOutputShown, version.size() + 2);
  base::Result<platform::process::Captured> ran = platform::process::Capture(options, limit, keep);
  base::Error err;
  if (!ran.ok()) {
    err = ran.error().Wrap("trial run of the new launcher");
  } else if (std::string fault = trialFault(*ran, version, limit); !fault.empty()) {
    err = base::Error::New("trial run of the new launcher: " + fault);
  }
  if (err) (void)platform::fs::Remove(new_path);
  return err;
}

base::Error Trial(const std::string& new_path, std::string_view version) {
  return trial(new_path, version, kTrialLimit);
}

base::Error swap(const std::string& exe, const std::string& new_path, bool exchange) {
  const std::string old = exe + ".old";
  (void)platform::fs::Remove(old);
  if (exchange) {
    // One step puts the new build at exe and the previous one at new_path, so a launcher that
    // starts lies at exe whenever the process stops; the previous build then moves on to old.
    base::Error err = platform::fs::Exchange(new_path, exe);
    if (!err) {
      if (base::Error moved = platform::fs::Rename(new_path, old)) {
        (void)platform::fs::Exchange(new_path, exe);
        return moved.Wrap("move current launcher aside");
      }
      return {};
    }
    if (!err.Is(platform::fs::ErrExchangeUnsupported)) return err.Wrap("install new launcher");
  }
  // Without the exchange there is a moment between the two renames with nothing at exe.
  if (base::Error err = platform::fs::Rename(exe, old)) {
    return err.Wrap("move current launcher aside");
  }
  if (base::Error err = platform::fs::Rename(new_path, exe)) {
    (void)platform::fs::Rename(old, exe);
    return err.Wrap("install new launcher");
  }
  return {};
}

base::Error Swap(const std::string& exe, const std::string& new_path) {
  return swap(exe, new_path, true);
}

base::Result<Restarted> Restart(const std::string& exe, const std::vector<std::string>& args,
                                std::string_view version) {
  // A pipe of this restart's own: nothing an earlier run wrote can be in it, and only the child
  // holds its write end.
  base::Result<platform::process::Note> note = platform::process::Note::Open();
  platform::process::StartOptions options;
  options.program = exe;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(exe);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = childEnv(platform::process::Environ(), version, note.ok());
  if (note.ok()) options.note = &*note;
  // Standard streams, working folder and process group stay the launcher's own, and the child
  // is bound to no deadline.
  auto child = platform::process::Start(options);
  if (!child.ok()) {
    // The new build passed its trial run and still cannot be started here: the previous one
    // goes back to exe, so the player's next start works.
    (void)platform::fs::Rename(exe + ".old", exe);
    return child.error();
  }
  base::Result<platform::process::ExitStatus> ended = platform::process::Wait(*child);
  if (!ended.ok()) return ended.error();
  Restarted r{*ended};
  if (note.ok()) r.client_started = note->Read().find(kClientStarted) != std::string::npos;
  return r;
}

Report Report::Take() {
  Report r;
  const std::string named = platform::process::Getenv(kReportVar);
  if (named.empty()) return r;
  platform::process::Unsetenv(kReportVar);
  if (platform::process::Getenv(kUpdatedFromVar).empty()) return r;
  if (named != std::to_string(platform::process::kNoteFd)) return r;
  r.note_ = platform::process::NoteWriter::Adopt(platform::process::kNoteFd);
  return r;
}

void Report::ClientStarted() {
  if (note_) (void)note_->Write(kClientStarted);
}

Ending Classify(const platform::process::ExitStatus& status) {
  if (status.exited) return Ending::kExited;
  switch (status.signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGABRT:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS: return Ending::kCrashed;
    default: return Ending::kStopped;
  }
}

base::Error Restore(const std::string& exe) {
  if (base::Error err = platform::fs::Rename(exe + ".old", exe)) {
    return err.Wrap("restore previous launcher");
  }
  return {};
}

}  // namespace selfupdate
