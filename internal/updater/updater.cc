// The Updater record's client and log hook, and the retrieval of the signed manifest.

#include "internal/updater/updater.h"

#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/fs.h"
#include "internal/updater/updater_internal.h"

namespace updater {

namespace fs = platform::fs;

namespace {

// The look-ahead's work, handed from the thread that loads the state to the thread that fetched
// the manifest, which takes part in it once it has nothing else to do.
class handOff {
 public:
  // Ends the hand-off when the loading ends, whether work was given or not.
  class Closer {
   public:
    explicit Closer(handOff& h) : h_(h) {}
    ~Closer() { h_.Give(nullptr); }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

   private:
    handOff& h_;
  };

  // Hands the work over; only the first call counts.
  void Give(std::shared_ptr<lookupWork> work) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (given_) return;
    work_ = std::move(work);
    given_ = true;
    ready_.SignalAll();
  }

  // Waits for the work, or for the loading to end without any, and helps with what is left.
  void Help() EXCLUDES(mu_) {
    std::shared_ptr<lookupWork> work;
    {
      base::MutexLock lock(mu_);
      while (!given_) ready_.Wait(mu_);
      work = work_;
    }
    if (work) work->Help();
  }

 private:
  base::Mutex mu_;
  base::CondVar ready_;
  std::shared_ptr<lookupWork> work_ GUARDED_BY(mu_);
  bool given_ GUARDED_BY(mu_) = false;
};

}  // namespace

const base::Error ErrSHA256Mismatch = base::Error::New("sha256 mismatch");
const base::Error ErrStaleManifest = base::Error::New("stale manifest");
const base::Error ErrFolderInTheWay =
    base::Error::New("a folder stands where a listed file belongs");

// The error is "<folder> is a folder, expected a file", wrapping an error whose text is the
// folder alone and which wraps the sentinel: the link right above the sentinel holds the path.
base::Error folderInTheWay(const std::string& path) {
  return base::Error::WrapText(base::Format("%s is a folder, expected a file", path.c_str()),
                               base::Error::WrapText(path, ErrFolderInTheWay));
}

std::string FolderInTheWay(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    const base::Error inner = e.Unwrap();
    if (inner && !inner.Unwrap() && inner.Is(ErrFolderInTheWay)) return e.message();
  }
  return {};
}

http::Client& Updater::http() const {
  if (HTTPClient) return *HTTPClient;
  if (!own_client_) {
    http::Settings settings = http::UpdaterSettings();
    settings.user_agent = UserAgent;
    own_client_ = std::make_shared<http::Client>(std::move(settings));
  }
  return *own_client_;
}

base::Result<Fetched> Updater::FetchManifest(const base::Context& ctx) const {
  const manifest::Kept kept{fs::Join(Root, kKeptManifest), fs::Join(Root, kKeptValidators)};
  // The state file is read, and the files it lists looked up, while the requests are under way
  // and the manifest is checked: none of it needs the manifest. On a run with nothing to do,
  // that is most of the run. Once the manifest is in hand, this thread takes part in the
  // lookups still to be made.
  struct installed {
    state st;
    FoundFiles found;
  };
  std::future<installed> loading;
  auto hand = std::make_shared<handOff>();
  bool beside = false;
  if (!Root.empty()) {
    auto load = [this, hand] {
      handOff::Closer close(*hand);
      installed in{loadState(), {}};
      in.found = lookAhead(
          *this, in.st, [&hand](std::shared_ptr<lookupWork> work) { hand->Give(std::move(work)); });
      return in;
    };
    try {
      loading = std::async(std::launch::async, load);
      beside = true;
    } catch (const std::system_error&) {
      loading = std::async(std::launch::deferred, load);
    }
  }
  base::Result<trusted> signers = trustedSigners(*this, ctx);
  base::Result<manifest::Signed> got =
      signers.ok() ? manifest::Fetch(ctx, http(), ManifestURL, signers->signers, RefetchPause,
                                     Root.empty() ? nullptr : &kept)
                   : base::Result<manifest::Signed>(signers.error());
  // The kept key document stood in for one that could not be fetched: a manifest its keys did
  // not sign may well follow the newer one.
  if (!got.ok() && signers.ok() && signers->unreachable && got.error().Is(ErrUntrustedManifest)) {
    got = signers->unreachable;
  }
  if (beside) hand->Help();
  installed in = loading.valid() ? loading.get() : installed{};
  if (!got.ok()) return got.error();
  // An old signed pair stays authentic for ever; a cache or a replay that serves one must not
  // take an installation back.
  const manifest::Manifest& m = got->manifest;
  const int64_t installed_serial = installedSerial(*this, in.st);
  if (m.Serial < installed_serial) {
    return base::Error::WrapText(
        base::Format("%s: release serial %lld is older than serial %lld already installed",
                     ErrStaleManifest.message().c_str(), static_cast<long long>(m.Serial),
                     static_cast<long long>(installed_serial)),
        ErrStaleManifest);
  }
  if (m.Expires != 0 && std::time(nullptr) >= m.Expires) {
    return base::Error::WrapText(
        base::Format("%s: expired at %s", ErrStaleManifest.message().c_str(),
                     base::UTCText(m.Expires).c_str()),
        ErrStaleManifest);
  }
  // What runs as a program needs the program key's word besides the online key's.
  if (signers->program) {
    if (base::Error err = checkPrograms(*this, ctx, *signers->program, m)) return err;
  }
  // Kept as soon as it is accepted, whatever becomes of the update: it is what the server
  // publishes, not what is installed, and the next run trusts it no more than a fetched one.
  // The folder is the one Apply creates next.
  if (!Root.empty() && !got->unchanged && !fs::MkdirAll(Root, 0755)) {
    (void)manifest::Keep(kept, *got);
  }
  return Fetched{std::move(got->manifest), std::move(got->document), std::move(in.st),
                 std::move(in.found)};
}

}  // namespace updater
