#include "cmd/zelka-publish/publish.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/crypto/crypto.h"
#include "internal/download/download.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"
#include "internal/platform/lock.h"

namespace publish {

namespace {

namespace fs = platform::fs;
using base::Error;

// "a=b" split at the first "="; an empty side is an error.
base::Result<std::pair<std::string, std::string>> splitPair(const std::string& text,
                                                            const char* what) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    return Error::New(base::Format("%s %s: want platform=value", what, base::Quote(text).c_str()));
  }
  return std::make_pair(text.substr(0, eq), text.substr(eq + 1));
}

// What Finder (.DS_Store, and ._name beside a file on a disk without extended attributes) and
// Explorer (Thumbs.db) leave in folders: never game files.
bool systemFile(std::string_view name) {
  constexpr std::string_view kThumbs = "thumbs.db";
  const bool thumbs = name.size() == kThumbs.size() &&
                      std::equal(name.begin(), name.end(), kThumbs.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == b;
                      });
  return name == ".DS_Store" || name.starts_with("._") || thumbs;
}

// The regular files below `in`, in byte order of their paths, without system files (counted in
// *skipped); a symbolic link is refused.
base::Result<std::vector<Input>> listInputs(const BuildOptions& o, int64_t* skipped) {
  namespace stdfs = std::filesystem;
  std::set<std::string> platform_dirs(o.platform_dirs.begin(), o.platform_dirs.end());
  std::vector<Input> inputs;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(o.in, stdfs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A link would arrive as a copy of what it points to, or not at all for a folder, and a
    // bundle whose links are gone no longer works; the manifest has no form for a link.
    if (it->is_symlink(type_ec)) {
      std::error_code target_ec;
      stdfs::path target = stdfs::read_symlink(it->path(), target_ec);
      return Error::New(base::Format(
          "%s is a symbolic link (to %s): links cannot be published; replace it with what it "
          "points to, or remove it",
          it->path().string().c_str(), base::Quote(target.string()).c_str()));
    }
    if (it->is_directory(type_ec)) continue;
    if (systemFile(it->path().filename().string())) {
      ++*skipped;
      continue;
    }
    if (!it->is_regular_file(type_ec)) {
      return Error::New(it->path().string() + ": not a regular file");
    }
    std::string rel = it->path().lexically_relative(o.in).generic_string();
    Input in{it->path().string(), rel, "all", false};
    if (size_t slash = rel.find('/'); slash != std::string::npos) {
      std::string top = rel.substr(0, slash);
      if (platform_dirs.count(top)) {
        in.platform = top;
        in.path = rel.substr(slash + 1);
      }
    }
    base::Result<fs::FileInfo> info = fs::Stat(in.source);
    if (!info.ok()) return info.error();
    in.exec = (info->mode & 0100) != 0;  // executable by its owner
    in.size = info->size;
    inputs.push_back(std::move(in));
  }
  if (ec) return Error::New("read " + o.in + ": " + ec.message());
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.source < b.source; });
  return inputs;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void progress(const BuildOptions& o, size_t n, size_t total, const std::string& path) {
  if (!o.progress) return;
  std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", n, total, path.c_str());
  if (n == total) std::fputc('\n', stderr);
}

}  // namespace

base::Result<Seed> readPrivateKey(const std::string& path) {
  base::Result<fs::FileInfo> info = fs::Stat(path);
  if (!info.ok()) return info.error();
  if ((info->mode & 077) != 0) {
    return Error::New("private key file " + path + " is readable by others; chmod 600 it");
  }
  base::Result<std::string> text = fs::ReadFile(path);
  if (!text.ok()) return text.error();
  base::Result<crypto::Bytes> seed = crypto::HexDecode(base::TrimSpace(*text));
  if (!seed.ok() || seed->size() != 32) {
    return Error::New("private key file " + path + " does not hold 64 hex digits");
  }
  Seed out{};
  std::copy(seed->begin(), seed->end(), out.begin());
  return out;
}

std::string unescapePath(std::string_view url) {
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() + 0 && hexValue(url[i + 1]) >= 0 &&
        hexValue(url[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2])));
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

namespace {

// A launcher reads a byte that is not valid UTF-8 back as U+FFFD, so such a text would not be
// what was signed: a file name, a platform folder, a version, a client program or argument.
Error checkUTF8(const manifest::Manifest& m) {
  auto check = [](const char* what, const std::string& text) -> Error {
    for (std::string_view rest = text; !rest.empty();) {
      const base::DecodedRune d = base::DecodeRune(rest);
      if (d.rune == 0xFFFD && d.size == 1) {
        return Error::New(
            base::Format("%s %s is not valid UTF-8", what, base::Quote(text).c_str()));
      }
      rest.remove_prefix(static_cast<size_t>(d.size));
    }
    return {};
  };
  Error err = check("version", m.Version);
  if (!err) err = check("created text", m.Created);
  for (auto it = m.Client.Exe.begin(); !err && it != m.Client.Exe.end(); ++it) {
    err = check("client platform", it->first);
    if (!err) err = check("client program", it->second);
  }
  for (size_t i = 0; !err && i < m.Client.Args.size(); ++i) {
    err = check("client argument", m.Client.Args[i]);
  }
  for (size_t i = 0; !err && i < m.Files.size(); ++i) {
    err = check("file", m.Files[i].Path);
    if (!err) err = check("platform", m.Files[i].Platform);
  }
  if (m.Launcher) {
    if (!err) err = check("launcher version", m.Launcher->Version);
    for (auto it = m.Launcher->Builds.begin(); !err && it != m.Launcher->Builds.end(); ++it) {
      err = check("launcher platform", it->first);
    }
  }
  return err;
}

// What a launcher of every platform the manifest names installs must fit on a Mac's disk: no two
// files that are one name there, no file where another needs a folder, and no staging file (a
// download goes to its path with ".part" appended) that is a file or a folder of another. The
// same check a launcher makes before it downloads, with every file to be downloaded. The Mac's
// way of comparing names is taken for every platform, as the stricter one.
Error checkNames(const manifest::Manifest& m) {
  std::set<std::string> platforms{"all"};
  for (const manifest::File& f : m.Files) platforms.insert(f.Platform.empty() ? "all" : f.Platform);
  for (const std::string& platform : platforms) {
    const std::vector<const manifest::File*> selected = m.ForPlatform(platform, true);
    if (Error err = manifest::CheckNames(selected, selected, true)) {
      return err.Wrap("platform " + platform);
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> Keygen(const std::string& private_key_path) {
  base::Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519Generate();
  if (!pair.ok()) return pair.error();
  std::string text = crypto::HexLower(pair->seed) + "\n";
  if (base::Error err = fs::WriteNewFile(private_key_path, text, 0600)) return err;
  return crypto::HexLower(pair->public_key);
}

Error Build(const BuildOptions& o, BuildReport* report) {
  BuildReport unused;
  if (report == nullptr) report = &unused;
  if (o.version.empty()) return Error::New("a version is required (-version)");
  if (Error err = checkReleaseName(o.version)) return err;
  base::Result<int64_t> validity = parseValidity(o.valid_for);
  if (!validity.ok()) return validity.error();
  base::Result<Seed> seed = readPrivateKey(o.key_file);
  if (!seed.ok()) return seed.error();
  base::Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(*seed);
  if (!pair.ok()) return pair.error();
  int64_t skipped = 0;
  base::Result<std::vector<Input>> inputs = listInputs(o, &skipped);
  if (!inputs.ok()) return inputs.error();
  if (skipped > 0) {
    report->notes.push_back(
        base::Format("left out %lld system files (.DS_Store, ._*, Thumbs.db) of %s",
                     static_cast<long long>(skipped), o.in.c_str()));
  }

  manifest::Manifest m;
  m.Format = 1;
  m.Version = o.version;
  m.Created = o.created.empty() ? base::UTCText(now()) : o.created;
  m.Expires = *validity == 0 ? 0 : now() + *validity;
  for (const std::string& c : o.clients) {
    auto kv = splitPair(c, "client");
    if (!kv.ok()) return kv.error();
    m.Client.Exe[kv->first] = kv->second;
  }
  m.Client.Args = o.client_args;
  std::map<std::string, std::string> launcher_files;
  for (const std::string& l : o.launchers) {
    auto kv = splitPair(l, "launcher");
    if (!kv.ok()) return kv.error();
    launcher_files[kv->first] = kv->second;
  }
  if (!launcher_files.empty() && o.launcher_version.empty()) {
    return Error::New("launcher builds need a launcher version (-launcher-version)");
  }

  // Every manifest rule (paths, duplicates, client programs) is checked before anything is
  // written, with placeholder digests that the real ones replace below.
  const std::string placeholder(64, '0');
  for (const Input& in : *inputs) {
    m.Files.push_back({in.path, in.platform, 0, placeholder, "files/pending", in.exec});
  }
  if (!launcher_files.empty()) {
    m.Launcher.emplace();
    m.Launcher->Version = o.launcher_version;
    for (const auto& [platform, file] : launcher_files) {
      m.Launcher->Builds[platform] = {0, placeholder, "files/pending"};
    }
  }
  if (Error err = checkUTF8(m)) return err;
  if (Error err = m.Validate()) return err;
  if (Error err = checkNames(m)) return err;
  // A client program that is not published would only show up on players' machines, as
  // "istemci bulunamadi".
  for (const auto& client : m.Client.Exe) {
    const std::string& platform = client.first;
    const std::string& exe = client.second;
    bool published = std::any_of(m.Files.begin(), m.Files.end(), [&](const manifest::File& f) {
      return f.Path == exe && f.IsFor(platform);
    });
    if (!published) {
      return Error::New(base::Format("client program %s for %s is not among the published files",
                                     base::Quote(exe).c_str(), platform.c_str()));
    }
  }

  // A launcher build among the game files would replace players' launchers, and a release
  // without it would remove them: refused by its name, and by the content of the builds offered.
  std::map<std::string, Content> hashed;  // by source
  std::vector<KnownBuild> offered;
  for (const auto& [platform, file] : launcher_files) {
    base::Result<Content> c = hashFile(file);
    if (!c.ok()) return c.error();
    hashed[file] = *c;
    offered.push_back(
        {std::move(*c), "the launcher build for " + platform + " given with -launcher"});
  }
  if (Error err = refuseLauncherInputs(o.in, *inputs, true, offered, &hashed)) return err;

  // The tree is sound. One command at a time changes the folder: from here on, what is read of
  // it stays true until the publication is in place.
  if (Error err = fs::MkdirAll(o.out, 0755)) return err;
  base::Result<fs::FileLock> lock = lockFolder(o.out);
  if (!lock.ok()) return lock.error();
  // The key that authenticates what the folder holds: without a key document, the one that
  // signs; with one, its online keys, and for releases from before it the key given, or the
  // one of launchers without root keys.
  std::string pubkey = o.public_key;
  if (pubkey.empty() && !o.legacy_key_file.empty()) {
    base::Result<Seed> legacy = readPrivateKey(o.legacy_key_file);
    if (!legacy.ok()) return legacy.error();
    pubkey = crypto::HexLower(crypto::Ed25519FromSeed(*legacy)->public_key);
  }
  if (pubkey.empty()) pubkey = crypto::HexLower(pair->public_key);
  base::Result<Trusted> trusted = folderTrust(o.out, pubkey);
  if (!trusted.ok()) return trusted.error();
  base::Result<Signing> signing = signingKeys(*trusted, o.key_file, o.legacy_key_file);
  if (!signing.ok()) return signing.error();
  // The archive decides the serial, so every release in it must be one of ours.
  std::vector<Incomplete> incomplete;
  base::Result<std::vector<Release>> releases = readReleases(o.out, *trusted, &incomplete);
  if (!releases.ok()) return releases.error();
  for (const Incomplete& i : incomplete) {
    // Building its version again writes the folder afresh.
    if (i.name == o.version) continue;
    report->notes.push_back(base::Format("skipped the incomplete release folder %s (%s): remove it",
                                         fs::Join(fs::Join(o.out, kReleasesDir), i.name).c_str(),
                                         i.why.c_str()));
  }
  for (const Release& r : *releases) {
    if (r.name == o.version) {
      return Error::New("release " + r.name +
                        " is archived already: publish under a new version, or make it current "
                        "with promote");
    }
  }
  // So are the builds archived releases offered: those are what players run now.
  if (Error err = refuseLauncherInputs(o.in, *inputs, false, offeredBuilds(*releases), &hashed)) {
    return err;
  }
  base::Result<int64_t> serial = chooseSerial(currentSerial(*releases, o.out), now(), o.serial);
  if (!serial.ok()) return serial.error();
  m.Serial = *serial;
  // Files that earlier releases installed and this one does not: launchers remove them.
  fillRemovals(m, *releases);

  for (const auto& [platform, file] : launcher_files) {
    for (std::string& note : launcherNotes(platform, file, o.launcher_version)) {
      report->notes.push_back("warning: " + note);
    }
  }

  int64_t new_bytes = 0;
  size_t total = inputs->size() + launcher_files.size(), done = 0;
  for (size_t i = 0; i < inputs->size(); ++i) {
    auto known = hashed.find((*inputs)[i].source);
    base::Result<Stored> s =
        store((*inputs)[i].source, o.out, known == hashed.end() ? nullptr : &known->second);
    if (!s.ok()) return s.error();
    m.Files[i].Size = s->size;
    m.Files[i].SHA256 = s->sha256;
    m.Files[i].URL = s->url;
    new_bytes += s->added ? s->size : 0;
    if (o.chunk_min > 0 && s->size >= o.chunk_min) {
      bool built = false;
      base::Result<manifest::ChunkIndex> index = storeIndex(o.out, *s, &built);
      if (!index.ok()) return index.error().Wrap("chunk index of " + base::Quote(m.Files[i].Path));
      m.Files[i].Chunks = std::move(*index);
      ++(built ? report->indexes_built : report->indexes_reused);
    }
    progress(o, ++done, total, m.Files[i].Path);
  }
  for (const auto& [platform, file] : launcher_files) {
    base::Result<Stored> s = store(file, o.out, &hashed.at(file));
    if (!s.ok()) return s.error();
    m.Launcher->Builds[platform] = {s->size, s->sha256, s->url};
    new_bytes += s->added ? s->size : 0;
    progress(o, ++done, total, file);
  }

  // What runs as a program needs the program key's approval, or every launcher refuses it.
  if (Error err = checkApproved(o.out, *trusted, m)) return err;
  if (Error err = publishSigned(o.out, m, *signing)) return err;
  report->summary = summaryLine(m, new_bytes);
  return {};
}

base::Result<std::string> Verify(const VerifyOptions& o) {
  if (o.public_key.empty() && o.roots.empty()) {
    return Error::New(
        "want -pubkey (launchers with one key), -root (launchers with root keys), "
        "or both");
  }
  bool is_url = o.source.find("://") != std::string::npos;
  std::string manifest_url = is_url ? o.source : fs::Join(o.source, kManifestName);

  manifest::Manifest m;
  std::string report;
  // For a URL: the client, the name and the limits of a launcher's own retrieval, so the server
  // (and whatever filters in front of it) treats the check as it treats a launcher.
  std::optional<http::Client> client;
  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(10));
  if (is_url) {
    http::Settings settings = http::UpdaterSettings();
    settings.user_agent = buildinfo::UserAgent();
    client.emplace(settings);
  }
  if (!o.roots.empty()) {
    base::Result<RootedCheck> rooted =
        verifyRooted(o, manifest_url, ctx, client ? &*client : nullptr);
    if (!rooted.ok()) return rooted.error();
    report += rooted->report;
    m = std::move(rooted->manifest);
  }
  if (!o.public_key.empty()) {
    base::Result<std::vector<uint8_t>> key = manifest::ParsePublicKey(o.public_key);
    if (!key.ok()) return key.error();
    if (is_url) {
      base::Result<manifest::Signed> fetched = manifest::Fetch(ctx, *client, o.source, *key);
      if (!fetched.ok()) return fetched.error();
      m = std::move(fetched->manifest);
    } else {
      base::Result<std::string> document = fs::ReadFile(manifest_url);
      if (!document.ok()) return document.error();
      base::Result<std::string> sig = fs::ReadFile(manifest_url + ".sig");
      if (!sig.ok()) return sig.error();
      base::Result<manifest::Manifest> authentic = manifest::Authenticate(*key, *document, *sig);
      if (!authentic.ok()) return authentic.error();
      m = std::move(*authentic);
    }
    report += base::Format("manifest %s: signature good, version %s\n", manifest_url.c_str(),
                           m.Version.c_str());
  }
  int64_t bytes = 0;
  int64_t indexes = 0;  // chunk indexes checked
  StoredNames stored;
  std::vector<const manifest::File*> files = m.ForPlatform(o.platform);
  for (const manifest::File* file : files) {
    const manifest::File& f = *file;
    std::string where = manifest::ResolveURL(manifest_url, f.URL);
    report +=
        base::Format("  %s (%lld bytes)%s%s\n", f.Path.c_str(), static_cast<long long>(f.Size),
                     f.Exec ? " exec" : "", f.Chunks ? " chunked" : "");
    bytes += f.Size;
    if (is_url && f.Chunks) {
      // Indexes are small: each is fetched whole, under its listed size.
      const std::string index = manifest::ResolveURL(manifest_url, f.Chunks->URL);
      base::Result<std::string> body = download::Body(ctx, *client, index, {}, f.Chunks->Size);
      base::Result<chunk::Index> good =
          body.ok() ? checkIndexBytes(http::RedactURL(index), *body, f) : body.error();
      if (!good.ok()) return good.error().Wrap("file " + base::Quote(f.Path) + ": chunk index");
      ++indexes;
    }
    if (!is_url && where.find("://") == std::string::npos) {
      where = unescapePath(where);
      // The name as a server that tells letter case apart looks it up.
      const std::string rel =
          std::filesystem::path(where).lexically_relative(o.source).generic_string();
      if (!rel.empty() && !rel.starts_with("..")) {
        if (Error err = stored.Check(o.source, rel)) return err.Wrap("file " + base::Quote(f.Path));
      }
      base::Result<fs::FileInfo> info = fs::Stat(where);
      if (!info.ok()) return info.error().Wrap("file " + base::Quote(f.Path));
      if (info->size != f.Size) {
        return Error::New(base::Format(
            "file %s: %s holds %lld bytes, want %lld", base::Quote(f.Path).c_str(), where.c_str(),
            static_cast<long long>(info->size), static_cast<long long>(f.Size)));
      }
      if (f.Chunks) {
        std::string index = manifest::ResolveURL(manifest_url, f.Chunks->URL);
        if (index.find("://") == std::string::npos) {
          if (Error err = checkIndex(unescapePath(index), f, where, o.rechunk)) {
            return err.Wrap("file " + base::Quote(f.Path) + ": chunk index");
          }
          ++indexes;
        }
      }
    }
  }
  report += base::Format("%zu files, %lld bytes for %s\n", files.size(),
                         static_cast<long long>(bytes), o.platform.c_str());
  if (indexes > 0) {
    report += base::Format("%lld chunk indexes good%s\n", static_cast<long long>(indexes),
                           o.rechunk ? ", each file cut anew and matching" : "");
  }
  if (m.Launcher) {
    auto b = m.Launcher->Builds.find(o.platform);
    report += b == m.Launcher->Builds.end()
                  ? base::Format("launcher %s: no build for %s\n", m.Launcher->Version.c_str(),
                                 o.platform.c_str())
                  : base::Format("launcher %s: %lld bytes\n", m.Launcher->Version.c_str(),
                                 static_cast<long long>(b->second.Size));
  }
  return report;
}

}  // namespace publish
