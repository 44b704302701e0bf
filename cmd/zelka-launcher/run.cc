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
#include "internal/platform/lock.h"
#include "internal/platform/process.h"
#include "internal/platform/terminal.h"
#include "internal/pubkey/pubkey.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/trust/trust.h"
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

// The install folder's lock: the folder itself, and updater::kLockFile in it, which launchers
// from before the folder lock take alone. Taking both keeps every launcher, old or new, out of
// a folder another one works on; the folder first, so two launchers never wait for each other.
struct InstallLock {
  std::optional<platform::fs::FolderLock> folder;
  std::optional<platform::fs::FileLock> file;

  // The file first: a launcher that waits for the folder then finds the file free (or held by
  // an older launcher, which it waits for).
  void Release() {
    file.reset();
    folder.reset();
  }
};

// Takes lock L on path for lockInstall, waiting while another launcher holds it, with one line
// for the whole of lockInstall (*said). Errors: one of taking it, or ctx's end while waiting.
template <typename L>
base::Result<std::optional<L>> takeLock(const base::Context& ctx, const std::string& path,
                                        bool* said) {
  base::Result<std::optional<L>> got = L::TryLock(path);
  if (!got.ok() || got->has_value()) return got;
  if (!*said) logf("baska bir launcher bu klasoru guncelliyor, bitmesi bekleniyor");
  *said = true;
  base::Result<L> waited = L::Lock(ctx, path);
  if (!waited.ok()) return waited.error();
  return std::optional<L>(std::move(*waited));
}

// The install folder's lock, taken before anything under root is written: one launcher at a
// time works on a folder. A second one waits for the first, saying so, within the run's
// deadline; that wait running out is fatal. Whatever stands at the lock file's place, the
// folder lock still holds; a thing there that cannot be locked (a folder, a link, a file this
// launcher may not read) is named in a line, so the player can remove it for older launchers'
// sake. Only where the folder itself cannot be locked (a file system without locks) does the
// run go on without a lock, saying so, since the player may still start the game from what is
// installed.
base::Result<InstallLock> lockInstall(const base::Context& ctx, const std::string& root) {
  (void)platform::fs::MkdirAll(root, 0755);
  bool said = false;
  InstallLock held;
  base::Result<std::optional<platform::fs::FolderLock>> folder =
      takeLock<platform::fs::FolderLock>(ctx, root, &said);
  if (!folder.ok() && ctx.Done()) return folder.error().Wrap("kurulum klasoru kilitlenemedi");
  if (folder.ok()) held.folder = std::move(*folder);

  const std::string path = platform::fs::Join(root, updater::kLockFile);
  base::Result<std::optional<platform::fs::FileLock>> file =
      takeLock<platform::fs::FileLock>(ctx, path, &said);
  if (!file.ok() && ctx.Done()) return file.error().Wrap("kurulum klasoru kilitlenemedi");
  if (file.ok()) {
    held.file = std::move(*file);
  } else if (file.error().Is(platform::fs::ErrLockInTheWay)) {
    logf("kilit dosyasinin yerinde baska bir sey var: %s -- bunu silin (%s)", path,
         file.error().message());
  }
  // Otherwise a file that cannot be made goes unsaid: the folder lock holds, and in a folder
  // nobody may write (the usual cause) older launchers cannot make their file either.
  if (!held.folder && !held.file) {
    logf("kurulum klasoru kilitlenemedi, kilitsiz devam: %s", folder.error().message());
  }
  return held;
}

// What the self-update stage leaves to the run: the error of a restart that failed, or the
// install state to go on from when it changed (after a new build crashed), and whether the new
// build had started the game client before it crashed (the run then ends).
struct SelfUpdated {
  base::Error err;
  std::optional<updater::state> state;
  bool client_started = false;
};

// The self-update stage. Returns when the run goes on with this launcher; a restarted build
// that exited, or was stopped, ends the process with its status. The lock is let go before the
// restart (the restarted launcher takes it itself) and taken again when the new build crashed.
SelfUpdated selfUpdate(const base::Context& ctx, const updater::Updater& u,
                       const manifest::Manifest& m, const Options& o, const std::string& exe,
                       const std::vector<std::string>& args, const updater::state& st,
                       InstallLock& lock) {
  selfupdate::Offer offer =
      selfupdate::Needed(m, buildinfo::LauncherVersion(), buildinfo::HostPlatform());
  if (!offer.needed) return {};
  if (!st.CrashedLauncher.empty() && offer.build.SHA256 == st.CrashedLauncher) {
    logf("launcher %s bu kurulumda daha once coktugu icin denenmiyor", m.Launcher->Version);
    return {};
  }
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
    return {};
  }
  logf("launcher yenilendi, yeniden baslatiliyor");
  // Handing the lock to the child would need a descriptor that survives its start; the child
  // takes it anew instead, and a launcher started meanwhile may come first.
  lock.Release();
  base::Result<selfupdate::Restarted> ended =
      selfupdate::Restart(exe, args, buildinfo::LauncherVersion());
  if (!ended.ok()) return {ended.error(), std::nullopt};
  switch (selfupdate::Classify(ended->status)) {
    case selfupdate::Ending::kExited: platform::process::Exit(ended->status.code);
    case selfupdate::Ending::kStopped: platform::process::Exit(255);
    case selfupdate::Ending::kCrashed: break;
  }
  // The previous build goes back at once, so that the player's next start works whatever
  // happens to this run.
  if (base::Error restore = selfupdate::Restore(exe)) {
    logf("yeni launcher calisirken coktu (sinyal %d), onceki surum geri konamadi: %s",
         ended->status.signal, restore.message());
  } else {
    logf("yeni launcher calisirken coktu (sinyal %d), onceki surume donuldu", ended->status.signal);
  }
  // The new build had done the whole run, the file update included, when it started the client:
  // what is left is to keep its digest, not to start the game a second time.
  if (ended->client_started) {
    logf("istemci yeni launcher tarafindan zaten baslatilmisti, tekrar baslatilmiyor");
  }
  base::Result<InstallLock> relocked = lockInstall(ctx, u.Root);
  if (!relocked.ok()) return {relocked.error(), std::nullopt};
  lock = std::move(*relocked);  // lock was released: nothing is let go here
  // The crashed build may have changed the state file; it is read again, and keeps the build's
  // digest whatever becomes of the rest of the run.
  updater::state now = u.loadState();
  now.CrashedLauncher = offer.build.SHA256;
  now.Changed = true;
  u.saveState(now);
  return {{}, std::move(now), ended->client_started};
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
  // First of all, so that no program this launcher starts sees the variable that names it.
  selfupdate::Report report = selfupdate::Report::Take();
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

  // A relative root could only be taken against a working folder that cannot be determined, and
  // every later stage would write somewhere unknown: stop instead.
  base::Result<std::string> root =
      platform::fs::Abs(o.dir.empty() ? platform::fs::Dir(*exe) : o.dir);
  if (!root.ok()) return root.error().Wrap("kurulum klasoru belirlenemedi");

  base::Result<std::vector<uint8_t>> key = manifest::ParsePublicKey(base::TrimSpace(pubkey::Hex()));
  if (!key.ok()) return key.error().Wrap("embedded public key");
  base::Result<trust::Roots> roots = trust::ParseRoots(pubkey::RootKeys(), pubkey::RootThreshold());
  if (!roots.ok()) return roots.error().Wrap("embedded root keys");

  updater::Updater u;
  u.ManifestURL = o.manifest;
  u.Root = *root;
  u.PublicKey = std::move(*key);
  u.Roots = std::move(*roots);
  u.UserAgent = buildinfo::UserAgent();
  u.Executable = *exe;
  u.Logf = consoleLine;
  // A terminal gets the live progress line and the hints; a pipe or a file only the lines.
  const bool terminal = platform::terminal::StdoutIsTerminal();
  if (terminal) u.Progress = TerminalProgress();

  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kRunDeadline);
  base::CancelOnExit release(ctx);

  base::Result<InstallLock> locked = lockInstall(ctx, *root);
  if (!locked.ok()) return locked.error();
  InstallLock lock = std::move(*locked);
  // Under the lock, so never while another launcher on this folder exchanges the builds.
  selfupdate::CleanupOld(*exe);

  std::optional<manifest::Manifest> m;
  updater::state st;          // as the manifest retrieval found it
  updater::FoundFiles found;  // what it found on the disk at the paths st lists
  if (base::Result<updater::Fetched> fetched = u.FetchManifest(ctx); fetched.ok()) {
    m = std::move(fetched->Manifest);
    st = std::move(fetched->State);
    found = std::move(fetched->Found);
  } else if (fetched.error().Is(updater::ErrUntrustedManifest)) {
    return fetched.error().Wrap(
        "guncelleme reddedildi (imza/manifest gecersiz), hicbir dosya degistirilmedi");
  } else if (fetched.error().Is(updater::ErrStaleManifest)) {
    logf("sunucudaki guncelleme kurulu surumden eski, kurulu surumle devam: %s",
         fetched.error().message());
  } else if (fetched.error().Is(updater::ErrStaleTrust)) {
    logf("guncellemenin guven bilgileri guncel degil, kurulu surumle devam: %s",
         fetched.error().message());
  } else {
    // A first run has nothing to go on with: the player is told so, not that an installation
    // is used.
    if (nothingInstalled(*root)) {
      logf("henuz kurulum yok ve guncelleme sunucusuna ulasilamadi: %s", fetched.error().message());
    } else {
      logf("guncelleme sunucusuna ulasilamadi, kurulu surumle devam: %s",
           fetched.error().message());
    }
    if (const char* hint = unreachableHint(fetched.error()); terminal && hint != nullptr) {
      logf("%s", hint);
    }
  }

  if (m && !o.no_self_update) {
    SelfUpdated updated = selfUpdate(ctx, u, *m, o, *exe, args, st, lock);
    if (updated.err) return updated.err;
    if (updated.client_started) return {};
    // A state read again after a crashed build comes with nothing found: that build may have
    // changed the files.
    if (updated.state) {
      st = std::move(*updated.state);
      found = {};
    }
  }

  if (m) {
    updater::ApplyOutcome applied = u.Apply(ctx, *m, std::move(st), std::move(found));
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
    // What the update took from files already here (chunks of the old copies, moved files)
    // rather than from the server, when it took anything.
    if (r.Reused > 0) {
      logf("%s indirilmeden guncellendi", base::FormatSize(r.Reused));
    }
    // Files of earlier releases that this one no longer lists; a pipe hears of them only when
    // there were any.
    if (terminal || r.Removed > 0) {
      logf("%lld eski dosya kaldirildi", static_cast<long long>(r.Removed));
    }
  }

  // The client never holds the install folder: a launcher started while it runs updates at once.
  lock.Release();
  if (o.no_launch) return {};
  LaunchOptions launch;
  launch.uo_dir = o.uo_dir;
  launch.yes = o.yes;
  launch.wait = o.wait;
  launch.root = *root;
  launch.manifest = m ? &*m : nullptr;
  launch.passthrough = flags.Args();
  launch.report = &report;
  return launchStage(launch);
}

}  // namespace launcher
