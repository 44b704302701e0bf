// The documents of trust: keys, signatures documents, key documents and program approvals, each
// decoded strictly from its text and written by the one writer.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "internal/trust/trust.h"

namespace trust {

const base::Error ErrUntrustedKeys = base::Error::New("untrusted key document");
// checkHeader wraps this error when the format is not kFormat, so a caller can tell such a
// document from a malformed one.
const base::Error ErrStaleTrust = base::Error::New("trust data out of date");

namespace {

using base::Error;
using json::Token;

constexpr int64_t kFormat = 1;

// ---- Strict decoding ------------------------------------------------------------------------
//
// Straight from the tokens: a member is read only from a value of its own type (a null is no
// value), each key of an object is taken once and exactly as spelt, and the first fault ends
// the decoding. Unknown members are skipped whole. A syntax error anywhere in the text is
// reported before any other fault.
class strictReader {
 public:
  explicit strictReader(std::string_view text) : r_(text) {}

  // Reads an object, handing each key to member, which must read its value (or skip it).
  template <typename F>
  bool Object(std::string_view what, F member) {
    // The token is looked at before it is taken, so a value of another type, null included, is
    // refused with a message that names what was being read.
    if (r_.Peek() != Token::kBeginObject) return Fail(std::string(what) + ": want an object");
    r_.Next();
    // Each object has its own set, so nested objects may use the same names as the one around
    // them.
    std::set<std::string, std::less<>> seen;
    for (;;) {
      const Token t = r_.Next();
      if (t == Token::kEndObject) return true;
      if (t != Token::kKey) return false;  // a syntax error, which Finish reports
      std::string key(r_.text());
      if (!seen.insert(key).second) {
        return Fail(base::Format("%.*s: member %s appears twice", static_cast<int>(what.size()),
                                 what.data(), base::Quote(key).c_str()));
      }
      if (!member(key)) return false;
    }
  }

  // Reads an array, calling element for each element, which must read it; at most limit of
  // them.
  template <typename F>
  bool Array(std::string_view what, size_t limit, F element) {
    if (r_.Peek() != Token::kBeginArray) return Fail(std::string(what) + ": want an array");
    r_.Next();
    for (size_t n = 0;; ++n) {
      const Token t = r_.Peek();
      if (t == Token::kEndArray) {
        r_.Next();
        return true;
      }
      // Broken or cut-off text returns false without a message of its own, as Finish() gives the
      // syntax error.
      if (t == Token::kError || t == Token::kEnd) return false;
      // The end of the array is tested first, so exactly limit entries pass. With limit 2 the
      // third element meets n == 2 and fails before it is read.
      if (n == limit) {
        return Fail(base::Format("%.*s: more than %zu entries", static_cast<int>(what.size()),
                                 what.data(), limit));
      }
      if (!element()) return false;
    }
  }

  bool Int(std::string_view what, int64_t& out) {
    if (r_.Peek() != Token::kNumber) return Fail(std::string(what) + ": want a whole number");
    r_.Next();
    const std::string_view text = r_.text();
    // from_chars must use up the whole number: "12" passes, "1.5" and "1e3" stop early at the
    // point and the e, and a value beyond 64 bits sets ec. All of these are refused, never
    // rounded.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Fail(std::string(what) + ": want a whole number");
    }
    return true;
  }

  bool String(std::string_view what, std::string& out) {
    if (r_.Peek() != Token::kString) return Fail(std::string(what) + ": want a string");
    r_.Next();
    out = r_.text();
    return true;
  }

  bool PublicKey(std::string_view what, trust::Key& out) {
    std::string text;
    if (!String(what, text)) return false;
    base::Result<trust::Key> key = ParseKey(text);
    if (!key.ok()) return Fail(std::string(what) + ": " + key.error().message());
    out = *key;
    return true;
  }

  bool Skip() {
    r_.Skip();
    return true;
  }

  // Keeps the first message only, so outer levels cannot hide the cause found deeper down. It
  // returns false so that callers can write return Fail(...).
  bool Fail(std::string message) {
    if (!err_) err_ = Error::New(std::move(message));
    return false;
  }

  // The syntax error, wherever it was met, else the first fault.
  Error Finish() {
    // Every decoder calls this after Object, whatever that returned. An empty Error means that the
    // text was well formed and no fault was recorded.
    if (Error syntax = r_.Finish()) return syntax.Wrap("json");
    return err_;
  }

 private:
  json::Reader r_;
  Error err_;
};

Error tooLarge(std::string_view what, size_t size, int64_t limit) {
  return Error::New(base::Format("%.*s of %zu bytes is over the limit of %lld bytes",
                                 static_cast<int>(what.size()), what.data(), size,
                                 static_cast<long long>(limit)));
}

// The lists of keys of a key document.
bool readKeys(strictReader& r, std::string_view what, std::vector<Key>& out) {
  // An empty list passes here; Check is what asks for at least one key.
  return r.Array(what, kMaxKeys, [&] {
    Key k{};
    if (!r.PublicKey(what, k)) return false;
    out.push_back(k);
    return true;
  });
}

// A set drops repeats, so the sizes differ when a key occurs twice: A, B, A gives 2 against 3.
bool distinct(const std::vector<Key>& keys) {
  std::set<Key> seen(keys.begin(), keys.end());
  return seen.size() == keys.size();
}

bool contains(const std::vector<Key>& keys, const Key& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

void writeKeys(json::Writer& w, std::string_view name, const std::vector<Key>& keys) {
  w.Key(name);
  w.BeginArray();
  for (const Key& k : keys) w.String(KeyHex(k));
  w.EndArray();
}

// The members type and format that every document of trust begins with; true when the member
// was one of them.
struct header {
  std::string type;
  int64_t format = 0;
  bool has_type = false;
  bool has_format = false;
};

// The return value says whether key belonged to the header, and ok says whether its value could be
// read. ok is left alone for other keys, so the two answers must not be mixed up: a bad type
// returns true with ok false.
bool readHeader(strictReader& r, const std::string& key, header& h, bool& ok) {
  if (key == "type") {
    h.has_type = true;
    ok = r.String("type", h.type);
    return true;
  }
  if (key == "format") {
    h.has_format = true;
    ok = r.Int("format", h.format);
    return true;
  }
  return false;
}

// The type must be the one expected; a format other than 1 belongs to a newer launcher.
Error checkHeader(const header& h, std::string_view type) {
  // A missing type is reported like a wrong one, with an empty name in the message.
  if (!h.has_type || h.type != type) {
    return Error::New(
        base::Format("type %s, want %s", base::Quote(h.type).c_str(), base::Quote(type).c_str()));
  }
  if (!h.has_format) return Error::New("no format");
  if (h.format != kFormat) {
    return Error::WrapText(
        base::Format("format %lld not supported (want %lld)", static_cast<long long>(h.format),
                     static_cast<long long>(kFormat)),
        ErrStaleTrust);
  }
  return {};
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string KeyHex(const Key& key) { return crypto::HexLower(key); }

base::Result<Key> ParseKey(std::string_view hex) {
  // The length and the digits are checked first, so the decoder yields 32 bytes for the copy
  // below. Upper-case digits are accepted too, while KeyHex writes lower case, so each key has one
  // written form.
  if (hex.size() != 64 || !isHex(hex)) return Error::New("a key is 64 hexadecimal digits");
  base::Result<crypto::Bytes> bytes = crypto::HexDecode(hex);
  if (!bytes.ok()) return bytes.error();
  Key k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// The size is checked before any parsing, which bounds the work an oversized text can cause. An
// empty list of signatures decodes well, but a missing one is an error. Whether a signature is
// genuine is not decided here: only its form is.
base::Result<std::vector<Signature>> DecodeSignatures(std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kSignaturesLimit) {
    return tooLarge("signatures document", text.size(), kSignaturesLimit);
  }
  strictReader r(text);
  std::vector<Signature> sigs;
  bool listed = false;
  // The result of Object is not needed, because whatever made it false is told by r.Finish()
  // below. Until that has been asked, sigs may be only partly filled.
  r.Object("signatures document", [&](const std::string& key) {
    if (key != "signatures") return r.Skip();
    listed = true;
    return r.Array("signatures", kMaxSignatures, [&] {
      Signature s{};
      bool has_key = false, has_sig = false;
      const bool ok = r.Object("signature", [&](const std::string& k) {
        if (k == "key") {
          has_key = true;
          return r.PublicKey("signature key", s.key);
        }
        if (k != "sig") return r.Skip();
        has_sig = true;
        std::string b64;
        if (!r.String("signature sig", b64)) return false;
        base::Result<crypto::Bytes> raw = crypto::Base64Decode(b64);
        // The length must match before the copy, since the target has a fixed size.
        if (!raw.ok() || raw->size() != s.sig.size()) {
          return r.Fail("signature sig: want the base64 text of 64 bytes");
        }
        std::copy(raw->begin(), raw->end(), s.sig.begin());
        return true;
      });
      if (!ok) return false;
      if (!has_key || !has_sig) return r.Fail("signature: want both \"key\" and \"sig\"");
      // With one entry for each key, the number of entries equals the number of different signers,
      // so repeating a signature cannot raise a count. The list is bounded by kMaxSignatures,
      // which keeps this plain search cheap.
      for (const Signature& earlier : sigs) {
        if (earlier.key == s.key) {
          return r.Fail("key " + KeyHex(s.key) + " signs more than once");
        }
      }
      sigs.push_back(s);
      return true;
    });
  });
  if (Error err = r.Finish()) return err;
  if (!listed) return Error::New("signatures document: no \"signatures\"");
  return sigs;
}

// Writes the list in the order given and without checks, so a list with a repeated key would come
// out as text that DecodeSignatures refuses.
std::string EncodeSignatures(const std::vector<Signature>& sigs) {
  json::Writer w;
  w.BeginObject();
  w.Key("signatures");
  w.BeginArray();
  for (const Signature& s : sigs) {
    w.BeginObject();
    w.Key("key");
    w.String(KeyHex(s.key));
    w.Key("sig");
    w.String(crypto::Base64Encode(s.sig));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.str() + "\n";
}

// Reads root keys from plain text in which spaces, tabs, line ends, commas and semicolons all
// separate. The threshold says how many of the keys are needed, so it must lie between 1 and their
// number; repeats are refused because they would inflate that number.
base::Result<Roots> ParseRoots(std::string_view keys, int64_t threshold) {
  Roots roots;
  roots.threshold = threshold;
  size_t at = 0;
  while (at < keys.size()) {
    const size_t end = keys.find_first_of(" \t\r\n,;", at);
    // For two keys joined by ", " the first word ends at 64 and the search resumes at 65, where
    // the space gives an empty word that is skipped. The second key starts at 66 and runs to the
    // end, and at then becomes keys.size(), which ends the loop.
    const std::string_view word = keys.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? keys.size() : end + 1;
    if (word.empty()) continue;
    base::Result<Key> k = ParseKey(word);
    if (!k.ok()) return Error::Wrap("root key " + base::Quote(word), k.error());
    roots.keys.push_back(*k);
  }
  // No keys and a threshold of 0 is the valid way to say that there are no roots. Keys with a
  // threshold of 0 fail the range check below.
  if (roots.keys.empty() && threshold == 0) return roots;
  if (roots.keys.empty()) return Error::New("a root threshold without root keys");
  if (!distinct(roots.keys)) return Error::New("a root key is named twice");
  if (threshold < 1 || threshold > static_cast<int64_t>(roots.keys.size())) {
    return Error::New(base::Format("root threshold %lld: want 1 to %zu, the number of root keys",
                                   static_cast<long long>(threshold), roots.keys.size()));
  }
  return roots;
}

// Holds the rules a key document must keep beyond its syntax. DecodeKeys applies them to what it
// has read, and code that builds a document itself can call this before EncodeKeys, which does
// not. expires is only checked to be positive; it is not compared with the clock.
base::Error Check(const KeyDocument& d) {
  if (d.version < 1) return Error::New("version must be 1 or more");
  if (d.expires < 1) return Error::New("expires must be 1 or more");
  if (d.root.keys.empty() || d.root.keys.size() > kMaxKeys) {
    return Error::New(base::Format("want 1 to %zu root keys", kMaxKeys));
  }
  if (!distinct(d.root.keys)) return Error::New("a root key is listed twice");
  // A threshold above the number of keys could never be met, and one below 1 would ask for no
  // signature at all. With three root keys, 1, 2 and 3 are allowed.
  if (d.root.threshold < 1 || d.root.threshold > static_cast<int64_t>(d.root.keys.size())) {
    return Error::New(base::Format("root threshold %lld: want 1 to %zu, the number of root keys",
                                   static_cast<long long>(d.root.threshold), d.root.keys.size()));
  }
  if (d.online.empty() || d.online.size() > kMaxKeys) {
    return Error::New(base::Format("want 1 to %zu online keys", kMaxKeys));
  }
  if (!distinct(d.online)) return Error::New("an online key is listed twice");
  // A key kept online must never count as one kept offline, and a stolen online key must never
  // vouch for a program.
  for (const Key& k : d.online) {
    if (contains(d.root.keys, k)) return Error::New("online key " + KeyHex(k) + " is a root key");
  }
  // The program key is optional, and it is compared with the online keys only.
  if (d.program && contains(d.online, *d.program)) {
    return Error::New("program key " + KeyHex(*d.program) + " is an online key");
  }
  return {};
}

// Checks go from the outside in: size, syntax and member types, then the header, then missing
// members, then the rules of Check. A document of another type is thus named as such before
// anything is said about the members it lacks.
base::Result<KeyDocument> DecodeKeys(std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kKeysLimit) {
    return tooLarge("key document", text.size(), kKeysLimit);
  }
  strictReader r(text);
  KeyDocument d;
  header h;
  // These flags tell a member that is missing from one whose value is bad, so that the error can
  // name it. The program key has none, being optional.
  bool has_version = false, has_expires = false, has_roots = false, has_threshold = false,
       has_online = false;
  r.Object("key document", [&](const std::string& key) {
    bool ok = true;
    if (readHeader(r, key, h, ok)) return ok;
    if (key == "version") {
      has_version = true;
      return r.Int("version", d.version);
    }
    if (key == "expires") {
      has_expires = true;
      return r.Int("expires", d.expires);
    }
    if (key == "root_keys") {
      has_roots = true;
      return readKeys(r, "root_keys", d.root.keys);
    }
    if (key == "root_threshold") {
      has_threshold = true;
      return r.Int("root_threshold", d.root.threshold);
    }
    if (key == "online_keys") {
      has_online = true;
      return readKeys(r, "online_keys", d.online);
    }
    // emplace makes the key first and PublicKey fills it in. If the text is bad the optional is
    // left set, but the error from Finish() means that d is never returned.
    if (key == "program_key") return r.PublicKey("program_key", d.program.emplace());
    return r.Skip();
  });
  if (Error err = r.Finish()) return err;
  if (Error err = checkHeader(h, kKeysType)) return err;
  const std::pair<bool, const char*> required[] = {{has_version, "version"},
                                                   {has_expires, "expires"},
                                                   {has_roots, "root_keys"},
                                                   {has_threshold, "root_threshold"},
                                                   {has_online, "online_keys"}};
  for (const auto& [has, name] : required) {
    if (!has) return Error::New(base::Format("no %s", name));
  }
  if (Error err = Check(d)) return err;
  return d;
}

// Writes the members in a fixed order and ends with a newline. Members that DecodeKeys skipped as
// unknown are not kept in a KeyDocument, so decoding a text and encoding it again can give
// different bytes; a signature over the old text need not fit the new one.
std::string EncodeKeys(const KeyDocument& d) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(kKeysType);
  w.Key("format");
  w.Int(kFormat);
  w.Key("version");
  w.Int(d.version);
  w.Key("expires");
  w.Int(d.expires);
  writeKeys(w, "root_keys", d.root.keys);
  w.Key("root_threshold");
  w.Int(d.root.threshold);
  writeKeys(w, "online_keys", d.online);
  if (d.program) {
    w.Key("program_key");
    w.String(KeyHex(*d.program));
  }
  w.EndObject();
  return w.str() + "\n";
}

// Lower-cases only the hash it is asked about, and relies on the stored ones being lower case
// already, as DecodeApprovals leaves them. Approvals filled in by hand must keep to that, or a
// matching program is not found.
bool Approvals::Approves(std::string_view sha256) const {
  const std::string want = lower(sha256);
  return std::any_of(programs.begin(), programs.end(),
                     [&](const Program& p) { return p.sha256 == want; });
}

// An empty list of programs is valid and approves nothing, while a missing list is an error. The
// limit on entries grows with the text: 640 bytes allow at most 640 / 64 + 1 = 11, more than could
// fit.
base::Result<Approvals> DecodeApprovals(std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kApprovalsLimit) {
    return tooLarge("program approvals", text.size(), kApprovalsLimit);
  }
  strictReader r(text);
  Approvals a;
  header h;
  bool has_version = false, has_programs = false;
  std::set<std::string, std::less<>> seen;
  r.Object("program approvals", [&](const std::string& key) {
    bool ok = true;
    if (readHeader(r, key, h, ok)) return ok;
    if (key == "version") {
      has_version = true;
      return r.Int("version", a.version);
    }
    if (key != "programs") return r.Skip();
    has_programs = true;
    // Bounded by the size: every entry takes more than 64 bytes of the text.
    return r.Array("programs", text.size() / 64 + 1, [&] {
      Program p;
      const bool ok = r.Object("program", [&](const std::string& k) {
        if (k == "sha256") return r.String("program sha256", p.sha256);
        if (k == "name") return r.String("program name", p.name);
        return r.Skip();
      });
      if (!ok) return false;
      // This also catches an entry without a sha256 member, whose hash is still empty. The name
      // may be missing.
      if (p.sha256.size() != 64 || !isHex(p.sha256)) {
        return r.Fail("program sha256: want 64 hexadecimal digits");
      }
      // Lower-casing must come before the insert: two spellings of one hash that differ only in
      // case are then found to be the same program, and Approves can compare exactly.
      p.sha256 = lower(p.sha256);
      if (!seen.insert(p.sha256).second) return r.Fail("program " + p.sha256 + " is listed twice");
      a.programs.push_back(std::move(p));
      return true;
    });
  });
  if (Error err = r.Finish()) return err;
  if (Error err = checkHeader(h, kApprovalsType)) return err;
  // The version must be present as well as positive; both faults give the same message.
  if (!has_version || a.version < 1) return Error::New("version must be 1 or more");
  if (!has_programs) return Error::New("no programs");
  return a;
}

std::string EncodeApprovals(const Approvals& a) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(kApprovalsType);
  w.Key("format");
  w.Int(kFormat);
  w.Key("version");
  w.Int(a.version);
  w.Key("programs");
  w.BeginArray();
  for (const Program& p : a.programs) {
    w.BeginObject();
    w.Key("sha256");
    w.String(p.sha256);
    // An empty name is left out, and reading the text back gives an empty name again.
    if (!p.name.empty()) {
      w.Key("name");
      w.String(p.name);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.str() + "\n";
}

}  // namespace trust
