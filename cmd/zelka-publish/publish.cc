#include "cmd/zelka-publish/publish.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/http/http.h"
#include "internal/manifest/encode.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace publish {

namespace {

namespace fs = platform::fs;
using base::Error;

constexpr size_t kBufferSize = 256 * 1024;
constexpr const char* kManifestName = "manifest.json";

// A file of the input tree, as it will be listed.
struct Input {
  std::string source;    // path on disk
  std::string path;      // relative install path
  std::string platform;  // "all" or a platform identifier
  bool exec = false;
};

// "a=b" split at the first "="; an empty side is an error.
base::Result<std::pair<std::string, std::string>> splitPair(const std::string& text,
                                                            const char* what) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    return Error::New(base::Format("%s %s: want platform=value", what, base::Quote(text).c_str()));
  }
  return std::make_pair(text.substr(0, eq), text.substr(eq + 1));
}

// Percent-encodes everything outside RFC 3986's unreserved characters.
std::string escapeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<std::array<uint8_t, 32>> readPrivateKey(const std::string& path) {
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
  std::array<uint8_t, 32> out{};
  std::copy(seed->begin(), seed->end(), out.begin());
  return out;
}

// The regular files below `in` (links to files followed), in byte order of their paths.
base::Result<std::vector<Input>> listInputs(const BuildOptions& o) {
  namespace stdfs = std::filesystem;
  std::set<std::string> platform_dirs(o.platform_dirs.begin(), o.platform_dirs.end());
  std::vector<Input> inputs;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(o.in, stdfs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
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
    inputs.push_back(std::move(in));
  }
  if (ec) return Error::New("read " + o.in + ": " + ec.message());
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.source < b.source; });
  return inputs;
}

struct Stored {
  int64_t size = 0;
  std::string sha256;
  std::string url;  // relative to the manifest
};

// Streams source once into a staging file below out/files and the digest, then moves it to
// its content-addressed name (kept when a file of that name is already there).
base::Result<Stored> store(const std::string& source, const std::string& out) {
  base::Result<fs::File> in = fs::File::Open(source);
  if (!in.ok()) return in.error();
  std::string staging_dir = fs::Join(out, "files");
  if (Error err = fs::MkdirAll(staging_dir, 0755)) return err;
  base::Result<fs::StagedFile> tmp = fs::StagedFile::Create(
      fs::Join(staging_dir, base::Format(".incoming-%d", platform::process::Pid())), 0644);
  if (!tmp.ok()) return tmp.error();
  crypto::Sha256 digest;
  std::vector<char> buf(kBufferSize);
  Stored s;
  for (;;) {
    base::Result<size_t> n = in->Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    digest.Update(buf.data(), *n);
    if (Error err = tmp->Write(std::string_view(buf.data(), *n))) return err;
    s.size += static_cast<int64_t>(*n);
  }
  if (Error err = tmp->Close(false)) return err;
  crypto::Digest d = digest.Finish();
  s.sha256 = crypto::HexLower(d);
  std::string name = escapeName(fs::Base(source));
  s.url = "files/" + s.sha256 + "/" + name;
  std::string target = fs::Join(out, "files/" + s.sha256 + "/" + fs::Base(source));
  // A file of that name has that content already: the staging file goes.
  if (fs::Stat(target).ok()) return s;
  if (Error err = fs::MkdirAll(fs::Dir(target), 0755)) return err;
  if (Error err = tmp->Commit(target)) return err;
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file a relative URL of this tool names inside a publish folder.
std::string unescapePath(std::string_view url) {
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() + 0 && hexValue(url[i + 1]) >= 0 && hexValue(url[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2])));
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

std::string nowUTC() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void progress(const BuildOptions& o, size_t n, size_t total, const std::string& path) {
  if (!o.progress) return;
  std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", n, total, path.c_str());
  if (n == total) std::fputc('\n', stderr);
}

// Writes data to path + ".part", flushed; the caller commits it over path.
base::Result<fs::StagedFile> writeStaged(const std::string& path, const std::string& data) {
  base::Result<fs::StagedFile> f = fs::StagedFile::Create(path + ".part", 0644);
  if (!f.ok()) return f.error();
  if (Error err = f->Write(data)) return err;
  if (Error err = f->Close(true)) return err;
  return f;
}

}  // namespace

base::Result<std::string> Keygen(const std::string& private_key_path) {
  base::Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519Generate();
  if (!pair.ok()) return pair.error();
  std::string text = crypto::HexLower(pair->seed) + "\n";
  if (base::Error err = fs::WriteNewFile(private_key_path, text, 0600)) return err;
  return crypto::HexLower(pair->public_key);
}

Error Build(const BuildOptions& o) {
  if (o.version.empty()) return Error::New("a version is required (-version)");
  base::Result<std::array<uint8_t, 32>> seed = readPrivateKey(o.key_file);
  if (!seed.ok()) return seed.error();
  base::Result<std::vector<Input>> inputs = listInputs(o);
  if (!inputs.ok()) return inputs.error();

  manifest::Manifest m;
  m.Format = 1;
  m.Version = o.version;
  m.Created = o.created.empty() ? nowUTC() : o.created;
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
  if (Error err = m.Validate()) return err;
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

  size_t total = inputs->size() + launcher_files.size(), done = 0;
  for (size_t i = 0; i < inputs->size(); ++i) {
    base::Result<Stored> s = store((*inputs)[i].source, o.out);
    if (!s.ok()) return s.error();
    m.Files[i].Size = s->size;
    m.Files[i].SHA256 = s->sha256;
    m.Files[i].URL = s->url;
    progress(o, ++done, total, m.Files[i].Path);
  }
  for (const auto& [platform, file] : launcher_files) {
    base::Result<Stored> s = store(file, o.out);
    if (!s.ok()) return s.error();
    m.Launcher->Builds[platform] = {s->size, s->sha256, s->url};
    progress(o, ++done, total, file);
  }

  std::string document = manifest::Encode(m);
  if (static_cast<int64_t>(document.size()) > manifest::kManifestLimit) {
    return Error::New(base::Format("manifest of %zu bytes is over the launcher's limit of %lld",
                                   document.size(), static_cast<long long>(manifest::kManifestLimit)));
  }
  if (base::Result<manifest::Manifest> back = manifest::Parse(document); !back.ok()) {
    return back.error().Wrap("written manifest does not read back");
  }
  base::Result<std::array<uint8_t, 64>> sig = crypto::Ed25519Sign(
      *seed, std::span(reinterpret_cast<const uint8_t*>(document.data()), document.size()));
  if (!sig.ok()) return sig.error();
  std::string manifest_path = fs::Join(o.out, kManifestName);
  std::string sig_path = manifest_path + ".sig";
  base::Result<fs::StagedFile> staged_manifest = writeStaged(manifest_path, document);
  if (!staged_manifest.ok()) return staged_manifest.error();
  base::Result<fs::StagedFile> staged_sig = writeStaged(sig_path, crypto::Base64Encode(*sig) + "\n");
  if (!staged_sig.ok()) return staged_sig.error();
  // Moved into place back to back: a launcher gets a mismatched pair only when its two
  // requests (manifest, then signature) straddle these renames.
  if (Error err = staged_manifest->Commit(manifest_path)) return err;
  return staged_sig->Commit(sig_path);
}

base::Result<std::string> Verify(const VerifyOptions& o) {
  base::Result<std::vector<uint8_t>> key = manifest::ParsePublicKey(o.public_key);
  if (!key.ok()) return key.error();
  bool is_url = o.source.find("://") != std::string::npos;
  std::string manifest_url = is_url ? o.source : fs::Join(o.source, kManifestName);

  manifest::Manifest m;
  if (is_url) {
    // The client and the limits of a launcher's own retrieval.
    http::Client client(http::UpdaterSettings());
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(10));
    base::Result<manifest::Signed> fetched = manifest::Fetch(ctx, client, o.source, *key);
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

  std::string report = base::Format("manifest %s: signature good, version %s\n",
                                    manifest_url.c_str(), m.Version.c_str());
  int64_t bytes = 0;
  std::vector<const manifest::File*> files = m.ForPlatform(o.platform);
  for (const manifest::File* file : files) {
    const manifest::File& f = *file;
    std::string where = manifest::ResolveURL(manifest_url, f.URL);
    report += base::Format("  %s (%lld bytes)%s\n", f.Path.c_str(), static_cast<long long>(f.Size),
                           f.Exec ? " exec" : "");
    bytes += f.Size;
    if (!is_url && where.find("://") == std::string::npos) {
      where = unescapePath(where);
      base::Result<fs::FileInfo> info = fs::Stat(where);
      if (!info.ok()) return info.error().Wrap("file " + base::Quote(f.Path));
      if (info->size != f.Size) {
        return Error::New(base::Format("file %s: %s holds %lld bytes, want %lld",
                                       base::Quote(f.Path).c_str(), where.c_str(),
                                       static_cast<long long>(info->size),
                                       static_cast<long long>(f.Size)));
      }
    }
  }
  report += base::Format("%zu files, %lld bytes for %s\n", files.size(),
                         static_cast<long long>(bytes), o.platform.c_str());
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
