// The decoding helpers of the JSON reader (Reader::Int, String, Bool, Object, Array, NextKey,
// NextElement, Skip, Finish), which read values straight onto record fields, and KeyMatches, by
// which a decoder picks the field of a key. Skipping a value of any depth takes no call per
// level.
#include "internal/json/json.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/base/strings.h"

namespace json {

namespace {

const char* tokenKind(Token t) {
  switch (t) {
    case Token::kNull: return "null";
    case Token::kTrue:
    case Token::kFalse: return "bool";
    case Token::kNumber: return "number";
    case Token::kString: return "string";
    case Token::kBeginArray: return "array";
    case Token::kBeginObject: return "object";
    default: return "value";
  }
}

// The text of a type mismatch; `what` is the kind of the value ("number 1.5" for numbers).
base::Error mismatchError(std::string_view what, std::string_view field, std::string_view want) {
  std::string text;
  if (field.empty()) {
    text = base::Format("json: cannot unmarshal %.*s into value of type %.*s",
                        static_cast<int>(what.size()), what.data(), static_cast<int>(want.size()),
                        want.data());
  } else {
    text = base::Format("json: cannot unmarshal %.*s into field %s of type %.*s",
                        static_cast<int>(what.size()), what.data(), base::Quote(field).c_str(),
                        static_cast<int>(want.size()), want.data());
  }
  return base::Error::New(std::move(text));
}

// The literal as an int64, when it is one: -?digits only, inside the range. The grammar already
// allows nothing else here but a fraction or exponent, at which from_chars stops and which the
// length test then rejects.
bool toInt64(std::string_view literal, int64_t& out) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr != last || literal.empty()) return false;
  out = n;
  return true;
}

}  // namespace

void Reader::recordMismatch(Token t, std::string_view field, std::string_view want) {
  if (mismatch_) return;
  std::string what = tokenKind(t);
  if (t == Token::kNumber) {
    what += ' ';
    what.append(text_);
  }
  mismatch_ = mismatchError(what, field, want);
}

// Consumes the rest of a value whose first token was t: for an object or array everything up
// to its end, counted rather than recursed.
void Reader::skipRest(Token t) {
  if (t != Token::kBeginObject && t != Token::kBeginArray) return;
  size_t depth = 1;
  while (depth > 0) {
    switch (Next()) {
      case Token::kBeginObject:
      case Token::kBeginArray: ++depth; break;
      case Token::kEndObject:
      case Token::kEndArray: --depth; break;
      case Token::kError:
      case Token::kEnd: return;
      default: break;
    }
  }
}

void Reader::Skip() { skipRest(Next()); }

void Reader::Int(std::string_view field, int64_t& out) {
  const Token t = Next();
  if (t == Token::kNull || t == Token::kError) return;
  if (t == Token::kNumber && toInt64(text_, out)) return;
  recordMismatch(t, field, "int64");
  skipRest(t);
}

void Reader::String(std::string_view field, std::string& out) {
  const Token t = Next();
  if (t == Token::kNull || t == Token::kError) return;
  if (t == Token::kString) {
    out.assign(text_);
    return;
  }
  recordMismatch(t, field, "string");
  skipRest(t);
}

void Reader::Bool(std::string_view field, bool& out) {
  const Token t = Next();
  if (t == Token::kNull || t == Token::kError) return;
  if (t == Token::kTrue || t == Token::kFalse) {
    out = t == Token::kTrue;
    return;
  }
  recordMismatch(t, field, "bool");
  skipRest(t);
}

Reader::Open Reader::open(Token begin, std::string_view field, std::string_view want) {
  const Token t = Next();
  if (t == begin) return Open::kOpened;
  if (t == Token::kNull) return Open::kNull;
  if (t != Token::kError) {
    recordMismatch(t, field, want);
    skipRest(t);
  }
  return Open::kOther;
}

Reader::Open Reader::Object(std::string_view field) {
  return open(Token::kBeginObject, field, "object");
}

Reader::Open Reader::Array(std::string_view field) {
  return open(Token::kBeginArray, field, "array");
}

bool Reader::NextKey(std::string_view& key) {
  if (Next() != Token::kKey) return false;
  key = text_;
  return true;
}

bool Reader::NextElement() {
  const Token t = Peek();
  if (t == Token::kEndArray) {
    Next();
    return false;
  }
  return t != Token::kError && t != Token::kEnd;
}

base::Error Reader::Finish() {
  while (true) {
    const Token t = Next();
    if (t == Token::kEnd || t == Token::kError) break;
  }
  return err_;
}

namespace {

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

}  // namespace

bool KeyMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  // Decoders try a key against each of their field names in turn, so most calls compare two
  // different ASCII words: those are settled byte by byte, and only a non-ASCII byte on either
  // side goes on to the rune comparison below.
  while (!key.empty() && !field.empty()) {
    const auto a = static_cast<unsigned char>(key.front());
    const auto b = static_cast<unsigned char>(field.front());
    if ((a | b) >= 0x80) break;
    if (foldRune(a) != foldRune(b)) return false;
    key.remove_prefix(1);
    field.remove_prefix(1);
  }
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

}  // namespace json
