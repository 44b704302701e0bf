// The JSON reader and writer.
//
// The reader decides which signed manifests are accepted, so its grammar is deliberately narrow
// and fixed: one value surrounded by optional white space (space, tab, line feed, carriage
// return), the literals true, false and null, numbers kept as their literal text, strings
// without raw control bytes, and at most 10000 levels of nesting. Parsing never recurses, so
// the depth limit and not the thread's stack is what bounds a hostile document.
#include "internal/platform/json.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "internal/base/strings.h"

namespace platform::json {

namespace {

constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as it appears in messages: 'x', '\n', '\x80'.
std::string quoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (u < 0x20 || u >= 0x7F) return base::Format("'\\x%02x'", u);
  return std::string("'") + c + "'";
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  base::Result<Value> Run();

 private:
  struct Frame {
    Value value;
    std::string key;  // objects: the key of the member being read
  };

  bool atEnd() const { return pos_ >= in_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(in_[pos_])) ++pos_;
  }

  // Records the first syntax error; always returns false so callers can `return fail(...)`.
  bool fail(std::string_view what) {
    if (atEnd()) {
      err_ = base::Error::New("unexpected end of JSON input");
    } else {
      err_ = base::Error::New(base::Format("invalid character %s %.*s at offset %zu",
                                           quoteChar(in_[pos_]).c_str(),
                                           static_cast<int>(what.size()), what.data(), pos_));
    }
    return false;
  }

  bool readString(std::string& out);
  bool readEscape(std::string& out);
  bool readHex4(char32_t& r);
  bool readNumber(Value& v);
  bool readLiteral(std::string_view word, Value& v);
  bool readKey(std::string& key);

  std::string_view in_;
  size_t pos_ = 0;
  base::Error err_;
};

// Reads \uXXXX at pos_ when it is there; leaves pos_ alone otherwise.
bool Parser::readHex4(char32_t& r) {
  if (in_.size() - pos_ < 6 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return false;
  char32_t v = 0;
  for (size_t i = 2; i < 6; ++i) {
    int h = hexValue(in_[pos_ + i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  r = v;
  pos_ += 6;
  return true;
}

bool Parser::readEscape(std::string& out) {
  // pos_ is at the backslash.
  ++pos_;
  if (atEnd()) return fail("");
  char c = in_[pos_];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      ++pos_;
      return true;
    case 'b':
      out.push_back('\b');
      ++pos_;
      return true;
    case 'f':
      out.push_back('\f');
      ++pos_;
      return true;
    case 'n':
      out.push_back('\n');
      ++pos_;
      return true;
    case 'r':
      out.push_back('\r');
      ++pos_;
      return true;
    case 't':
      out.push_back('\t');
      ++pos_;
      return true;
    case 'u':
      break;
    default:
      return fail("in string escape code");
  }
  --pos_;
  char32_t r;
  if (!readHex4(r)) {
    // Point at the first byte that is not a hex digit.
    pos_ += 2;
    while (!atEnd() && hexValue(in_[pos_]) >= 0) ++pos_;
    return fail("in \\u hexadecimal character escape");
  }
  if (r >= 0xD800 && r < 0xE000) {
    // A high surrogate followed by an escaped low surrogate is one character. Anything else
    // is replaced, and an escape that follows is read again on its own.
    size_t mark = pos_;
    char32_t r2;
    if (r < 0xDC00 && readHex4(r2) && r2 >= 0xDC00 && r2 < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
    } else {
      pos_ = mark;
      r = 0xFFFD;
    }
  }
  base::AppendRune(out, r);
  return true;
}

bool Parser::readString(std::string& out) {
  // pos_ is at the opening quote.
  ++pos_;
  while (true) {
    if (atEnd()) return fail("");
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!readEscape(out)) return false;
      continue;
    }
    if (c < 0x20) return fail("in string literal");
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(in_.substr(pos_));
    if (d.rune == 0xFFFD && d.size == 1) {
      base::AppendRune(out, 0xFFFD);
    } else {
      out.append(in_.substr(pos_, static_cast<size_t>(d.size)));
    }
    pos_ += static_cast<size_t>(d.size);
  }
}

bool Parser::readNumber(Value& v) {
  size_t start = pos_;
  if (in_[pos_] == '-') {
    ++pos_;
    if (atEnd() || !isDigit(in_[pos_])) return fail("in numeric literal");
  }
  // A leading zero ends the integer part; a digit after it is then trailing data.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (!atEnd() && isDigit(in_[pos_])) ++pos_;
  }
  if (!atEnd() && in_[pos_] == '.') {
    ++pos_;
    if (atEnd() || !isDigit(in_[pos_])) return fail("after decimal point in numeric literal");
    while (!atEnd() && isDigit(in_[pos_])) ++pos_;
  }
  if (!atEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (!atEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (atEnd() || !isDigit(in_[pos_])) return fail("in exponent of numeric literal");
    while (!atEnd() && isDigit(in_[pos_])) ++pos_;
  }
  v.kind = Value::Kind::kNumber;
  v.text.assign(in_.substr(start, pos_ - start));
  return true;
}

bool Parser::readLiteral(std::string_view word, Value& v) {
  for (char want : word) {
    if (atEnd() || in_[pos_] != want) {
      return fail(base::Format("in literal %.*s (expecting '%c')", static_cast<int>(word.size()),
                               word.data(), want));
    }
    ++pos_;
  }
  if (word == "null") {
    v.kind = Value::Kind::kNull;
  } else {
    v.kind = Value::Kind::kBool;
    v.boolean = word == "true";
  }
  return true;
}

// Reads `"key"` and the colon after it; pos_ is at the first byte after white space.
bool Parser::readKey(std::string& key) {
  if (atEnd() || in_[pos_] != '"') return fail("looking for beginning of object key string");
  key.clear();
  if (!readString(key)) return false;
  skipSpace();
  if (atEnd() || in_[pos_] != ':') return fail("after object key");
  ++pos_;
  return true;
}

base::Result<Value> Parser::Run() {
  // Containers being read are kept on an explicit stack; a finished value is moved into the
  // container below it, or becomes the document when the stack is empty.
  std::vector<Frame> stack;
  Value done;
  bool have_done = false;

  while (true) {
    // Expecting a value.
    skipSpace();
    if (atEnd()) {
      fail("");
      return err_;
    }
    Value v;
    bool complete = true;
    char c = in_[pos_];
    bool ok = true;
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= kMaxDepth) {
          return base::Error::New(base::Format("exceeded max depth at offset %zu", pos_));
        }
        ++pos_;
        stack.push_back(Frame{});
        Frame& f = stack.back();
        f.value.kind = c == '{' ? Value::Kind::kObject : Value::Kind::kArray;
        skipSpace();
        char close = c == '{' ? '}' : ']';
        if (!atEnd() && in_[pos_] == close) {
          ++pos_;
          v = std::move(f.value);
          stack.pop_back();
        } else if (c == '{') {
          ok = readKey(f.key);
          complete = false;
        } else {
          complete = false;
        }
        break;
      }
      case '"':
        v.kind = Value::Kind::kString;
        ok = readString(v.text);
        break;
      case 't':
        ok = readLiteral("true", v);
        break;
      case 'f':
        ok = readLiteral("false", v);
        break;
      case 'n':
        ok = readLiteral("null", v);
        break;
      default:
        if (c == '-' || isDigit(c)) {
          ok = readNumber(v);
        } else {
          ok = fail("looking for beginning of value");
        }
        break;
    }
    if (!ok) return err_;
    if (!complete) continue;

    // A value is complete: hand it to its container, then read what follows it. Closing a
    // container completes another value, so this repeats until a new value is due.
    while (true) {
      if (stack.empty()) {
        done = std::move(v);
        have_done = true;
        break;
      }
      Frame& f = stack.back();
      if (f.value.kind == Value::Kind::kArray) {
        f.value.items.push_back(std::move(v));
      } else {
        f.value.members.push_back(Member{std::move(f.key), std::move(v)});
        f.key.clear();
      }
      skipSpace();
      if (atEnd()) {
        fail("");
        return err_;
      }
      char n = in_[pos_];
      if (f.value.kind == Value::Kind::kArray) {
        if (n == ',') {
          ++pos_;
          break;
        }
        if (n != ']') {
          fail("after array element");
          return err_;
        }
      } else {
        if (n == ',') {
          ++pos_;
          skipSpace();
          if (!readKey(f.key)) return err_;
          break;
        }
        if (n != '}') {
          fail("after object key:value pair");
          return err_;
        }
      }
      ++pos_;
      v = std::move(f.value);
      stack.pop_back();
    }
    if (have_done) break;
  }

  skipSpace();
  if (!atEnd()) {
    fail("after top-level value");
    return err_;
  }
  return done;
}

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

// The case-insensitive form of one rune of a key, as far as it can equal a field name's rune:
// ASCII letters in lower case, and the two non-ASCII letters whose simple case folding is an
// ASCII letter. Every other non-ASCII rune is returned unchanged and so never equals an ASCII
// field character.
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  return r;
}

bool hasChildren(const Value& v) { return !v.items.empty() || !v.members.empty(); }

}  // namespace

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value::~Value() {
  if (!hasChildren(*this)) return;
  // Containers below this one are moved onto a work list and emptied there, one at a time;
  // each then dies holding only leaves, so no destructor call nests more than one level.
  std::vector<Value> pending;
  auto adopt = [&pending](Value& v) {
    for (Value& item : v.items) {
      if (hasChildren(item)) pending.push_back(std::move(item));
    }
    for (Member& m : v.members) {
      if (hasChildren(m.value)) pending.push_back(std::move(m.value));
    }
  };
  adopt(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    adopt(v);
  }
}

base::Result<Value> Parse(std::string_view document) { return Parser(document).Run(); }

bool KeyMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  while (!key.empty() && !field.empty()) {
    base::DecodedRune a = base::DecodeRune(key);
    base::DecodedRune b = base::DecodeRune(field);
    // A byte that is not valid UTF-8 matches only the same byte, which the exact comparison
    // above already covered.
    if ((a.rune == 0xFFFD && a.size == 1) || (b.rune == 0xFFFD && b.size == 1)) return false;
    if (foldRune(a.rune) != foldRune(b.rune)) return false;
    key.remove_prefix(static_cast<size_t>(a.size));
    field.remove_prefix(static_cast<size_t>(b.size));
  }
  return key.empty() && field.empty();
}

void Decoder::Mismatch(const Value& v, std::string_view field, std::string_view want) {
  if (err_) return;
  std::string what = kindName(v.kind);
  if (v.kind == Value::Kind::kNumber) what += " " + v.text;
  std::string text;
  if (field.empty()) {
    text = base::Format("json: cannot unmarshal %s into value of type %.*s", what.c_str(),
                        static_cast<int>(want.size()), want.data());
  } else {
    text = base::Format("json: cannot unmarshal %s into field %s of type %.*s", what.c_str(),
                        base::Quote(field).c_str(), static_cast<int>(want.size()), want.data());
  }
  err_ = base::Error::New(std::move(text));
}

void Decoder::Int(const Value& v, std::string_view field, int64_t& out) {
  if (v.kind == Value::Kind::kNull) return;
  if (v.kind == Value::Kind::kNumber) {
    // The grammar already allows only -?digits here plus an optional fraction or exponent;
    // from_chars stops at either, which the length test then rejects.
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && ptr == last && !v.text.empty()) {
      out = n;
      return;
    }
  }
  Mismatch(v, field, "int64");
}

void Decoder::String(const Value& v, std::string_view field, std::string& out) {
  if (v.kind == Value::Kind::kNull) return;
  if (v.kind == Value::Kind::kString) {
    out = v.text;
    return;
  }
  Mismatch(v, field, "string");
}

void Decoder::Bool(const Value& v, std::string_view field, bool& out) {
  if (v.kind == Value::Kind::kNull) return;
  if (v.kind == Value::Kind::kBool) {
    out = v.boolean;
    return;
  }
  Mismatch(v, field, "bool");
}

bool Decoder::IsObject(const Value& v, std::string_view field) {
  if (v.kind == Value::Kind::kObject) return true;
  if (v.kind != Value::Kind::kNull) Mismatch(v, field, "object");
  return false;
}

bool Decoder::IsArray(const Value& v, std::string_view field) {
  if (v.kind == Value::Kind::kArray) return true;
  if (v.kind != Value::Kind::kNull) Mismatch(v, field, "array");
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
      }
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (d.rune == 0xFFFD && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(Level{true, true});
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Level{false, true});
}

void Writer::EndObject() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
  out_.push_back('}');
}

void Writer::EndArray() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += ": ";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t n) {
  beforeValue();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes hold every int64
  out_.append(buf, ptr);
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

}  // namespace platform::json
