// The tokenizer: the syntax of a document, its tokens, strings and nesting.
#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/json/test_helpers.h"

namespace json {
namespace {

using jtest::nested;
using jtest::onSmallStack;
using jtest::show;
using jtest::walk;
using jtest::Walk;

TEST(JsonParse, AcceptsValidDocuments) {
  const std::string accepted[] = {
      "null",
      "true",
      " \t\r\n{\"a\":[1,-0,0.5,-1.25e+10,1E-2,true,false,null,\"\"]} \n",
      "1e400",                           // kept as text, never converted
      "123456789012345678901234567890",  // beyond every integer type
      "-0.0e-0",
      "[]",
      "{}",
      "[ ]",
      "{ }",
      "\"\x7f\"",           // DEL is not a control character for JSON
      "\"\xff\xfe\"",       // invalid UTF-8 inside a string is taken and replaced
      "{\"a\":1,\"a\":2}",  // duplicates are not a syntax matter
      nested(10000, "[", "", "]"),
      nested(5000, "{\"k\":[", "0", "]}"),
  };
  for (const std::string& doc : accepted) {
    Walk w = walk(doc);
    EXPECT_TRUE(w.err.ok()) << show(doc.substr(0, 80)) << ": " << w.err.message();
  }
}

TEST(JsonParse, RejectsInvalidDocuments) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t\r", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value at offset 8"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"{}{}", "invalid character '{' after top-level value at offset 2"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"'a'", "invalid character '\\'' looking for beginning of value at offset 0"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"-a", "invalid character 'a' in numeric literal at offset 1"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal at offset 2"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u') at offset 2"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l') at offset 3"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2"},
      {"\"\\a\"", "invalid character 'a' in string escape code at offset 2"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code at offset 2"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\"\\u12\"", "invalid character '\"' in \\u hexadecimal character escape at offset 5"},
      // Only space, tab, line feed and carriage return are white space.
      {"\f1", "invalid character '\\x0c' looking for beginning of value at offset 0"},
      {"\xc2\xa0"
       "1",
       "invalid character '\\xc2' looking for beginning of value at offset 0"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
      {std::string("1\0", 2), "invalid character '\\x00' after top-level value at offset 1"},
      // A bad escape after a lone surrogate is still a syntax error.
      {"\"\\ud800\\uzzzz\"",
       "invalid character 'z' in \\u hexadecimal character escape at offset 9"},
  };
  for (const Case& c : cases) {
    Walk w = walk(c.doc);
    ASSERT_FALSE(w.err.ok()) << show(c.doc);
    EXPECT_EQ(w.err.message(), c.want) << show(c.doc);
  }
}

TEST(JsonParse, NestingLimit) {
  struct Case {
    std::string doc;
    std::string want;  // empty: accepted
  } cases[] = {
      {nested(10000, "[", "", "]"), ""},
      {nested(10001, "[", "", "]"), "exceeded max depth at offset 10000"},
      {nested(9999, "{\"a\":", "[]", "}"), ""},
      {nested(10000, "{\"a\":", "[]", "}"), "exceeded max depth at offset 50000"},
      // The limit is met before the missing end would be.
      {nested(10001, "[", "", ""), "exceeded max depth at offset 10000"},
  };
  for (const Case& c : cases) {
    Walk w = walk(c.doc);
    EXPECT_EQ(w.err.ok(), c.want.empty()) << c.doc.substr(0, 10) << "... of " << c.doc.size();
    EXPECT_EQ(w.err.message(), c.want) << c.doc.substr(0, 10) << "... of " << c.doc.size();
  }
  // The deepest accepted document really is read that deep.
  Walk w = walk(nested(10000, "[", "", "]"));
  EXPECT_TRUE(w.err.ok()) << w.err.message();
  EXPECT_EQ(w.depth, 10000);
}

// The deepest accepted document, read on a thread with a small stack (the size macOS gives
// threads other than the main one): reading may not take a call per level.
TEST(JsonParse, DeepDocumentOnSmallStack) {
  const std::string doc = nested(5000, "{\"a\":[", "0", "]}");  // 10000 levels
  Walk w;
  onSmallStack([&] { w = walk(doc); });
  EXPECT_TRUE(w.err.ok()) << w.err.message();
  EXPECT_EQ(w.depth, 10000);
}

TEST(JsonParse, StringDecoding) {
  const std::string kRepl = "\xef\xbf\xbd";      // U+FFFD
  const std::string kGrin = "\xf0\x9f\x98\x80";  // U+1F600
  struct Case {
    std::string literal;  // the JSON string, quotes included
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00E9\u00e9\u20AC")", "\xc3\xa9\xc3\xa9\xe2\x82\xac"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\uD83D\uDE00")", kGrin},
      {R"("\ud83d\ude00")", kGrin},
      {R"("\uD83D")", kRepl},  // lone high surrogate
      {R"("\uDE00")", kRepl},  // lone low surrogate
      {R"("\uD83Dx")", kRepl + "x"},
      {R"("\uD83D\u0041")", kRepl + "A"},  // the next escape is read on its own
      {R"("\uD83D\n")", kRepl + "\n"},
      {R"("\uD83D\uD83D\uDE00")", kRepl + kGrin},  // high, then a real pair
      {R"("\uDE00\uD83D")", kRepl + kRepl},        // reversed pair
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},   // U+10FFFF
      {"\"\xc3\xa9\xe2\x82\xac" + kGrin + "\"", "\xc3\xa9\xe2\x82\xac" + kGrin},
      {"\"" + kRepl + "\"", kRepl},  // a real U+FFFD stays one character
      {"\"\x7f\"", "\x7f"},
      {"\"\xff\"", kRepl},
      {"\"a\xc3(\"", "a" + kRepl + "("},                        // truncated two-byte sequence
      {"\"\xe2\x82\"", kRepl + kRepl},                          // truncated, one byte at a time
      {"\"\xc0\xaf\"", kRepl + kRepl},                          // overlong "/"
      {"\"\xed\xa0\x80\"", kRepl + kRepl + kRepl},              // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", kRepl + kRepl + kRepl + kRepl},  // past U+10FFFF
      {"\"\x80\\n\"", kRepl + "\n"},
  };
  for (const Case& c : cases) {
    Reader r(c.literal);
    ASSERT_EQ(r.Next(), Token::kString) << show(c.literal);
    EXPECT_EQ(r.text(), c.want) << show(c.literal) << " gave " << show(r.text());
    EXPECT_EQ(r.Next(), Token::kEnd) << show(c.literal);
    EXPECT_TRUE(r.Finish().ok()) << show(c.literal);

    // Keys are decoded the same way.
    const std::string obj = "{" + c.literal + ":0}";
    Reader k(obj);
    ASSERT_EQ(k.Next(), Token::kBeginObject) << show(c.literal);
    ASSERT_EQ(k.Next(), Token::kKey) << show(c.literal);
    EXPECT_EQ(k.text(), c.want) << show(c.literal);
    EXPECT_EQ(k.Next(), Token::kNumber) << show(c.literal);
    EXPECT_EQ(k.Next(), Token::kEndObject) << show(c.literal);
    EXPECT_EQ(k.Next(), Token::kEnd) << show(c.literal);
  }
}

// Plain bytes are skipped several at a time: an escape, a non-ASCII byte, a control byte or the
// closing quote must be found at every offset of a long string, and every byte next to it kept.
TEST(JsonParse, StringsWithASpecialByteAtEachOffset) {
  struct Case {
    std::string raw;   // as written inside the literal
    std::string want;  // as decoded
    bool ok;
  } specials[] = {
      {"\\n", "\n", true},
      {"\\\\", "\\", true},
      {"\\\"", "\"", true},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"\xff", "\xef\xbf\xbd", true},
      {"\x7f", "\x7f", true},
      {"\x1f", "", false},
      {"\t", "", false},
      {"", "", true},  // the closing quote itself
  };
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789 !#$%&'()*+,-./:;<=>?@[]^_`{|}~";
  for (const Case& c : specials) {
    for (size_t at = 0; at <= 20; ++at) {
      const std::string head = plain.substr(0, at);
      const std::string tail = plain.substr(at, 19);
      std::string literal = "\"";
      literal.append(head).append(c.raw).append(tail).push_back('"');
      Reader r(literal);
      if (!c.ok) {
        EXPECT_EQ(r.Next(), Token::kError) << show(literal);
        continue;
      }
      ASSERT_EQ(r.Next(), Token::kString) << show(literal);
      EXPECT_EQ(r.text(), head + c.want + tail) << show(literal);
      EXPECT_EQ(r.Next(), Token::kEnd) << show(literal);
    }
  }
  // A string cut off by the end of the input, at every length.
  for (size_t n = 0; n <= 20; ++n) {
    std::string literal = "\"";
    literal.append(plain, 0, n);
    Reader r(literal);
    EXPECT_EQ(r.Next(), Token::kError) << show(literal);
  }
}

TEST(JsonParse, TokensKeepOrderDuplicatesAndLiteralNumbers) {
  Walk w = walk(
      R"({"b":1,"a":{"x":null},"b":[1.50,-0,1E+2,123456789012345678901,true,"s",{}],"B":false})");
  ASSERT_TRUE(w.err.ok()) << w.err.message();
  EXPECT_EQ(w.tokens,
            "{ \"b\": 1 \"a\": { \"x\": null } \"b\": [ 1.50 -0 1E+2 123456789012345678901 true "
            "\"s\" { } ] \"B\": false } ");
}

TEST(JsonReader, Tokens) {
  Reader r(R"( {"a\u0062": [1.5e3, "s", true, false, null, {}], "c": -0} )");
  std::string got;
  for (Token t = r.Next(); t != Token::kEnd && t != Token::kError; t = r.Next()) {
    switch (t) {
      case Token::kBeginObject: got += "{"; break;
      case Token::kEndObject: got += "}"; break;
      case Token::kBeginArray: got += "["; break;
      case Token::kEndArray: got += "]"; break;
      case Token::kKey:
        got += 'K';
        got += r.text();
        break;
      case Token::kString:
        got += 'S';
        got += r.text();
        break;
      case Token::kNumber:
        got += 'N';
        got += r.text();
        break;
      case Token::kTrue: got += "T"; break;
      case Token::kFalse: got += "F"; break;
      case Token::kNull: got += "0"; break;
      default: break;
    }
    got += " ";
  }
  EXPECT_EQ(got, "{ Kab [ N1.5e3 Ss T F 0 { } ] Kc N-0 } ");
  EXPECT_EQ(r.Next(), Token::kEnd);
  EXPECT_TRUE(r.Finish().ok());

  // Peek shows the next token without taking it.
  Reader p("[\"x\"]");
  EXPECT_EQ(p.Next(), Token::kBeginArray);
  EXPECT_EQ(p.Peek(), Token::kString);
  EXPECT_EQ(p.text(), "x");
  EXPECT_EQ(p.Next(), Token::kString);
  EXPECT_EQ(p.Next(), Token::kEndArray);
  EXPECT_EQ(p.Peek(), Token::kEnd);

  // After a syntax error every call returns it again.
  Reader e("[1,,2]");
  EXPECT_EQ(e.Next(), Token::kBeginArray);
  EXPECT_EQ(e.Next(), Token::kNumber);
  EXPECT_EQ(e.Next(), Token::kError);
  EXPECT_EQ(e.Next(), Token::kError);
  EXPECT_EQ(e.Finish().message(),
            "invalid character ',' looking for beginning of value at offset 3");
}

}  // namespace
}  // namespace json
