#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/strings.h"

namespace json {
namespace {

// The bytes of s spelled out, so a failing case shows invisible and invalid bytes.
std::string show(std::string_view s) { return base::Quote(s); }

// A whole document read token by token with Next: the syntax error, or the tokens spelled out
// one after another, each followed by a space (keys and strings quoted by show, numbers as
// written, brackets as they are), and the deepest nesting met.
struct Walk {
  base::Error err;
  std::string tokens;
  int depth = 0;
};

Walk walk(std::string_view doc) {
  Reader r(doc);
  Walk w;
  int open = 0;
  for (Token t = r.Next(); t != Token::kEnd && t != Token::kError; t = r.Next()) {
    switch (t) {
      case Token::kBeginObject:
      case Token::kBeginArray:
        w.tokens += t == Token::kBeginObject ? "{" : "[";
        w.depth = std::max(w.depth, ++open);
        break;
      case Token::kEndObject:
      case Token::kEndArray:
        w.tokens += t == Token::kEndObject ? "}" : "]";
        --open;
        break;
      case Token::kKey: w.tokens += show(r.text()) + ":"; break;
      case Token::kString: w.tokens += show(r.text()); break;
      case Token::kNumber: w.tokens += r.text(); break;
      case Token::kTrue: w.tokens += "true"; break;
      case Token::kFalse: w.tokens += "false"; break;
      case Token::kNull: w.tokens += "null"; break;
      case Token::kEnd:
      case Token::kError: break;
    }
    w.tokens += ' ';
  }
  w.err = r.Finish();
  return w;
}

std::string nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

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

// Runs fn on a thread with a 256 KiB stack (less than the 512 KiB macOS gives threads other
// than the main one), so that a call per nesting level would overflow it.
void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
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

TEST(JsonKeyMatches, Table) {
  struct Case {
    std::string key, field;
    bool want;
  } cases[] = {
      {"size", "size", true},
      {"SIZE", "size", true},
      {"SiZe", "size", true},
      {"uo_dir", "uo_dir", true},
      {"UO_DIR", "uo_dir", true},
      {"sha256", "sha256", true},
      {"SHA256", "sha256", true},
      {"\xc5\xbfize", "size", true},  // U+017F LATIN SMALL LETTER LONG S
      {"\xe2\x84\xaa"
       "ey",
       "key", true},  // U+212A KELVIN SIGN
      {"\xe2\x84\xaa"
       "EY",
       "key", true},
      {"\xc5\xbf", "s", true},
      {"siz", "size", false},
      {"sizes", "size", false},
      {"", "size", false},
      {"size ", "size", false},
      {"uo-dir", "uo_dir", false},
      {"s\xc3\xacze", "size", false},  // ì is not i
      {"\xc4\xb0"
       "d",
       "id", false},  // U+0130 has no simple folding to i
      {"\xc4\xb1"
       "d",
       "id", false},                       // U+0131 dotless i
      {"\xef\xbc\xb3ize", "size", false},  // U+FF33 FULLWIDTH S
      {"\xef\xbf\xbdize", "size", false},  // U+FFFD
      {"s\xc5\xbf", "ss", true},
      {"[", "{", false},  // the bits that case would flip
      {"@", "`", false},
      {"_", "\x7f", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyMatches(c.key, c.field), c.want) << show(c.key) << " vs " << show(c.field);
  }
}

TEST(JsonReader, Int) {
  struct Case {
    std::string doc;
    int64_t want;  // the target starts at 7
    bool mismatch;
  } cases[] = {
      {"1", 1, false},
      {"-0", 0, false},
      {"0", 0, false},
      {"-42", -42, false},
      {"9223372036854775807", INT64_MAX, false},
      {"-9223372036854775808", INT64_MIN, false},
      {"9223372036854775808", 7, true},
      {"-9223372036854775809", 7, true},
      {"123456789012345678901234567890", 7, true},
      {"1.0", 7, true},
      {"1e2", 7, true},
      {"1E2", 7, true},
      {"0.5", 7, true},
      {"\"1\"", 7, true},
      {"true", 7, true},
      {"[1]", 7, true},
      {"{}", 7, true},
      {"null", 7, false},
  };
  for (const Case& c : cases) {
    Reader r(c.doc);
    int64_t out = 7;
    r.Int("format", out);
    EXPECT_TRUE(r.Finish().ok()) << c.doc;
    EXPECT_EQ(out, c.want) << c.doc;
    EXPECT_EQ(static_cast<bool>(r.mismatch()), c.mismatch)
        << c.doc << ": " << r.mismatch().message();
  }
}

TEST(JsonReader, MismatchTextsAndFirstOneKept) {
  Reader r(R"({"format":1.5,"version":2,"exec":"yes","files":{},"client":[]})");
  ASSERT_EQ(r.Object(""), Reader::Open::kOpened);
  int64_t format = 3;
  std::string version = "old";
  bool exec = true;
  std::string_view key;
  ASSERT_TRUE(r.NextKey(key));
  r.Int("format", format);
  EXPECT_EQ(r.mismatch().message(),
            "json: cannot unmarshal number 1.5 into field \"format\" of type int64");
  // Later mismatches are ignored and decoding goes on with the fields that fit.
  ASSERT_TRUE(r.NextKey(key));
  r.String("version", version);
  ASSERT_TRUE(r.NextKey(key));
  r.Bool("exec", exec);
  ASSERT_TRUE(r.NextKey(key));
  EXPECT_EQ(r.Array("files"), Reader::Open::kOther);
  ASSERT_TRUE(r.NextKey(key));
  EXPECT_EQ(r.Object("client"), Reader::Open::kOther);
  EXPECT_FALSE(r.NextKey(key));
  EXPECT_TRUE(r.Finish().ok());
  EXPECT_EQ(r.mismatch().message(),
            "json: cannot unmarshal number 1.5 into field \"format\" of type int64");
  EXPECT_EQ(format, 3);
  EXPECT_EQ(version, "old");
  EXPECT_TRUE(exec);

  struct Case {
    std::string doc;
    std::string want;
    void (*decode)(Reader&);
  } cases[] = {
      {"\"1\"", "json: cannot unmarshal string into field \"size\" of type int64",
       [](Reader& rr) {
         int64_t n = 0;
         rr.Int("size", n);
       }},
      {"2", "json: cannot unmarshal number 2 into field \"version\" of type string",
       [](Reader& rr) {
         std::string s;
         rr.String("version", s);
       }},
      {"\"true\"", "json: cannot unmarshal string into field \"exec\" of type bool",
       [](Reader& rr) {
         bool b = false;
         rr.Bool("exec", b);
       }},
      {"0", "json: cannot unmarshal number 0 into field \"exec\" of type bool",
       [](Reader& rr) {
         bool b = false;
         rr.Bool("exec", b);
       }},
      {"{}", "json: cannot unmarshal object into field \"files\" of type array",
       [](Reader& rr) { (void)rr.Array("files"); }},
      {"[]", "json: cannot unmarshal array into value of type object",
       [](Reader& rr) { (void)rr.Object(""); }},
      {"true", "json: cannot unmarshal bool into field \"client\" of type object",
       [](Reader& rr) { (void)rr.Object("client"); }},
  };
  for (const Case& c : cases) {
    Reader rr(c.doc);
    c.decode(rr);
    EXPECT_TRUE(rr.Finish().ok()) << c.doc;
    EXPECT_EQ(rr.mismatch().message(), c.want) << c.doc;
  }
}

// ---- Reader: decoding straight from the text ----------------------------------------------------

// A record with one field of each kind, decoded the way the manifest and the state file are.
struct Rec {
  int64_t n = 7;
  std::string s = "keep";
  bool b = true;
  std::vector<std::string> list = {"old0", "old1"};
  std::vector<std::pair<std::string, std::string>> table;  // in document order
};

void decodeRec(Reader& r, Rec& rec) {
  if (r.Object("") != Reader::Open::kOpened) return;
  std::string_view k;
  while (r.NextKey(k)) {
    if (KeyMatches(k, "n")) {
      r.Int("n", rec.n);
    } else if (KeyMatches(k, "s")) {
      r.String("s", rec.s);
    } else if (KeyMatches(k, "b")) {
      r.Bool("b", rec.b);
    } else if (KeyMatches(k, "list")) {
      switch (r.Array("list")) {
        case Reader::Open::kNull: rec.list.clear(); continue;
        case Reader::Open::kOther: continue;
        case Reader::Open::kOpened: break;
      }
      size_t i = 0;
      for (; r.NextElement(); ++i) {
        if (i == rec.list.size()) rec.list.emplace_back();
        r.String("list", rec.list[i]);
      }
      rec.list.resize(i);
    } else if (KeyMatches(k, "table")) {
      if (r.Object("table") != Reader::Open::kOpened) continue;
      std::string_view tk;
      while (r.NextKey(tk)) {
        std::string key(tk);
        std::string value;
        r.String("table", value);
        rec.table.emplace_back(std::move(key), std::move(value));
      }
    } else {
      r.Skip();
    }
  }
}

std::string show(const Rec& rec) {
  std::string out = std::to_string(rec.n) + " " + rec.s + " " + (rec.b ? "true" : "false") + " [";
  for (const std::string& e : rec.list) out += e + ",";
  out += "] {";
  for (const auto& [k, v] : rec.table) out += k + ":" + v + ",";
  return out + "}";
}

TEST(JsonReader, DecodesFields) {
  struct Case {
    std::string doc;
    std::string want;      // show() of the record
    std::string mismatch;  // the first one; empty: none
  } cases[] = {
      {R"({"n": 1, "s": "x", "b": false, "list": ["a"], "table": {"k": "v"}})",
       "1 x false [a,] {k:v,}", ""},
      {"null", "7 keep true [old0,old1,] {}", ""},
      {R"({"n": null, "s": null, "b": null, "table": null})", "7 keep true [old0,old1,] {}", ""},
      {R"({"list": null})", "7 keep true [] {}", ""},
      {R"({"N": 2, "\u0053": "esc", "\u017f": "long s", "B": false})",
       "2 long s false [old0,old1,] {}", ""},
      // Element over element, then the array's length; a null element keeps its element.
      {R"({"list": [null, "b", "c"]})", "7 keep true [old0,b,c,] {}", ""},
      {R"({"list": ["a"], "list": [null, "b"]})", "7 keep true [a,b,] {}", ""},
      // Later duplicates win; unknown keys are skipped whatever their value.
      {R"({"n": 1, "x": {"n": [2, {"n": 3}]}, "n": 4, "y": [], "z": "s"})",
       "4 keep true [old0,old1,] {}", ""},
      // Table keys as written, escapes decoded in keys and values alike.
      {R"({"table": {"\u0041\n": "\u00e9\ud800", "plain": "x\"y", "A\n": "z"}})",
       "7 keep true [old0,old1,] {A\n:\xc3\xa9\xef\xbf\xbd,plain:x\"y,A\n:z,}", ""},
      // The first mismatch is kept and the rest of the document is still taken.
      {R"({"n": 1.5, "s": 2, "b": "true", "n": 9})", "9 keep true [old0,old1,] {}",
       "json: cannot unmarshal number 1.5 into field \"n\" of type int64"},
      {R"({"n": [1, {"a": [[]]}], "s": "after"})", "7 after true [old0,old1,] {}",
       "json: cannot unmarshal array into field \"n\" of type int64"},
      {R"({"list": {"a": 1}, "b": false})", "7 keep false [old0,old1,] {}",
       "json: cannot unmarshal object into field \"list\" of type array"},
      {R"({"list": ["a", 1, "c"]})", "7 keep true [a,old1,c,] {}",
       "json: cannot unmarshal number 1 into field \"list\" of type string"},
      {R"({"table": {"k": true, "j": "v"}})", "7 keep true [old0,old1,] {k:,j:v,}",
       "json: cannot unmarshal bool into field \"table\" of type string"},
      {R"([{"n": 1}])", "7 keep true [old0,old1,] {}",
       "json: cannot unmarshal array into value of type object"},
      {R"("text")", "7 keep true [old0,old1,] {}",
       "json: cannot unmarshal string into value of type object"},
  };
  for (const Case& c : cases) {
    Reader r(c.doc);
    Rec rec;
    decodeRec(r, rec);
    base::Error err = r.Finish();
    EXPECT_TRUE(err.ok()) << c.doc << ": " << err.message();
    EXPECT_EQ(show(rec), c.want) << c.doc;
    EXPECT_EQ(r.mismatch().message(), c.mismatch) << c.doc;
  }
}

// The whole document is checked: a syntax error anywhere is what the reader reports, even after
// a mismatch, and the texts are those of a plain walk over the tokens.
TEST(JsonReader, SyntaxErrorsAnywhereAreReported) {
  const std::string cases[] = {
      R"({"n": "x", "s": "y"} z)",
      R"({"n": "x", "s": "y",})",
      R"({"n": "x", "unknown": [1, 2,]})",
      R"({"n": "x", "list": ["a" "b"]})",
      R"({"n": "x", "s": "\q"})",
      R"({"n": "x", "table": {"k": tru}})",
      R"({"n": "x")",
      nested(10001, "[", "", "]"),
      "{\"n\": \"x\", \"unknown\": " + nested(10000, "[", "", "]") + "}",
  };
  for (const std::string& doc : cases) {
    Walk w = walk(doc);
    ASSERT_FALSE(w.err.ok()) << doc.substr(0, 60);
    Reader r(doc);
    Rec rec;
    decodeRec(r, rec);
    EXPECT_EQ(r.Finish().message(), w.err.message()) << doc.substr(0, 60);
  }
}

// Skipping a value of any depth, and skipping a mismatched one, take no call per level.
TEST(JsonReader, DeepValuesOnSmallStack) {
  // 10000 levels in all, counting the outer object.
  const std::string unknown = "{\"x\": " + nested(9999, "[", "", "]") + ", \"n\": 5}";
  const std::string mismatch = "{\"n\": " + nested(4999, "{\"a\":[", "0", "]}") + ", \"s\": \"t\"}";
  std::string got_unknown, got_mismatch, err;
  onSmallStack([&] {
    Reader a(unknown);
    Rec ra;
    decodeRec(a, ra);
    got_unknown = show(ra) + " " + a.Finish().message() + a.mismatch().message();
    Reader b(mismatch);
    Rec rb;
    decodeRec(b, rb);
    got_mismatch = show(rb) + " " + b.Finish().message();
    err = b.mismatch().message();
  });
  EXPECT_EQ(got_unknown, "5 keep true [old0,old1,] {} ");
  EXPECT_EQ(got_mismatch, "7 t true [old0,old1,] {} ");
  EXPECT_EQ(err, "json: cannot unmarshal object into field \"n\" of type int64");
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

TEST(JsonReader, ScalarsAndNull) {
  Reader r(R"(["text",true,false,null,{},[],null,null])");
  ASSERT_EQ(r.Array(""), Reader::Open::kOpened);
  std::string s = "keep";
  bool b = true;
  ASSERT_TRUE(r.NextElement());
  r.String("uo_dir", s);
  EXPECT_EQ(s, "text");
  ASSERT_TRUE(r.NextElement());
  r.Bool("exec", b);
  EXPECT_TRUE(b);
  ASSERT_TRUE(r.NextElement());
  r.Bool("exec", b);
  EXPECT_FALSE(b);
  ASSERT_TRUE(r.NextElement());
  r.String("uo_dir", s);
  EXPECT_EQ(s, "text") << "a null leaves the text as it was";
  ASSERT_TRUE(r.NextElement());
  EXPECT_EQ(r.Object("client"), Reader::Open::kOpened);
  std::string_view key;
  EXPECT_FALSE(r.NextKey(key));
  ASSERT_TRUE(r.NextElement());
  EXPECT_EQ(r.Array("files"), Reader::Open::kOpened);
  EXPECT_FALSE(r.NextElement());
  ASSERT_TRUE(r.NextElement());
  EXPECT_EQ(r.Object("client"), Reader::Open::kNull);
  ASSERT_TRUE(r.NextElement());
  EXPECT_EQ(r.Array("files"), Reader::Open::kNull);
  EXPECT_FALSE(r.NextElement());
  EXPECT_TRUE(r.Finish().ok());
  EXPECT_TRUE(r.mismatch().ok()) << r.mismatch().message();
}

TEST(JsonWrite, AppendQuoted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text/path", R"("plain text/path")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is kept
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is not escaped
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"C:\\Users\\\xc3\x87"
       "a\xc4\x9f",
       "\"C:\\\\Users\\\\\xc3\x87"
       "a\xc4\x9f\""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << show(c.in);
  }
}

TEST(JsonWrite, Layout) {
  {
    Writer w;
    w.BeginObject();
    w.Key("version");
    w.String("1");
    w.Key("files");
    w.BeginObject();
    w.EndObject();
    w.EndObject();
    EXPECT_EQ(w.str(), "{\n  \"version\": \"1\",\n  \"files\": {}\n}");
  }
  {
    Writer w;
    w.BeginObject();
    w.Key("version");
    w.String("v<2>");
    w.Key("files");
    w.BeginObject();
    w.Key("a&b");
    w.BeginObject();
    w.Key("size");
    w.Int(-5);
    w.Key("mtime");
    w.Int(1712345678123456789);
    w.Key("sha256");
    w.String("ab");
    w.EndObject();
    w.Key("list");
    w.BeginArray();
    w.Bool(true);
    w.BeginArray();
    w.EndArray();
    w.BeginObject();
    w.Key("x");
    w.Bool(false);
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.EndObject();
    EXPECT_EQ(w.str(),
              "{\n"
              "  \"version\": \"v\\u003c2\\u003e\",\n"
              "  \"files\": {\n"
              "    \"a\\u0026b\": {\n"
              "      \"size\": -5,\n"
              "      \"mtime\": 1712345678123456789,\n"
              "      \"sha256\": \"ab\"\n"
              "    },\n"
              "    \"list\": [\n"
              "      true,\n"
              "      [],\n"
              "      {\n"
              "        \"x\": false\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}");
  }
  {
    Writer w;
    w.BeginArray();
    w.EndArray();
    EXPECT_EQ(w.str(), "[]");
  }
  {
    Writer w;
    w.BeginArray();
    w.Int(INT64_MIN);
    w.String("");
    w.EndArray();
    EXPECT_EQ(w.str(), "[\n  -9223372036854775808,\n  \"\"\n]");
  }
}

TEST(JsonWrite, RoundTrip) {
  const int64_t numbers[] = {1712345678123456789, INT64_MAX, INT64_MIN, 0, -1};
  const std::string texts[] = {"C:\\Games\\UO <&>", "\xe2\x80\xa8 \x01 \xc3\xa9",
                               std::string("nul\0byte", 8)};
  Writer w;
  w.BeginObject();
  w.Key("numbers");
  w.BeginArray();
  for (int64_t n : numbers) w.Int(n);
  w.EndArray();
  w.Key("texts");
  w.BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray();
  w.EndObject();

  // Every number comes back as written and every text as it was, in order.
  Reader r(w.str());
  ASSERT_EQ(r.Object(""), Reader::Open::kOpened);
  std::string_view key;
  ASSERT_TRUE(r.NextKey(key));
  EXPECT_EQ(key, "numbers");
  ASSERT_EQ(r.Array("numbers"), Reader::Open::kOpened);
  std::vector<int64_t> got_numbers;
  while (r.NextElement()) r.Int("numbers", got_numbers.emplace_back());
  EXPECT_EQ(got_numbers, std::vector<int64_t>(std::begin(numbers), std::end(numbers)));
  ASSERT_TRUE(r.NextKey(key));
  EXPECT_EQ(key, "texts");
  ASSERT_EQ(r.Array("texts"), Reader::Open::kOpened);
  std::vector<std::string> got_texts;
  while (r.NextElement()) r.String("texts", got_texts.emplace_back());
  EXPECT_EQ(got_texts, std::vector<std::string>(std::begin(texts), std::end(texts)));
  EXPECT_FALSE(r.NextKey(key));
  EXPECT_TRUE(r.Finish().ok());
  EXPECT_TRUE(r.mismatch().ok()) << r.mismatch().message();
}

}  // namespace
}  // namespace json
