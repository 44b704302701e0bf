// JSON reading and writing.
//
// Reading is two steps. Parse validates the whole document and builds a tree that keeps every
// object member in document order, duplicates included. Decoder then maps tree values onto
// plain records with the rules the manifest, the state file and the settings file share:
// integers only without fraction or exponent and inside int64, texts only from strings,
// booleans only from true/false, a null leaves a scalar unchanged; a type mismatch is recorded
// (the first one wins) and decoding goes on with the rest of the document.
//
// Writing is a small builder with two-space indentation and HTML-safe string escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace platform::json {

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // kNumber: the literal exactly as written. kString: the decoded text, in which bytes that are
  // not valid UTF-8 and escapes of unpaired surrogates have become U+FFFD.
  std::string text;
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject, document order, duplicate keys kept

  Value() = default;
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  // Takes a tree apart level by level, so that destroying a document nested 10000 deep does
  // not need 10000 nested calls.
  ~Value();
};

struct Member {
  std::string key;  // decoded like a string value
  Value value;
};

// Parses one JSON document: a single value with optional white space around it. Empty input,
// a syntax error, trailing data or nesting deeper than 10000 levels is an error.
base::Result<Value> Parse(std::string_view document);

// True when an object key selects the record field whose JSON key is `field`: equal, or equal
// without regard to letter case under Unicode simple case folding (so "ſize" selects "size").
bool KeyMatches(std::string_view key, std::string_view field);

// Decodes tree values into record fields, remembering the first type mismatch.
class Decoder {
 public:
  // A null leaves the target unchanged. A number with a fraction or exponent, or outside the
  // int64 range, or a value of another kind, is a mismatch and leaves the target unchanged.
  void Int(const Value& v, std::string_view field, int64_t& out);
  void String(const Value& v, std::string_view field, std::string& out);
  void Bool(const Value& v, std::string_view field, bool& out);

  // Checks the kind of a composite value. Returns true when v is of that kind; records a
  // mismatch and returns false for any kind other than the wanted one and null.
  bool IsObject(const Value& v, std::string_view field);
  bool IsArray(const Value& v, std::string_view field);

  // Records a mismatch for a value of the wrong kind (first one wins).
  void Mismatch(const Value& v, std::string_view field, std::string_view want);

  // The first mismatch, or success.
  const base::Error& err() const { return err_; }

 private:
  base::Error err_;
};

// Appends s as a JSON string literal: \" \\ \b \f \n \r \t, other control characters as \u00XX,
// "<", ">", "&" as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every
// byte that is not valid UTF-8 as \ufffd. All other characters are copied as they are.
void AppendQuoted(std::string& out, std::string_view s);

// Builds an indented document: each member or element on its own line, two spaces per level,
// ": " after keys, "{}" and "[]" for empty containers, no line end after the last brace.
class Writer {
 public:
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

  std::string out_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace platform::json
