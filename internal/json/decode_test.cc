// Decoding onto record fields: KeyMatches, the helpers' rules and their mismatches.
#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/test_helpers.h"

namespace json {
namespace {

using jtest::nested;
using jtest::onSmallStack;
using jtest::show;
using jtest::walk;
using jtest::Walk;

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

}  // namespace
}  // namespace json
