// The JSON reader on any bytes. Properties: it reads every input to its end or to a syntax
// error without a fault; a document it accepts, written again token by token with the writer's
// string quoting, reads back as the same tokens; a key always selects the field of its own name.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/json/json.h"

namespace {

using json::Token;

struct Step {
  Token token;
  std::string text;
  bool operator==(const Step&) const = default;
};

// The tokens of a document, or false on a syntax error.
bool tokens(std::string_view document, std::vector<Step>& out) {
  json::Reader r(document);
  for (;;) {
    const Token t = r.Next();
    if (t == Token::kError) return false;
    if (t == Token::kEnd) return !r.Finish();
    out.push_back(Step{t, std::string(r.text())});
  }
}

// The document again, from its tokens: strings and keys quoted by the writer, numbers as written.
std::string write(const std::vector<Step>& steps) {
  std::string out;
  bool first = true;  // no comma before the first member or element of a container
  for (const Step& s : steps) {
    const bool closing = s.token == Token::kEndObject || s.token == Token::kEndArray;
    if (!first && !closing && out.back() != ':') out.push_back(',');
    first = false;
    switch (s.token) {
      case Token::kBeginObject:
        out.push_back('{');
        first = true;
        break;
      case Token::kBeginArray:
        out.push_back('[');
        first = true;
        break;
      case Token::kEndObject: out.push_back('}'); break;
      case Token::kEndArray: out.push_back(']'); break;
      case Token::kKey:
        json::AppendQuoted(out, s.text);
        out.push_back(':');
        break;
      case Token::kString: json::AppendQuoted(out, s.text); break;
      case Token::kNumber: out += s.text; break;
      case Token::kTrue: out += "true"; break;
      case Token::kFalse: out += "false"; break;
      case Token::kNull: out += "null"; break;
      case Token::kEnd:
      case Token::kError: break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Step> steps;
  if (!tokens(fuzz::text(data, size), steps)) return 0;
  const std::string again = write(steps);
  std::vector<Step> back;
  FUZZ_CHECK(tokens(again, back));
  FUZZ_CHECK(back == steps);
  for (const Step& s : steps) {
    if (s.token == Token::kKey) FUZZ_CHECK(json::KeyMatches(s.text, s.text));
  }
  return 0;
}
