// JSON reading and writing.
//
// Reader is the one tokenizer: a pull reader over the text of one document that checks the
// syntax as it goes and hands out one token at a time, without building anything. Its decoding
// helpers read values straight onto record fields in one pass, with the rules that the
// manifest, the state file and the settings file share: integers only without fraction or
// exponent and inside int64, texts only from strings, booleans only from true/false, a null
// leaves a scalar unchanged; a type mismatch is recorded (the first one wins) and decoding goes
// on with the rest of the document.
//
// Writing is a small builder with two-space indentation and HTML-safe string escaping.
//
// reader.cc holds the tokenizer (Next, Peek), decode.cc the decoding helpers and KeyMatches,
// writer.cc AppendQuoted and Writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace json {

// One step of a document as Reader::Next hands it out.
enum class Token {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,  // an object key together with the colon after it
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,    // nothing but white space is left after the top-level value
  kError,  // a syntax error; every later call returns kError again
};

// Reads one document token by token. The grammar: one value with optional white space (space,
// tab, line feed, carriage return) around it, strings without raw control bytes, at most 10000
// levels of nesting, nothing after the value; empty input is an error. Open containers are kept
// as one bit each on a stack, never as nested calls.
//
// The decoding helpers (Int, String, Bool, Object, Array, NextKey, NextElement, Skip) each
// consume exactly one value, or one step inside an object or array that Object or Array has
// opened. A type mismatch is recorded (the first one wins, as "json: cannot unmarshal <kind> into
// field \"<field>\" of type <type>") and the mismatched value is skipped, so decoding goes on.
// After a syntax error every helper returns at once. A caller reports the syntax error that Finish
// returns, wherever in the document it was met, in preference to a mismatch met before it.
class Reader {
 public:
  explicit Reader(std::string_view document) : in_(document) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next token. After kKey the next token is the member's value.
  Token Next();
  // The token Next will return, without consuming it.
  Token Peek();
  // For kKey and kString the decoded text, in which bytes that are not valid UTF-8 and escapes
  // of unpaired surrogates have become U+FFFD; for kNumber the literal exactly as written.
  // Valid until the next call of Next, Peek or a decoding helper.
  std::string_view text() const { return text_; }
  // How far the reader has come into the document, in bytes, and the document's length.
  size_t offset() const { return pos_; }
  size_t size() const { return in_.size(); }

  // ---- Decoding onto record fields ----

  // Read the next value into out. A null leaves out unchanged. A number with a fraction or
  // exponent, or outside the int64 range, or a value of another kind, is a mismatch and leaves
  // out unchanged.
  void Int(std::string_view field, int64_t& out);
  void String(std::string_view field, std::string& out);
  void Bool(std::string_view field, bool& out);

  enum class Open {
    kOpened,  // the members or elements follow: read them with NextKey or NextElement
    kNull,    // the value was null
    kOther,   // a value of another kind (recorded as a mismatch and skipped) or a syntax error
  };
  // Start reading the next value as an object or an array.
  Open Object(std::string_view field);
  Open Array(std::string_view field);
  // Inside an opened object: the next key (valid like text()), after which its value must be
  // consumed; false at the closing brace or on a syntax error.
  bool NextKey(std::string_view& key);
  // Inside an opened array: true when another element follows, which must then be consumed;
  // false at the closing bracket or on a syntax error.
  bool NextElement();
  // Consumes the next value, whatever it is.
  void Skip();

  // Reads whatever is left of the document and returns the syntax error met anywhere in it,
  // or success. Call once, after the decoding.
  base::Error Finish();
  // The first type mismatch, or success.
  const base::Error& mismatch() const { return mismatch_; }

 private:
  // What the next token may be: a value, a key or "}", a value or "]", a separator or a
  // closing bracket, the end of the input; kEnd and kFailed are final.
  enum class State : uint8_t {
    kValue,
    kFirstKey,
    kFirstElement,
    kAfterValue,
    kDone,
    kEnd,
    kFailed,
  };

  Token scan();
  Token readValue();
  Token readKey();
  Token close(Token t);
  Token fail(std::string_view what);
  bool readString();
  void readEscape();
  bool readHex4(char32_t& r);
  Token readNumber();
  Token readLiteral(std::string_view word, Token t);
  void skipSpace();
  void skipRest(Token t);
  Open open(Token begin, std::string_view field, std::string_view want);
  void recordMismatch(Token t, std::string_view field, std::string_view want);

  std::string_view in_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  std::vector<bool> stack_;  // open containers, true for objects
  std::string_view text_;
  std::string scratch_;  // a string or key that could not be taken from the input as it is
  bool peeked_ = false;
  Token peek_ = Token::kError;
  base::Error err_;
  base::Error mismatch_;
};

// True when an object key selects the record field whose JSON key is `field`: equal, or equal
// without regard to letter case under Unicode simple case folding (so "ſize" selects "size").
bool KeyMatches(std::string_view key, std::string_view field);

// Appends s as a JSON string literal: \" \\ \b \f \n \r \t, other control characters as \u00XX,
// "<", ">", "&" as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every
// byte that is not valid UTF-8 as \ufffd. All other characters are copied as they are.
void AppendQuoted(std::string& out, std::string_view s);

// Builds an indented document: each member or element on its own line, two spaces per level,
// ": " after keys, "{}" and "[]" for empty containers, no line end after the last brace.
class Writer {
 public:
  // Drops the text built so far but keeps the place in the document and the buffer's room: a
  // large document can be written out piece by piece, each piece str() before Clear().
  void Clear() { out_.clear(); }
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t n);
  void Bool(bool b);

  const std::string& str() const { return out_; }

 private:
  void beforeValue();
  // Closes the innermost object or array with close, on a line of its own unless it is empty.
  void end(char close);

  std::string out_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace json
