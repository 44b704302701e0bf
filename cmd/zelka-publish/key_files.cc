// Keys and key documents as the keys commands take them from files and the command line, and
// writing a group of files into place together.

#include <algorithm>
#include <filesystem>
#include <utility>

#include "cmd/zelka-publish/publish.h"
#include "cmd/zelka-publish/publish_internal.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/platform/fs.h"
#include "internal/trust/trust.h"

namespace publish {

namespace {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;
using base::Error;

}  // namespace

bool contains(const std::vector<trust::Key>& keys, const trust::Key& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

// A seed that makes no key pair gives an empty key and no error. Call it with a seed that has
// already signed, as KeysPublish does for its report.
trust::Key publicOf(const Seed& seed) {
  base::Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(seed);
  return pair.ok() ? pair->public_key : trust::Key{};
}

// A missing document is an error that keeps its kind, so KeysPublish can tell a folder without one
// from a folder it cannot read. Missing signatures are no error: a document fresh from KeysWrite
// has none yet.
base::Result<trust::Signed> readSigned(const std::string& document, std::string sigs) {
  if (sigs.empty()) sigs = document + ".sigs";
  base::Result<std::string> bytes = fs::ReadFile(document, trust::kKeysLimit);
  if (!bytes.ok()) return bytes.error();
  base::Result<std::string> text = fs::ReadFile(sigs, trust::kSignaturesLimit);
  // An encoded empty list stands in for the missing file, so Open is handed a list in the usual
  // form. Other read errors fall through to the return below.
  if (text.error().Is(fs::ErrNotExist)) text = trust::EncodeSignatures({});
  if (!text.ok()) return text.error();
  base::Result<trust::Signed> s = trust::Open(std::move(*bytes), std::move(*text));
  if (!s.ok()) return s.error().Wrap(document);
  return s;
}

// The line goes into the report whether or not the threshold is met, so KeysCheck can show the
// count beside its verdict. With 3 root keys, threshold 2 and one signature, it says 1 of 3, not
// met, and returns the error.
Error ownThreshold(const trust::Signed& s, std::string* report) {
  const int64_t n = trust::CountSigned(s.doc.root.keys, s.sigs, s.bytes);
  const bool met = n >= s.doc.root.threshold;
  *report += base::Format("  signed by %lld of its %zu root keys: threshold %lld %s\n",
                          static_cast<long long>(n), s.doc.root.keys.size(),
                          static_cast<long long>(s.doc.root.threshold), met ? "met" : "not met");
  if (met) return {};
  return Error::New(
      base::Format("key document version %lld is signed by %lld of its %zu root "
                   "keys, and %lld must sign: gather more signatures "
                   "(zelka-publish keys sign)",
                   static_cast<long long>(s.doc.version), static_cast<long long>(n),
                   s.doc.root.keys.size(), static_cast<long long>(s.doc.root.threshold)));
}

// The text ends with a newline, so callers append their own lines to it directly.
std::string describe(const trust::KeyDocument& d) {
  std::string out =
      base::Format("key document version %lld, expires %s\n", static_cast<long long>(d.version),
                   base::UTCText(d.expires).c_str());
  out += base::Format("  root keys, %lld of %zu to sign:\n",
                      static_cast<long long>(d.root.threshold), d.root.keys.size());
  for (const trust::Key& k : d.root.keys) out += "    " + trust::KeyHex(k) + "\n";
  out += "  online keys:\n";
  for (const trust::Key& k : d.online) out += "    " + trust::KeyHex(k) + "\n";
  out += d.program ? "  program key:\n    " + trust::KeyHex(*d.program) + "\n"
                   : "  no program key: programs need no approval\n";
  return out;
}

// The text is tried as a key first and as a file name second. A file whose name is itself a valid
// key is therefore never opened.
base::Result<trust::Key> keyArgument(const std::string& option, const std::string& text) {
  if (base::Result<trust::Key> k = trust::ParseKey(base::TrimSpace(text)); k.ok()) return k;
  base::Result<std::string> file = fs::ReadFile(text, 4096);
  base::Result<trust::Key> k =
      file.ok() ? trust::ParseKey(base::TrimSpace(*file)) : base::Result<trust::Key>(file.error());
  // A file that cannot be read and one that holds no key get the same message, which names the
  // option and quotes what was given.
  if (!k.ok()) {
    return Error::New(base::Format("%s %s: want 64 hexadecimal digits, or a file holding them",
                                   option.c_str(), base::Quote(text).c_str()));
  }
  return k;
}

// Keeps the order given and stops at the first bad one. Repeated keys are passed on as they are.
base::Result<std::vector<trust::Key>> keyArguments(const std::string& option,
                                                   const std::vector<std::string>& texts) {
  std::vector<trust::Key> keys;
  for (const std::string& t : texts) {
    base::Result<trust::Key> k = keyArgument(option, t);
    if (!k.ok()) return k.error();
    keys.push_back(*k);
  }
  return keys;
}

// Every file is staged before the first is put in place, so a failure while staging leaves all the
// targets as they were. A commit that fails leaves those before it in place, so the order of the
// list matters to the caller.
Error writeTogether(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<fs::StagedFile> staged;
  for (const auto& [path, data] : files) {
    if (Error err = fs::MkdirAll(fs::Dir(path), 0755)) return err;
    base::Result<fs::StagedFile> f = stageHidden(path, data);
    if (!f.ok()) return f.error();
    staged.push_back(std::move(*f));
  }
  // staged[i] belongs to files[i], since the loop above adds one for each file or returns.
  for (size_t i = 0; i < files.size(); ++i) {
    if (Error err = staged[i].Commit(files[i].first)) return err;
  }
  return {};
}

// With an error code the check does not throw. A path that does not exist comes back unchanged,
// and the caller's read reports it.
std::string documentIn(const std::string& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec) ? fs::Join(path, kKeysName) : path;
}

// Holds each key to one signature: an older one by the same key is dropped and the new one goes
// last. This is what lets a holder sign twice without being listed twice.
std::vector<trust::Signature> withSignature(std::vector<trust::Signature> sigs,
                                            const trust::Signature& s) {
  auto same = [&](const trust::Signature& t) { return t.key == s.key; };
  sigs.erase(std::remove_if(sigs.begin(), sigs.end(), same), sigs.end());
  sigs.push_back(s);
  return sigs;
}

}  // namespace publish
