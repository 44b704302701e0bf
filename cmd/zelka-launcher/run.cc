#include "cmd/zelka-launcher/run.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "cmd/zelka-launcher/console.h"
#include "cmd/zelka-launcher/launch.h"
#include "cmd/zelka-launcher/progress.h"
#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/flags/flags.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/terminal.h"
#include "internal/pubkey/pubkey.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/updater/updater.h"

namespace launcher {

namespace {

// Every network operation of a run (manifest, launcher download, file update) must finish
// within this; the game client and a restarted launcher are never bound to it.
constexpr auto kRunDeadline = std::chrono::hours(2);

struct Options {
  std::string manifest;
  std::string dir;
  std::string uo_dir;
  bool no_launch = false;
  bool no_self_update = false;
  bool yes = false;
  bool wait = false;
  bool version = false;
};

// The self-update stage. Returns only when the run goes on with this launcher, or with the
// error of a restart that failed; a restart that worked ends the process.
std::optional<base::Error> selfUpdate(const base::Context& ctx, const manifest::Manifest& m,
                                      const Options& o, const std::string& exe,
                                      const std::vector<std::string>& args) {
  selfupdate::Offer offer =
      selfupdate::Needed(m, buildinfo::LauncherVersion(), buildinfo::HostPlatform());
  if (!offer.needed) return std::nullopt;
  logf("yeni launcher %s indiriliyor...", m.Launcher->Version);
  http::Settings settings = http::DefaultSettings();
  settings.user_agent = buildinfo::UserAgent();
  http::Client client(settings);
  base::Result<std::string> staged = selfupdate::Stage(
      ctx, &client, o.manifest, exe, offer.build.Size, offer.build.SHA256, offer.build.URL);
  base::Error err = staged.error();
  // A build that does not run, or answers with another version, never replaces this one.
  if (!err) err = selfupdate::Trial(*staged, m.Launcher->Version);
  if (!err) err = selfupdate::Swap(exe, *staged);
  if (err) {
    logf("launcher guncellenemedi, eski surumle devam: %s", err.message());
    return std::nullopt;
  }
  logf("launcher yenilendi, yeniden baslatiliyor");
  return selfupdate::Restart(exe, args, buildinfo::LauncherVersion());
}

// One more line after the one about an unreachable server, naming the usual cause when the
// error shows it; null when it does not.
const char* unreachableHint(const base::Error& err) {
  if (err.Is(http::ErrCertificateTime)) {
    return "bilgisayarin tarih ve saati yanlis olabilir (sunucunun sertifikasi henuz gecerli degil "
           "ya da suresi dolmus gorunuyor); saati duzeltip tekrar deneyin";
  }
  if (err.Is(http::ErrNameResolution)) {
    return "internet baglantisi yok gibi gorunuyor (sunucunun adi cozulemedi); baglantinizi "
           "kontrol edin";
  }
  if (err.Is(http::ErrProxyRefused)) {
    return "proxy sunucusu baglantiyi reddetti; HTTPS_PROXY / HTTP_PROXY ayarlarini kontrol edin";
  }
  return nullptr;
}

}  // namespace

base::Error run(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  const std::vector<std::string> args =
      argv.empty() ? std::vector<std::string>()
                   : std::vector<std::string>(argv.begin() + 1, argv.end());

  std::string default_manifest = platform::process::Getenv("ZELKA_MANIFEST_URL");
  if (default_manifest.empty()) default_manifest = buildinfo::DefaultManifestURL();

  Options o;
  flags::FlagSet flags(program);
  flags.String("manifest", &o.manifest, default_manifest, "manifest URL");
  flags.String("dir", &o.dir, "", "install folder (default: launcher's folder)");
  flags.String("uo-dir", &o.uo_dir, "", "official Ultima Online Classic data folder");
  flags.Bool("no-launch", &o.no_launch, false, "update only, do not start the client");
  flags.Bool("no-self-update", &o.no_self_update, false, "do not update the launcher itself");
  flags.Bool("yes", &o.yes, false, "never ask questions (fail instead)");
  flags.Bool("wait", &o.wait, false, "wait for the client to exit");
  flags.Bool("version", &o.version, false, "print version and exit");
  flags.Parse(args);

  if (o.version) {
    platform::terminal::WriteStdout(std::string(buildinfo::LauncherVersion()) + "\n");
    return {};
  }

  logf("ZELKA launcher %s (%s)", buildinfo::LauncherVersion(), buildinfo::HostPlatform());
  if (std::string from = platform::process::Getenv("ZELKA_LAUNCHER_UPDATED_FROM"); !from.empty()) {
    logf("launcher %s -> %s guncellendi", from, buildinfo::LauncherVersion());
  }

  base::Result<std::string> exe = selfupdate::Executable();
  if (!exe.ok()) return exe.error();
  selfupdate::CleanupOld(*exe);

  // A relative root could only be taken against a working folder that cannot be determined, and
  // every later stage would write somewhere unknown: stop instead.
  base::Result<std::string> root =
      platform::fs::Abs(o.dir.empty() ? platform::fs::Dir(*exe) : o.dir);
  if (!root.ok()) return root.error().Wrap("kurulum klasoru belirlenemedi");

  base::Result<std::vector<uint8_t>> key = manifest::ParsePublicKey(base::TrimSpace(pubkey::Hex()));
  if (!key.ok()) return key.error().Wrap("embedded public key");

  updater::Updater u;
  u.ManifestURL = o.manifest;
  u.Root = *root;
  u.PublicKey = std::move(*key);
  u.UserAgent = buildinfo::UserAgent();
  u.Logf = consoleLine;
  // A terminal gets the live progress line and the hints; a pipe or a file only the lines.
  const bool terminal = platform::terminal::StdoutIsTerminal();
  if (terminal) u.Progress = TerminalProgress();

  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kRunDeadline);
  base::CancelOnExit release(ctx);

  std::optional<manifest::Manifest> m;
  updater::state st;  // as the manifest retrieval found it
  if (base::Result<updater::Fetched> fetched = u.FetchManifest(ctx); fetched.ok()) {
    m = std::move(fetched->Manifest);
    st = std::move(fetched->State);
  } else if (fetched.error().Is(updater::ErrUntrustedManifest)) {
    return fetched.error().Wrap(
        "guncelleme reddedildi (imza/manifest gecersiz), hicbir dosya degistirilmedi");
  } else if (fetched.error().Is(updater::ErrStaleManifest)) {
    logf("sunucudaki guncelleme kurulu surumden eski, kurulu surumle devam: %s",
         fetched.error().message());
  } else {
    logf("guncelleme sunucusuna ulasilamadi, kurulu surumle devam: %s", fetched.error().message());
    if (const char* hint = unreachableHint(fetched.error()); terminal && hint != nullptr) {
      logf("%s", hint);
    }
  }

  if (m && !o.no_self_update) {
    if (std::optional<base::Error> restart_err = selfUpdate(ctx, *m, o, *exe, args)) {
      return *restart_err;
    }
  }

  if (m) {
    updater::ApplyOutcome applied = u.Apply(ctx, *m, std::move(st));
    // Before the moves no installed file has changed; once they have begun, some have, and the
    // next run completes the update (the state is not saved, so it checks every file again).
    if (applied.err && !applied.result) {
      // A folder left where a listed file now belongs stops every run until it is gone.
      if (std::string folder = updater::FolderInTheWay(applied.err); !folder.empty()) {
        logf(
            "kurulum klasorunde dosya olmasi gereken yerde bir klasor var: %s -- bu klasoru "
            "silin ya da baska bir yere tasiyin, sonra launcher'i yeniden calistirin",
            folder);
      }
      return applied.err.Wrap("guncelleme basarisiz, mevcut dosyalar korundu");
    }
    if (applied.err) {
      return applied.err.Wrap("guncelleme yarida kaldi, bir sonraki calistirmada tamamlanacak");
    }
    const updater::Result& r = *applied.result;
    logf("surum %s: %lld dosya guncel, %zu dosya guncellendi (%lld bayt)", m->Version,
         static_cast<long long>(r.UpToDate), r.Updated.size(),
         static_cast<long long>(r.Downloaded));
  }

  if (o.no_launch) return {};
  LaunchOptions launch;
  launch.uo_dir = o.uo_dir;
  launch.yes = o.yes;
  launch.wait = o.wait;
  launch.root = *root;
  launch.manifest = m ? &*m : nullptr;
  launch.passthrough = flags.Args();
  return launchStage(launch);
}

}  // namespace launcher
