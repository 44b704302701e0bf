#include "internal/selfupdate/selfupdate.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/download/download.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace selfupdate {

namespace {

constexpr const char* kUpdatedFromVar = "ZELKA_LAUNCHER_UPDATED_FROM";

// The process-wide client of the self-update. It is never destroyed: the process may end from
// inside Restart, and no connection needs an orderly close.
http::Client& defaultClient() {
  static http::Client* client =
      new http::Client(http::DefaultSettings());
  return *client;
}

// The name part of a "NAME=value" entry; an entry without "=" is its own name.
std::string_view envName(std::string_view entry) {
  // A name never starts with "=": a leading one belongs to the name.
  size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  return entry.substr(0, eq);
}

// The child's environment: env with every entry of the hand-over variable replaced by one
// carrying version, and of every name that occurs more than once only its last entry, so the
// child sees the same value whichever occurrence its lookup would find.
std::vector<std::string> childEnv(std::vector<std::string> env, std::string_view version) {
  env.push_back(std::string(kUpdatedFromVar) + "=" + std::string(version));
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->empty()) continue;
    if (!seen.insert(envName(*it)).second) continue;
    kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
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

void CleanupOld(const std::string& exe) { (void)platform::fs::Remove(exe + ".old"); }

Offer Needed(const manifest::Manifest& m, std::string_view running_version,
             std::string_view platform) {
  if (!m.Launcher) return {};
  if (!platform::process::Getenv(kUpdatedFromVar).empty()) return {};
  auto it = m.Launcher->Builds.find(std::string(platform));
  if (it == m.Launcher->Builds.end()) return {};
  return Offer{it->second, manifest::CompareVersions(m.Launcher->Version, running_version) > 0};
}

base::Result<std::string> Stage(const base::Context& ctx, http::Client* client,
                                std::string_view manifest_url, const std::string& exe,
                                int64_t size, const std::string& sha256, const std::string& url) {
  if (client == nullptr) client = &defaultClient();
  const std::string resolved = manifest::ResolveURL(manifest_url, url);
  const std::string part = exe + ".new.part";

  // The download is flushed before it can become the launcher: a build torn by a power loss
  // after the exchange would leave the player without a launcher that starts.
  base::Result<download::Received> got = download::Fetch(
      ctx, *client, {.url = resolved, .path = part, .mode = 0755, .size = size, .sha256 = sha256});
  if (!got.ok()) return got.error();
  switch (got->mismatch) {
    case download::Received::Mismatch::kNone:
      break;
    case download::Received::Mismatch::kSize:
      return base::Error::New(base::Format("launcher size %lld, want %lld",
                                           static_cast<long long>(got->size),
                                           static_cast<long long>(size)));
    case download::Received::Mismatch::kDigest:
      return base::Error::New("launcher sha256 mismatch");
  }

  (void)platform::fs::Chmod(part, 0755);
  std::string new_path = exe + ".new";
  if (base::Error rename_err = platform::fs::Rename(part, new_path)) {
    (void)platform::fs::Remove(part);
    return rename_err;
  }
  return new_path;
}

base::Error Swap(const std::string& exe, const std::string& new_path) {
  const std::string old = exe + ".old";
  (void)platform::fs::Remove(old);
  if (base::Error err = platform::fs::Rename(exe, old)) {
    return err.Wrap("move current launcher aside");
  }
  if (base::Error err = platform::fs::Rename(new_path, exe)) {
    (void)platform::fs::Rename(old, exe);
    return err.Wrap("install new launcher");
  }
  return {};
}

base::Error Restart(const std::string& exe, const std::vector<std::string>& args,
                    std::string_view version) {
  platform::process::StartOptions options;
  options.program = exe;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(exe);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = childEnv(platform::process::Environ(), version);
  // Standard streams, working folder and process group stay the launcher's own, and the child
  // is bound to no deadline.
  auto child = platform::process::Start(options);
  if (!child.ok()) return child.error();
  auto status = platform::process::Wait(*child);
  if (!status.ok()) return status.error();
  // A child ended by a signal is reported as -1, which the operating system shows as 255.
  platform::process::Exit(status->exited ? status->code : 255);
}

}  // namespace selfupdate
