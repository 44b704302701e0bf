// The writer: string escaping, the indented layout, and a document that reads back.
#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "internal/json/test_helpers.h"

namespace json {
namespace {

using jtest::show;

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
    // The leading "x" shows that text already in out is kept and the quoted string goes after it.
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << show(c.in);
  }
}

// Each block compares the whole output, so a stray comma, space or trailing line break fails the
// test.
TEST(JsonWrite, Layout) {
  {
    Writer w;
    w.BeginObject();
    w.Key("version");
    w.String("1");
    w.Key("files");
    // An empty object as a key's value closes on the same line, with no line break between the
    // braces.
    w.BeginObject();
    w.EndObject();
    w.EndObject();
    EXPECT_EQ(w.str(), "{\n  \"version\": \"1\",\n  \"files\": {}\n}");
  }
  {
    Writer w;
    w.BeginObject();
    w.Key("version");
    // Values and keys take the same escaping: the angle brackets here, the ampersand in the key
    // below.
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
    // Inside an array each element starts its own line, even an empty container, which still
    // prints as [].
    w.BeginArray();
    w.EndArray();
    w.BeginObject();
    // Four containers are open here, so this key is indented by eight spaces.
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
    // The longest int64 text, 20 characters with its sign.
    w.Int(INT64_MIN);
    w.String("");
    w.EndArray();
    EXPECT_EQ(w.str(), "[\n  -9223372036854775808,\n  \"\"\n]");
  }
}

// Reads the writer's output with Reader, so the escapes written by one must be those the other
// decodes.
TEST(JsonWrite, RoundTrip) {
  // The first number is odd and above 2^53, so a detour through double would change it; the int64
  // limits cover both ends of the range.
  const int64_t numbers[] = {1712345678123456789, INT64_MAX, INT64_MIN, 0, -1};
  // The texts hold a backslash, HTML characters, U+2028, a control byte and a null byte, which
  // needs the explicit length 8 to survive construction.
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
  // ASSERT ends the test when a container does not open, since the reads after it depend on it.
  ASSERT_EQ(r.Object(""), Reader::Open::kOpened);
  std::string_view key;
  ASSERT_TRUE(r.NextKey(key));
  EXPECT_EQ(key, "numbers");
  ASSERT_EQ(r.Array("numbers"), Reader::Open::kOpened);
  std::vector<int64_t> got_numbers;
  while (r.NextElement()) r.Int("numbers", got_numbers.emplace_back());
  // Comparing whole vectors also catches a lost, extra or misplaced element.
  EXPECT_EQ(got_numbers, std::vector<int64_t>(std::begin(numbers), std::end(numbers)));
  ASSERT_TRUE(r.NextKey(key));
  EXPECT_EQ(key, "texts");
  ASSERT_EQ(r.Array("texts"), Reader::Open::kOpened);
  std::vector<std::string> got_texts;
  while (r.NextElement()) r.String("texts", got_texts.emplace_back());
  EXPECT_EQ(got_texts, std::vector<std::string>(std::begin(texts), std::end(texts)));
  // Both keys have been read, so the object must offer no third one.
  EXPECT_FALSE(r.NextKey(key));
  EXPECT_TRUE(r.Finish().ok());
  EXPECT_TRUE(r.mismatch().ok()) << r.mismatch().message();
}

}  // namespace
}  // namespace json
