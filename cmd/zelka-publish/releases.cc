// The archive of releases in a publish folder: every manifest that build publishes is kept under
// releases/<version>/ with its signature document, and promote, rollback, list and prune work on
// that archive. The release serial orders the archive: each publication, build or promote, gets
// a serial above every earlier one, so the release with the highest serial is the one made
// current last.
//
// Nothing here trusts a document it did not verify: every archived pair and the current pair are
// authenticated with the public key the launchers carry before anything is decided from them.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>

#include "cmd/zelka-publish/publish.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/encode.h"
#include "internal/platform/fs.h"
#include "internal/platform/lock.h"

namespace publish {

namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;
using base::Error;

std::string releaseDir(const std::string& out, std::string_view name) {
  return fs::Join(fs::Join(out, kReleasesDir), name);
}

// Why the release folder, whose pair did not read as one (err), is a publication that did not
// finish rather than one that does not verify; empty when it is not. A publication writes the
// documents to staging files, then renames them into place, manifest first: stopped before the
// last rename, it leaves a document missing, or a new manifest beside the signatures of the old
// one with the staging file of the new signatures still there.
std::string unfinished(const std::string& folder, const Error& err) {
  const std::string manifest_path = fs::Join(folder, kManifestName);
  if (!fs::Stat(manifest_path).ok()) return std::string(kManifestName) + " is missing";
  if (!fs::Stat(manifest_path + ".sig").ok() && !fs::Stat(manifest_path + ".sigs").ok()) {
    return std::string(kManifestName) + ".sig is missing";
  }
  if (!err.Is(manifest::ErrUntrustedManifest)) return "";
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".part")) {
      return "its pair does not verify and a staging file is left: a publication into it stopped "
             "between its renames";
    }
  }
  return "";
}

// Writes the manifest into folder as manifest.json and each signature document beside it
// (name suffix, text), all renamed into place back to back, the manifest first; then removes
// the signature documents named in stale.
Error writePair(const std::string& folder, const std::string& document,
                const std::vector<std::pair<std::string, std::string>>& sigs,
                const std::vector<std::string>& stale = {}) {
  if (Error err = fs::MkdirAll(folder, 0755)) return err;
  const std::string manifest_path = fs::Join(folder, kManifestName);
  base::Result<fs::StagedFile> staged_manifest = stageHidden(manifest_path, document);
  if (!staged_manifest.ok()) return staged_manifest.error();
  std::vector<fs::StagedFile> staged_sigs;
  for (const auto& [suffix, text] : sigs) {
    base::Result<fs::StagedFile> f = stageHidden(manifest_path + suffix, text);
    if (!f.ok()) return f.error();
    staged_sigs.push_back(std::move(*f));
  }
  // Moved into place back to back: a launcher gets a mismatched pair only when its two
  // requests (manifest, then signature) straddle these renames, and then it asks once more.
  if (Error err = staged_manifest->Commit(manifest_path)) return err;
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (Error err = staged_sigs[i].Commit(manifest_path + sigs[i].first)) return err;
  }
  for (const std::string& suffix : stale) {
    Error err = fs::Remove(manifest_path + suffix);
    if (err && !err.Is(fs::ErrNotExist)) return err;
  }
  return {};
}

// The pair in folder, authenticated.
base::Result<Release> readPair(const std::string& folder, const Trusted& t) {
  std::string manifest_path = fs::Join(folder, kManifestName);
  base::Result<std::string> document = fs::ReadFile(manifest_path);
  if (!document.ok()) return document.error();
  base::Result<manifest::Manifest> m = authenticatePair(t, folder, *document);
  if (!m.ok()) return m.error();
  return Release{m->Version, std::move(*m), std::move(*document)};
}

// A publish folder as the commands see it, everything in it authenticated.
struct Archive {
  Trusted trust;
  Signing signing;                            // for the commands that sign
  std::vector<Release> releases;              // highest serial first
  std::vector<Incomplete> incomplete;         // release folders a publication did not finish
  std::optional<Release> current;             // manifest.json, when there is one
  const Release* archived_current = nullptr;  // the archived release whose bytes it has

  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
};

// Reads the keys, every archived release and the current manifest. A missing current manifest
// is an error only when need_current is set.
base::Error openArchive(const ReleaseOptions& o, bool signing, bool need_current, Archive& a) {
  base::Result<Trusted> t = folderTrust(o.out, o.public_key);
  if (!t.ok()) return t.error();
  a.trust = std::move(*t);
  if (signing) {
    if (o.key_file.empty()) {
      return Error::New("no private key: give -key FILE or set ZELKA_SIGNING_KEY_FILE");
    }
    base::Result<Signing> keys = signingKeys(a.trust, o.key_file, o.legacy_key_file);
    if (!keys.ok()) return keys.error();
    a.signing = *keys;
  }
  base::Result<std::vector<Release>> releases = readReleases(o.out, a.trust, &a.incomplete);
  if (!releases.ok()) return releases.error();
  a.releases = std::move(*releases);
  base::Result<Release> current = readPair(o.out, a.trust);
  if (!current.ok()) {
    return need_current || !current.error().Is(fs::ErrNotExist) ? current.error() : Error();
  }
  a.current = std::move(*current);
  for (const Release& r : a.releases) {
    if (r.document == a.current->document) a.archived_current = &r;
  }
  return {};
}

// The line for a release folder that a publication did not finish.
std::string incompleteLine(const std::string& out, const Incomplete& i) {
  return base::Format("! %s  incomplete, skipped: %s; remove %s\n", i.name.c_str(), i.why.c_str(),
                      releaseDir(out, i.name).c_str());
}

// Publishes the archived release anew under the next serial.
base::Result<std::string> republish(const ReleaseOptions& o, const Archive& a, const Release& r) {
  const std::vector<Release>& releases = a.releases;
  base::Result<int64_t> validity = parseValidity(o.valid_for);
  if (!validity.ok()) return validity.error();
  manifest::Manifest m = r.manifest;
  base::Result<int64_t> serial = chooseSerial(currentSerial(releases, o.out), now(), o.serial);
  if (!serial.ok()) return serial.error();
  m.Serial = *serial;
  m.Expires = *validity == 0 ? 0 : now() + *validity;
  // What it lists now, measured against the whole history, not against the list it was built
  // with.
  fillRemovals(m, releases);
  // A program the program key has withdrawn since is not brought back.
  if (Error err = checkApproved(o.out, a.trust, m)) return err;
  if (Error err = publishSigned(o.out, m, a.signing)) return err;
  return summaryLine(m, 0);
}

// The file, relative to the publish folder, that a URL of a manifest names; empty for a full URL.
std::string folderPath(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return "";
  std::string path = unescapePath(url);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return fs::Clean(path);
}

// Adds the keys (storeKey) of the files and chunk indexes m names in the publish folder.
void listed(const manifest::Manifest& m, std::set<std::string>& keys) {
  for (const manifest::File& f : m.Files) {
    keys.insert(storeKey(folderPath(f.URL)));
    if (f.Chunks) keys.insert(storeKey(folderPath(f.Chunks->URL)));
  }
  if (m.Launcher) {
    for (const auto& build : m.Launcher->Builds)
      keys.insert(storeKey(folderPath(build.second.URL)));
  }
}

}  // namespace

base::Result<fs::StagedFile> stageHidden(const std::string& path, std::string_view data) {
  std::string hidden = fs::Base(path);
  hidden.insert(hidden.begin(), '.');
  base::Result<fs::StagedFile> f =
      fs::StagedFile::CreateUnique(fs::Join(fs::Dir(path), hidden), 0644);
  if (!f.ok()) return f.error();
  if (Error err = f->Write(data)) return err;
  if (Error err = f->Close(true)) return err;
  return f;
}

base::Error checkReleaseName(std::string_view version) {
  if (manifest::SafePath(version) || version.find('/') != std::string_view::npos ||
      version[0] == '.') {
    return Error::New(
        base::Format("version %s cannot name a release folder: use one name without "
                     "\"/\", \":\" or \"\\\" that does not start with \".\"",
                     base::Quote(version).c_str()));
  }
  return {};
}

base::Result<std::vector<Release>> readReleases(const std::string& out, const Trusted& t,
                                                std::vector<Incomplete>* incomplete) {
  std::vector<Release> releases;
  std::string dir = fs::Join(out, kReleasesDir);
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory) return releases;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Hidden entries are staging files or a desktop's own; a file is none of ours (notes.txt).
    std::error_code type_ec;
    if (name.starts_with(".") || !it->is_directory(type_ec)) continue;
    base::Result<Release> r = readPair(it->path().string(), t);
    if (!r.ok()) {
      std::string why = unfinished(it->path().string(), r.error());
      if (why.empty()) return r.error().Wrap("release " + name);
      if (incomplete) incomplete->push_back({name, why});
      continue;
    }
    if (r->name != name) {
      return Error::New(base::Format("release %s: the manifest in it has version %s", name.c_str(),
                                     r->name.c_str()));
    }
    releases.push_back(std::move(*r));
  }
  if (ec) return Error::New("read " + dir + ": " + ec.message());
  if (incomplete) {
    std::sort(incomplete->begin(), incomplete->end(),
              [](const Incomplete& a, const Incomplete& b) { return a.name < b.name; });
  }
  std::sort(releases.begin(), releases.end(), [](const Release& a, const Release& b) {
    return a.manifest.Serial != b.manifest.Serial ? a.manifest.Serial > b.manifest.Serial
                                                  : a.name < b.name;
  });
  return releases;
}

base::Error publishSigned(const std::string& out, const manifest::Manifest& m,
                          const Signing& signing) {
  std::string document = manifest::Encode(m);
  if (static_cast<int64_t>(document.size()) > manifest::kManifestLimit) {
    return Error::New(base::Format("manifest of %zu bytes is over the launcher's limit of %lld",
                                   document.size(),
                                   static_cast<long long>(manifest::kManifestLimit)));
  }
  if (base::Result<manifest::Manifest> back = manifest::Parse(document); !back.ok()) {
    return back.error().Wrap("written manifest does not read back");
  }
  // The online key's signatures document for launchers with root keys, then the one signature
  // launchers without them read.
  std::vector<std::pair<std::string, std::string>> sigs;
  std::vector<std::string> stale;
  if (signing.online) {
    base::Result<trust::Signature> s = trust::Sign(signing.key, document);
    if (!s.ok()) return s.error();
    sigs.emplace_back(".sigs", trust::EncodeSignatures({*s}));
  }
  if (const std::optional<Seed> single = signing.online ? signing.legacy : signing.key) {
    base::Result<std::array<uint8_t, 64>> sig = crypto::Ed25519Sign(
        *single, std::span(reinterpret_cast<const uint8_t*>(document.data()), document.size()));
    if (!sig.ok()) return sig.error();
    sigs.emplace_back(".sig", crypto::Base64Encode(*sig) + "\n");
  } else {
    // Left in place it would no longer match: a launcher without root keys would take the new
    // manifest for a forgery, where without it the server only looks unreachable.
    stale.push_back(".sig");
  }
  // The archive first: a current manifest is always one that can be promoted again.
  if (Error err = writePair(releaseDir(out, m.Version), document, sigs, stale)) return err;
  if (Error err = writePair(out, document, sigs, stale)) return err;
  return checkPublished(out, document, signing);
}

base::Error publishSigned(const std::string& out, const manifest::Manifest& m, const Seed& seed) {
  Signing signing;
  signing.key = seed;
  return publishSigned(out, m, signing);
}

std::string summaryLine(const manifest::Manifest& m, int64_t new_bytes) {
  int64_t bytes = 0;
  for (const manifest::File& f : m.Files) bytes += f.Size;
  std::string launcher;
  if (m.Launcher) {
    launcher = base::Format(", launcher %s (%zu builds)", m.Launcher->Version.c_str(),
                            m.Launcher->Builds.size());
  }
  return base::Format(
      "release %s is current: serial %lld, %zu files, %lld bytes%s, %lld new bytes "
      "stored\n",
      m.Version.c_str(), static_cast<long long>(m.Serial), m.Files.size(),
      static_cast<long long>(bytes), launcher.c_str(), static_cast<long long>(new_bytes));
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

base::Result<int64_t> parseValidity(std::string_view text) {
  if (text.empty()) return int64_t{0};
  const char unit = text.back();
  const int64_t scale = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : 0;
  std::string_view digits = text.substr(0, text.size() - 1);
  int64_t n = 0;
  bool ok = scale != 0 && !digits.empty() && digits.size() <= 6;
  for (char c : digits) {
    ok = ok && c >= '0' && c <= '9';
    n = n * 10 + (c - '0');
  }
  if (!ok || n == 0) {
    return Error::New(
        base::Format("validity %s: want a number of days, hours or minutes such as "
                     "30d, 12h or 90m",
                     base::Quote(text).c_str()));
  }
  return n * scale;
}

base::Result<std::string> Promote(const ReleaseOptions& o, const std::string& version) {
  base::Result<fs::FileLock> lock = lockFolder(o.out);
  if (!lock.ok()) return lock.error();
  Archive a;
  if (Error err = openArchive(o, true, false, a)) return err;
  for (const Release& r : a.releases) {
    if (r.name == version) return republish(o, a, r);
  }
  return Error::New("no release " + base::Quote(version) + " in " + fs::Join(o.out, kReleasesDir));
}

base::Result<std::string> Rollback(const ReleaseOptions& o) {
  base::Result<fs::FileLock> lock = lockFolder(o.out);
  if (!lock.ok()) return lock.error();
  Archive a;
  if (Error err = openArchive(o, true, true, a)) return err;
  if (a.archived_current == nullptr) {
    return Error::New("the current manifest (version " + a.current->name +
                      ") is not an archived release; make one current with promote");
  }
  // The release made current last before this one: the highest serial among the others.
  for (const Release& r : a.releases) {
    if (&r != a.archived_current) return republish(o, a, r);
  }
  return Error::New("no earlier release to roll back to");
}

base::Result<std::string> List(const ReleaseOptions& o) {
  Archive a;
  if (Error err = openArchive(o, false, false, a)) return err;
  const Release* now_current = a.archived_current;
  std::string report;
  if (a.current && now_current == nullptr) {
    report +=
        base::Format("current manifest: version %s, serial %lld, not archived\n",
                     a.current->name.c_str(), static_cast<long long>(a.current->manifest.Serial));
  }
  for (const Release& r : a.releases) {
    const manifest::Manifest& m = r.manifest;
    report +=
        base::Format("%s %s  serial %lld  created %s  %zu files", &r == now_current ? "*" : " ",
                     r.name.c_str(), static_cast<long long>(m.Serial),
                     m.Created.empty() ? "-" : m.Created.c_str(), m.Files.size());
    if (m.Launcher) report += "  launcher " + m.Launcher->Version;
    if (m.Expires != 0) report += "  expires " + base::UTCText(m.Expires);
    report += &r == now_current ? "  (current)\n" : "\n";
  }
  for (const Incomplete& i : a.incomplete) report += incompleteLine(o.out, i);
  if (a.releases.empty()) report += "no archived releases\n";
  return report;
}

base::Result<std::string> Prune(const ReleaseOptions& o, int64_t keep) {
  if (keep < 1) return Error::New("--keep must be 1 or more");
  base::Result<fs::FileLock> lock = lockFolder(o.out);
  if (!lock.ok()) return lock.error();
  // Without the current manifest nothing tells which files launchers are using now.
  Archive a;
  if (Error err = openArchive(o, false, true, a)) return err;
  const std::vector<Release>& releases = a.releases;

  std::set<std::string> kept_files;
  listed(a.current->manifest, kept_files);
  std::vector<std::string> removed_releases;
  for (size_t i = 0; i < releases.size(); ++i) {
    const Release& r = releases[i];
    if (static_cast<int64_t>(i) < keep || &r == a.archived_current) {
      listed(r.manifest, kept_files);
      continue;
    }
    removed_releases.push_back(r.name);
  }
  for (const std::string& name : removed_releases) {
    if (o.dry_run) continue;
    std::error_code ec;
    stdfs::remove_all(releaseDir(o.out, name), ec);
    if (ec) return Error::New("remove " + releaseDir(o.out, name) + ": " + ec.message());
  }
  // What a dry run would remove, file by file.
  std::string would;

  // Content files that no kept release lists. Hidden entries are staging files of a build.
  int64_t files = 0, bytes = 0;
  const std::string files_dir = fs::Join(o.out, "files");
  std::error_code ec;
  stdfs::recursive_directory_iterator it(files_dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  std::vector<std::string> emptied;
  for (; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(o.out).generic_string();
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      emptied.push_back(it->path().string());
      continue;
    }
    // Compared as build compares names: a file a kept release names under another spelling of
    // its stored name (written where the disk took the two for one) is kept.
    if (kept_files.count(storeKey(rel))) continue;
    std::error_code size_ec;
    uint64_t size = it->file_size(size_ec);
    if (o.dry_run) {
      would += base::Format("would remove %s (%lld bytes)\n", rel.c_str(),
                            static_cast<long long>(size_ec ? 0 : size));
    } else if (Error err = fs::Remove(it->path().string())) {
      return err;
    }
    ++files;
    bytes += size_ec ? 0 : static_cast<int64_t>(size);
  }
  if (ec) return Error::New("read " + files_dir + ": " + ec.message());
  // Folders left empty go too, deepest first; a folder that still holds something stays.
  std::sort(emptied.rbegin(), emptied.rend());
  for (const std::string& dir : o.dry_run ? std::vector<std::string>() : emptied) {
    std::error_code rm_ec;
    if (stdfs::is_empty(dir, rm_ec) && !rm_ec) stdfs::remove(dir, rm_ec);
  }

  const char* verb = o.dry_run ? "would remove" : "removed";
  std::string report;
  for (const Incomplete& i : a.incomplete) report += incompleteLine(o.out, i);
  for (const std::string& name : removed_releases) {
    report += base::Format("%s release %s\n", verb, name.c_str());
  }
  report += would;
  report += base::Format("%s %lld content files (%lld bytes); %zu releases kept\n", verb,
                         static_cast<long long>(files), static_cast<long long>(bytes),
                         releases.size() - removed_releases.size());
  return report;
}

}  // namespace publish
