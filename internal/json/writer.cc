// The JSON writer: AppendQuoted, and Writer, which builds an indented document.
#include "internal/json/json.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace json {

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape are copied in runs; `run` is where the current one starts.
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    base::DecodedRune d{c, 1};
    if (c >= 0x80) {
      d = base::DecodeRune(s.substr(i));
      // A real U+FFFD in the input decodes to the same rune but is three bytes long, so only the
      // size tells it from a bad byte.
      const bool invalid = d.rune == 0xFFFD && d.size == 1;
      if (!invalid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += static_cast<size_t>(d.size);
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x80) {
          // "<", ">", "&" and the other control characters.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (d.rune == 0x2028 || d.rune == 0x2029) {
          out += "\\u202";
          out.push_back(kHex[d.rune & 0xF]);
        } else {
          out += "\\ufffd";
        }
        break;
    }
    i += static_cast<size_t>(d.size);
    run = i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

// Separates a key or an array element from what precedes it. A value right after its key stays on
// that line, since the key has already written the comma and the indentation.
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

void Writer::EndObject() { end('}'); }

void Writer::EndArray() { end(']'); }

// Popping first puts the bracket at the indentation of the line that opened the container; an
// empty container closes at once, as {} or [].
void Writer::end(char close) {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
  out_.push_back(close);
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += ": ";
  // Set only after beforeValue, which would otherwise take the key for a value and skip its comma
  // and line break.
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
  // to_chars writes no terminating null, so ptr marks the end of the digits.
  out_.append(buf, ptr);
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

}  // namespace json
