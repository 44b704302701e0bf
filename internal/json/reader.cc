// The tokenizer of the JSON reader: Reader::Next and Reader::Peek, with the syntax of one
// document.
//
// The reader decides which signed manifests are accepted, so its grammar is deliberately narrow
// and fixed: one value surrounded by optional white space (space, tab, line feed, carriage
// return), the literals true, false and null, numbers kept as their literal text, strings
// without raw control bytes, and at most 10000 levels of nesting. Open containers are one bit
// each on a stack, so the depth limit and not the thread's stack is what bounds a hostile
// document.
#include "internal/json/json.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace json {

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
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (u < 0x20 || u >= 0x7F) return base::Format("'\\x%02x'", u);
  return std::string("'") + c + "'";
}

}  // namespace

Token Reader::Next() {
  if (peeked_) {
    peeked_ = false;
    return peek_;
  }
  return scan();
}

Token Reader::Peek() {
  if (!peeked_) {
    peek_ = scan();
    peeked_ = true;
  }
  return peek_;
}

void Reader::skipSpace() {
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

// Records the syntax error at pos_ and stops the reader.
Token Reader::fail(std::string_view what) {
  if (pos_ >= in_.size()) {
    err_ = base::Error::New("unexpected end of JSON input");
  } else {
    err_ = base::Error::New(base::Format("invalid character %s %.*s at offset %zu",
                                         quoteChar(in_[pos_]).c_str(),
                                         static_cast<int>(what.size()), what.data(), pos_));
  }
  state_ = State::kFailed;
  text_ = {};
  return Token::kError;
}

Token Reader::scan() {
  switch (state_) {
    case State::kFailed: return Token::kError;
    case State::kEnd: return Token::kEnd;
    case State::kValue: return readValue();
    case State::kFirstKey:
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
        return close(Token::kEndObject);
      }
      return readKey();
    case State::kFirstElement:
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == ']') {
        ++pos_;
        return close(Token::kEndArray);
      }
      return readValue();
    case State::kAfterValue: {
      skipSpace();
      if (pos_ >= in_.size()) return fail("");
      const char c = in_[pos_];
      if (stack_.back()) {
        if (c == ',') {
          ++pos_;
          skipSpace();
          return readKey();
        }
        if (c != '}') return fail("after object key:value pair");
        ++pos_;
        return close(Token::kEndObject);
      }
      if (c == ',') {
        ++pos_;
        return readValue();
      }
      if (c != ']') return fail("after array element");
      ++pos_;
      return close(Token::kEndArray);
    }
    case State::kDone:
      skipSpace();
      if (pos_ < in_.size()) return fail("after top-level value");
      state_ = State::kEnd;
      return Token::kEnd;
  }
  return Token::kError;
}

// A value is complete: what follows it depends on the container it is in.
Token Reader::close(Token t) {
  stack_.pop_back();
  state_ = stack_.empty() ? State::kDone : State::kAfterValue;
  return t;
}

Token Reader::readValue() {
  skipSpace();
  if (pos_ >= in_.size()) return fail("");
  const char c = in_[pos_];
  Token t;
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() >= kMaxDepth) {
        err_ = base::Error::New(base::Format("exceeded max depth at offset %zu", pos_));
        state_ = State::kFailed;
        text_ = {};
        return Token::kError;
      }
      ++pos_;
      stack_.push_back(c == '{');
      state_ = c == '{' ? State::kFirstKey : State::kFirstElement;
      return c == '{' ? Token::kBeginObject : Token::kBeginArray;
    case '"':
      if (!readString()) return Token::kError;
      t = Token::kString;
      break;
    case 't': t = readLiteral("true", Token::kTrue); break;
    case 'f': t = readLiteral("false", Token::kFalse); break;
    case 'n': t = readLiteral("null", Token::kNull); break;
    default:
      if (c != '-' && !isDigit(c)) return fail("looking for beginning of value");
      t = readNumber();
      break;
  }
  if (t != Token::kError) state_ = stack_.empty() ? State::kDone : State::kAfterValue;
  return t;
}

// Reads `"key"` and the colon after it; pos_ is at the first byte after white space.
Token Reader::readKey() {
  if (pos_ >= in_.size() || in_[pos_] != '"') {
    return fail("looking for beginning of object key string");
  }
  if (!readString()) return Token::kError;
  skipSpace();
  if (pos_ >= in_.size() || in_[pos_] != ':') return fail("after object key");
  ++pos_;
  state_ = State::kValue;
  return Token::kKey;
}

// Reads \uXXXX at pos_ when it is there; leaves pos_ alone otherwise.
bool Reader::readHex4(char32_t& r) {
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

// Decodes the escape at pos_ (the backslash) onto scratch_; a syntax error stops the reader.
void Reader::readEscape() {
  ++pos_;
  if (pos_ >= in_.size()) {
    fail("");
    return;
  }
  const char c = in_[pos_];
  char plain;
  switch (c) {
    case '"':
    case '\\':
    case '/': plain = c; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': plain = 0; break;
    default: fail("in string escape code"); return;
  }
  if (c != 'u') {
    scratch_.push_back(plain);
    ++pos_;
    return;
  }
  --pos_;
  char32_t r;
  if (!readHex4(r)) {
    // Point at the first byte that is not a hex digit.
    pos_ += 2;
    while (pos_ < in_.size() && hexValue(in_[pos_]) >= 0) ++pos_;
    fail("in \\u hexadecimal character escape");
    return;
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
  base::AppendRune(scratch_, r);
}

namespace {

// The end of the run of bytes from pos that a string copies as they are: printable ASCII other
// than the quote and the backslash. Eight bytes are tested at a time, since the strings of a
// manifest are long runs of such bytes.
size_t plainRun(std::string_view in, size_t pos) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  while (in.size() - pos >= 8) {
    uint64_t w;
    std::memcpy(&w, in.data() + pos, 8);
    // A byte's high bit is set below when the byte is a quote, a backslash, under 0x20, or
    // not ASCII: a zero byte of w ^ pattern (or of w itself for the last two) borrows.
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    const uint64_t special =
        ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w;
    if ((special & kHigh) != 0) break;
    pos += 8;
  }
  return pos;
}

}  // namespace

// Reads the string at pos_ (the opening quote) into text_. Most strings hold neither escapes
// nor invalid UTF-8, and those are handed out as a view of the input; the others are decoded
// into scratch_.
bool Reader::readString() {
  const size_t start = ++pos_;
  while (true) {
    pos_ = plainRun(in_, pos_);
    if (pos_ >= in_.size()) {
      fail("");
      return false;
    }
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      text_ = in_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      fail("in string literal");
      return false;
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(in_.substr(pos_));
    if (d.rune == 0xFFFD && d.size == 1) break;
    pos_ += static_cast<size_t>(d.size);
  }

  scratch_.assign(in_.substr(start, pos_ - start));
  while (true) {
    if (pos_ >= in_.size()) {
      fail("");
      return false;
    }
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      text_ = scratch_;
      ++pos_;
      return true;
    }
    if (c == '\\') {
      readEscape();
      if (state_ == State::kFailed) return false;
      continue;
    }
    if (c < 0x20) {
      fail("in string literal");
      return false;
    }
    if (c < 0x80) {
      scratch_.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(in_.substr(pos_));
    if (d.rune == 0xFFFD && d.size == 1) {
      base::AppendRune(scratch_, 0xFFFD);
    } else {
      scratch_.append(in_.substr(pos_, static_cast<size_t>(d.size)));
    }
    pos_ += static_cast<size_t>(d.size);
  }
}

Token Reader::readNumber() {
  const size_t start = pos_;
  if (in_[pos_] == '-') {
    ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return fail("in numeric literal");
  }
  // A leading zero ends the integer part; a digit after it is then trailing data.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) {
      return fail("after decimal point in numeric literal");
    }
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return fail("in exponent of numeric literal");
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  text_ = in_.substr(start, pos_ - start);
  return Token::kNumber;
}

Token Reader::readLiteral(std::string_view word, Token t) {
  for (char want : word) {
    if (pos_ >= in_.size() || in_[pos_] != want) {
      return fail(base::Format("in literal %.*s (expecting '%c')", static_cast<int>(word.size()),
                               word.data(), want));
    }
    ++pos_;
  }
  text_ = {};
  return t;
}

}  // namespace json
