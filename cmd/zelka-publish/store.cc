// The content store of a publish folder: files/<sha256>/<name>, one folder per content. Names
// in it never collide by letter case or Unicode normalisation, whatever disk the folder is on:
// a name that is one name on the Mac's disk with one already in the content's folder (the same
// content published under "Readme.txt" and "readme.txt") goes into a folder of its own below it,
// named after the exact bytes of the name. A URL therefore names the stored file byte for byte,
// so a copy on a case-sensitive server answers it, and a copy on a Mac holds every file.
// Folders written before this rule keep their names: a name stored exactly, alone in its
// spelling, is taken as it is. Where an earlier version on a case-sensitive disk stored two
// spellings side by side, a new release names neither of them.

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/crypto/file.h"
#include "internal/manifest/names.h"
#include "internal/platform/fs.h"

namespace publish {

namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;
using base::Error;

// The names in dir as the disk lists them; none when it does not exist.
base::Result<std::vector<std::string>> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory) return names;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return Error::New("read " + dir + ": " + ec.message());
  return names;
}

// The folder below a content's folder that holds a name of its own: 16 hex digits of the
// SHA-256 of the name's bytes, which no letter case or normalisation changes.
std::string ownFolder(std::string_view name) {
  const crypto::Digest d = crypto::Sha256Of(name);
  return crypto::HexLower(d).substr(0, 16);
}

struct Slot {
  std::string rel;  // below the publish folder, "/"-separated
  bool present = false;
};

// Where content stored under name goes in the folder files/<sha256>: the name itself when the
// folder holds nothing else that is one name with it on the Mac's disk (it may hold the name
// exactly); otherwise the same question one folder down (ownFolder).
base::Result<Slot> slotFor(const std::string& out, const std::string& sha256,
                           const std::string& name) {
  std::string rel = "files/" + sha256;
  const std::string key = manifest::DiskKey(name);
  for (int depth = 0; depth < 3; ++depth) {
    base::Result<std::vector<std::string>> names = entries(fs::Join(out, rel));
    if (!names.ok()) return names.error();
    bool exact = false, taken = false;
    for (const std::string& n : *names) {
      if (n == name) {
        exact = true;
      } else if (manifest::DiskKey(n) == key) {
        taken = true;
      }
    }
    const std::string path = rel + "/" + name;
    // A folder of that name is the own folder of another name, not this content.
    std::error_code ec;
    if (exact && !taken && stdfs::is_regular_file(fs::Join(out, path), ec)) {
      return Slot{path, true};
    }
    if (!exact && !taken) return Slot{path, false};
    const std::string own = ownFolder(name);
    rel.push_back('/');
    rel.append(own);
  }
  return Error::New(base::Format("no name for %s below files/%s that no other name there matches",
                                 base::Quote(name).c_str(), sha256.c_str()));
}

}  // namespace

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

namespace {

// Reads the file at path to its end and hashes it, writing every piece into copy as well.
base::Result<Content> copyHashed(const std::string& path, fs::StagedFile& copy) {
  base::Result<fs::File> in = fs::File::Open(path);
  if (!in.ok()) return in.error();
  crypto::Sha256 digest;
  base::Result<int64_t> size = crypto::HashFrom(base::Context::Background(), *in, -1, digest, copy);
  if (!size.ok()) return size.error();
  return Content{*size, crypto::HexLower(digest.Finish())};
}

}  // namespace

base::Result<Content> hashFile(const std::string& path) {
  base::Result<crypto::FileDigest> d = crypto::HashFile(path);
  if (!d.ok()) return d.error();
  return Content{d->size, std::move(d->sha256)};
}

base::Result<Stored> store(const std::string& source, const std::string& out,
                           const Content* hashed) {
  // The content is hashed first, so that content stored already costs a read and no write.
  Content content;
  if (hashed != nullptr) {
    content = *hashed;
  } else {
    base::Result<Content> c = hashFile(source);
    if (!c.ok()) return c.error();
    content = std::move(*c);
  }
  Stored s;
  s.size = content.size;
  s.sha256 = content.sha256;
  const std::string name = fs::Base(source);
  base::Result<Slot> slot = slotFor(out, s.sha256, name);
  if (!slot.ok()) return slot.error();
  s.url = fs::Dir(slot->rel) + "/" + escapeName(name);
  const std::string target = fs::Join(out, slot->rel);
  if (slot->present) {
    // A stored file of another size is not that content (a copy of the folder that stopped
    // partway): it is written anew below.
    base::Result<fs::FileInfo> info = fs::Stat(target);
    if (!info.ok()) return info.error();
    if (info->size == s.size) return s;
  }

  // New content: copied into a staging file while it is hashed again, so that what is stored is
  // exactly what the manifest will list even when the file changed since it was hashed.
  const std::string staging_dir = fs::Join(out, "files");
  if (Error err = fs::MkdirAll(staging_dir, 0755)) return err;
  base::Result<fs::StagedFile> tmp =
      fs::StagedFile::CreateUnique(fs::Join(staging_dir, ".incoming"), 0644);
  if (!tmp.ok()) return tmp.error();
  base::Result<Content> copied = copyHashed(source, *tmp);
  if (!copied.ok()) return copied.error();
  if (copied->size != content.size || copied->sha256 != content.sha256) {
    return Error::New(base::Format(
        "%s changed while it was published (%lld bytes with sha256 %s, then %lld bytes with "
        "sha256 %s): publish again once nothing writes to it",
        source.c_str(), static_cast<long long>(content.size), content.sha256.c_str(),
        static_cast<long long>(copied->size), copied->sha256.c_str()));
  }
  if (Error err = tmp->Close(false)) return err;
  if (Error err = fs::MkdirAll(fs::Dir(target), 0755)) return err;
  if (Error err = tmp->Commit(target)) return err;
  s.added = true;
  return s;
}

std::string storeKey(std::string_view rel) { return manifest::DiskKey(rel); }

base::Error StoredNames::Check(const std::string& root, const std::string& rel) {
  std::string dir = root;
  for (std::string_view rest = rel; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto it = listed_.find(dir);
    if (it == listed_.end()) {
      base::Result<std::vector<std::string>> names = entries(dir);
      if (!names.ok()) return names.error();
      it = listed_.emplace(dir, std::set<std::string>(names->begin(), names->end())).first;
    }
    if (!it->second.count(name)) {
      for (const std::string& n : it->second) {
        if (manifest::DiskKey(n) == manifest::DiskKey(name)) {
          return Error::New(base::Format(
              "%s is stored as %s: a server that tells letter case apart answers 404; build "
              "again with this zelka-publish, which stores each name as it is",
              fs::Join(dir, name).c_str(), base::Quote(n).c_str()));
        }
      }
      return Error::New(fs::Join(dir, name) + ": no such file");
    }
    for (const std::string& n : it->second) {
      if (n != name && manifest::DiskKey(n) == manifest::DiskKey(name)) {
        return Error::New(base::Format(
            "%s and %s are one name on a Mac's disk: a copy there keeps one of them; build again "
            "with this zelka-publish, which stores each name apart",
            fs::Join(dir, name).c_str(), base::Quote(n).c_str()));
      }
    }
    dir = fs::Join(dir, name);
  }
  return {};
}

}  // namespace publish
