#include "internal/manifest/manifest.h"
#include "internal/manifest/encode.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/testing/testing.h"

namespace manifest {
namespace {

const std::string kDigest(64, 'a');

// A complete, valid document; tests splice their own members in front of the closing brace.
std::string doc(const std::string& extra = "") {
  return R"({"format": 1, "version": "2024.1", "created": "today",
  "client": {"exe": {"darwin-arm64": "client/cuo"}, "args": ["-x", "1"]},
  "files": [
    {"path": "client/cuo", "platform": "all", "size": 3, "sha256": ")" +
         kDigest + R"(", "url": "files/cuo", "exec": true},
    {"path": "data/a.bin", "platform": "darwin-arm64", "size": 0, "sha256": ")" +
         kDigest +
         R"(", "url": "https://cdn.example/a.bin"}
  ],
  "launcher": {"version": "0.2.0", "builds": {"darwin-arm64": {"size": 10, "sha256": ")" +
         kDigest + R"(", "url": "launcher/zl"}}})" + extra + "}";
}

std::string fileEntry(const std::string& path, const std::string& platform,
                      const std::string& extra = "") {
  return R"({"path": ")" + path + R"(", "platform": ")" + platform +
         R"(", "size": 1, "sha256": ")" + kDigest + R"(", "url": "u")" + extra + "}";
}

// The document header with a list of file entries, nothing else.
std::string filesDoc(const std::vector<std::string>& entries) {
  std::string out = R"({"format": 1, "version": "1", "files": [)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
  return out + "]}";
}

std::vector<uint8_t> hex(std::string_view s) {
  auto r = crypto::HexDecode(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : std::vector<uint8_t>{};
}

// ---- SafePath -----------------------------------------------------------------------------------

constexpr char kNotRelative[] = "path must be relative with forward slashes";
constexpr char kNotClean[] = "path must be clean and stay inside the install root";
constexpr char kNul[] = "path must not contain a NUL byte";

TEST(SafePath, Table) {
  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"client/cuo", ""},
      {".config/a..b/...", ""},
      {"a b/\xc3\xbc.txt", ""},
      {"...", ""},
      {"..a/b..", ""},
      {"", "empty path"},
      {"a\\b", kNotRelative},
      {"/a", kNotRelative},
      {"D:/a", kNotRelative},
      {"a:b", kNotRelative},
      {"a//b", kNotClean},
      {"./a", kNotClean},
      {"a/", kNotClean},
      {"a/./b", kNotClean},
      {"a/../b", kNotClean},
      {".", kNotClean},
      {"../a", kNotClean},
      {"../../a", kNotClean},
      {"..", kNotClean},
      {"a/..", kNotClean},
      {"a/b/../../..", kNotClean},
      {std::string("\0", 1), kNul},
      {std::string("..\0x", 4), kNul},
      {std::string("a/b\0", 4), kNul},
      {"Icon\r", ""},
      {"a\tb/\x7f", ""},
      // The rules apply in order: the first one that fails names the error.
      {std::string("/a\0", 3), kNul},
      {"../a\\b", kNotRelative},
      {"/..", kNotRelative},
      {"a/../b:c", kNotRelative},
  };
  for (const Case& c : cases) {
    base::Error err = SafePath(c.path);
    EXPECT_EQ(err.message(), c.want) << base::Quote(c.path);
  }
}

// ---- Parse: the records -------------------------------------------------------------------------

TEST(Parse, DecodesEveryField) {
  auto m = Parse(doc());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->Version, "2024.1");
  EXPECT_EQ(m->Created, "today");
  EXPECT_EQ(m->Client.Exe, (std::map<std::string, std::string>{{"darwin-arm64", "client/cuo"}}));
  EXPECT_EQ(m->Client.Args, (std::vector<std::string>{"-x", "1"}));
  ASSERT_EQ(m->Files.size(), 2u);
  const File& f = m->Files[0];
  EXPECT_EQ(f.Path, "client/cuo");
  EXPECT_EQ(f.Platform, "all");
  EXPECT_EQ(f.Size, 3);
  EXPECT_EQ(f.SHA256, kDigest);
  EXPECT_EQ(f.URL, "files/cuo");
  EXPECT_TRUE(f.Exec);
  EXPECT_FALSE(m->Files[1].Exec);
  EXPECT_EQ(m->Files[1].URL, "https://cdn.example/a.bin");
  ASSERT_TRUE(m->Launcher.has_value());
  EXPECT_EQ(m->Launcher->Version, "0.2.0");
  ASSERT_EQ(m->Launcher->Builds.count("darwin-arm64"), 1u);
  const Build& b = m->Launcher->Builds.at("darwin-arm64");
  EXPECT_EQ(b.Size, 10);
  EXPECT_EQ(b.SHA256, kDigest);
  EXPECT_EQ(b.URL, "launcher/zl");
}

// Digests in capitals or mixed case (tools print either) are lower-cased as they are decoded,
// wherever a manifest holds one, and nothing else is: every later comparison is exact on lower
// case. The same happens to a member decoded over an earlier one.
TEST(Parse, DigestsAreDecodedInLowerCase) {
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'C');
  const std::string lower = "0123456789abcdefabcdef" + std::string(42, 'c');
  const std::string text =
      R"({"format": 1, "version": "V1", "files": [{"path": "Data/A.MUL", "platform": "all",
      "size": 1, "sha256": ")" +
      mixed + R"(", "url": "Files/A.MUL", "chunks": {"url": "Files/X.chunks1", "size": 5,
      "sha256": ")" +
      mixed + R"("}}], "remove": [{"path": "Old/B.MUL", "sha256": ")" + kDigest +
      R"(", "SHA256": ")" + mixed +
      R"("}], "launcher": {"version": "0.2.0", "builds": {"darwin-arm64": {"size": 10,
      "sha256": ")" +
      mixed + R"(", "url": "Launcher/ZL"}}}})";
  auto m = Parse(text);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].SHA256, lower);
  ASSERT_TRUE(m->Files[0].Chunks.has_value());
  EXPECT_EQ(m->Files[0].Chunks->SHA256, lower);
  ASSERT_EQ(m->Removals.size(), 1u);
  EXPECT_EQ(m->Removals[0].SHA256, lower);
  EXPECT_EQ(m->Launcher->Builds.at("darwin-arm64").SHA256, lower);
  // The other texts stay as written.
  EXPECT_EQ(m->Version, "V1");
  EXPECT_EQ(m->Files[0].Path, "Data/A.MUL");
  EXPECT_EQ(m->Files[0].URL, "Files/A.MUL");
  EXPECT_EQ(m->Files[0].Chunks->URL, "Files/X.chunks1");
  EXPECT_EQ(m->Removals[0].Path, "Old/B.MUL");
  EXPECT_EQ(m->Launcher->Builds.at("darwin-arm64").URL, "Launcher/ZL");
  // Written again, the document holds the lower-case digests and reads back the same.
  const std::string again = Encode(*m);
  EXPECT_EQ(again.find(mixed), std::string::npos) << again;
  auto back = Parse(again);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Encode(*back), again);
}

TEST(Parse, KeysMatchWithoutLetterCaseAndTableKeysAsWritten) {
  auto m = Parse(R"({"FORMAT": 1, "Version": "v", "CLIENT": {"Exe": {"Darwin-ARM64": "a"}},
    "Files": [{"PATH": "p", "Sha256": ")" +
                 kDigest + R"(", "URL": "u", "SIZE": 7, "EXEC": true}],
    "Launcher": {"BUILDS": {"X": {"SHA256": ")" +
                 kDigest + R"(", "Url": "u"}}}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->Version, "v");
  EXPECT_EQ(m->Client.Exe.count("Darwin-ARM64"), 1u);
  EXPECT_EQ(m->Client.Exe.count("darwin-arm64"), 0u);
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Path, "p");
  EXPECT_EQ(m->Files[0].Size, 7);
  EXPECT_TRUE(m->Files[0].Exec);
  ASSERT_TRUE(m->Launcher.has_value());
  EXPECT_EQ(m->Launcher->Builds.count("X"), 1u);
}

TEST(Parse, MissingOptionalSections) {
  auto m = Parse(R"({"format": 1, "version": "1"})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->Files.empty());
  EXPECT_TRUE(m->Client.Exe.empty());
  EXPECT_FALSE(m->Launcher.has_value());
  EXPECT_TRUE(m->ForPlatform("darwin-arm64").empty());

  // null launcher: absent, and nothing of an earlier launcher object is tested.
  m = Parse(R"({"format": 1, "version": "1", "launcher": {"builds": {"x": null}}, "launcher": null,
    "client": null, "files": null})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_FALSE(m->Launcher.has_value());
}

// Acceptance as decided by the decoding rules, and the message of each rejection.
TEST(Parse, Acceptance) {
  const std::string kFormat0 = "manifest format 0 not supported (want 1)";
  const std::string kJson = "manifest json: ";  // a decode failure, whatever the reader says
  struct Case {
    std::string name;
    std::string document;
    std::string want;  // empty: accepted; kJson: any reader error
  };
  const std::string d = kDigest;
  const Case cases[] = {
      {"valid", doc(), ""},
      {"null document", "null", kFormat0},
      {"null document with space", " \n null \t", kFormat0},
      {"empty object", "{}", kFormat0},
      {"format missing", R"({"version": "1"})", kFormat0},
      {"format 2", R"({"format": 2})", "manifest format 2 not supported (want 1)"},
      {"format negative", R"({"format": -3, "version": "1"})",
       "manifest format -3 not supported (want 1)"},
      {"format wins over version", R"({"format": 0})", kFormat0},
      {"no version", R"({"format": 1})", "manifest has no version"},
      {"empty version", R"({"format": 1, "version": ""})", "manifest has no version"},
      {"null version", R"({"format": 1, "version": null})", "manifest has no version"},
      {"FORMAT key", R"({"FORMAT": 1, "version": "1"})", ""},
      {"unknown keys of any value",
       R"({"format": 1, "version": "1", "extra": {"a": [1, {"b": null}]}, "x": "s", "y": 1.5e9,
          "z": [], "w": true, "n": null})",
       ""},
      {"unknown key inside a file entry", filesDoc({fileEntry("a", "all", R"(, "mode": [7])")}),
       ""},
      {"duplicate version, later wins", R"({"format": 1, "version": "", "version": "b"})", ""},
      {"duplicate version, later empty", R"({"format": 1, "version": "b", "version": ""})",
       "manifest has no version"},
      {"duplicate version, later null keeps", R"({"format": 1, "version": "b", "version": null})",
       ""},
      {"null format keeps earlier", R"({"format": 1, "format": null, "version": "1"})", ""},
      {"null launcher", R"({"format": 1, "version": "1", "launcher": null})", ""},
      {"null client", R"({"format": 1, "version": "1", "client": null})", ""},
      {"null files", R"({"format": 1, "version": "1", "files": null})", ""},
      {"empty files", R"({"format": 1, "version": "1", "files": []})", ""},
      {"size 0", filesDoc({fileEntry("a", "all", R"(, "size": 0)")}), ""},
      {"size max int64", filesDoc({fileEntry("a", "all", R"(, "size": 9223372036854775807)")}), ""},
      {"upper-case digest",
       filesDoc({R"({"path": "a", "sha256": ")" + std::string(64, 'F') + R"(", "url": "u"})"}), ""},
      {"exec false", filesDoc({fileEntry("a", "all", R"(, "exec": false)")}), ""},
      {"same path in other case, same platform",
       filesDoc({fileEntry("Data/A.bin", "darwin-arm64"), fileEntry("data/a.BIN", "darwin-arm64")}),
       R"(file "data/a.BIN" listed twice for darwin-arm64)"},
      {"same path under all and darwin-arm64",
       filesDoc({fileEntry("data/a", "all"), fileEntry("data/a", "darwin-arm64")}), ""},
      // Syntax.
      {"empty input", "", kJson},
      {"white space only", "  \n", kJson},
      {"syntax error", R"({"format": 1,})", kJson},
      {"trailing data", R"({"format": 1, "version": "1"} {})", kJson},
      {"trailing null", R"(null null)", kJson},
      // Top-level kinds.
      {"array document", "[]", kJson},
      {"string document", R"("x")", kJson},
      {"number document", "1", kJson},
      {"boolean document", "true", kJson},
      // Field kinds.
      {"format as string", R"({"format": "1", "version": "1"})", kJson},
      {"format with fraction", R"({"format": 1.0, "version": "1"})", kJson},
      {"format with exponent", R"({"format": 1e0, "version": "1"})", kJson},
      {"format as boolean", R"({"format": true, "version": "1"})", kJson},
      {"version as number", R"({"format": 1, "version": 1})", kJson},
      {"size beyond int64", filesDoc({fileEntry("a", "all", R"(, "size": 9223372036854775808)")}),
       kJson},
      {"size below int64", filesDoc({fileEntry("a", "all", R"(, "size": -9223372036854775809)")}),
       kJson},
      {"size with fraction", filesDoc({fileEntry("a", "all", R"(, "size": 1.5)")}), kJson},
      {"size with exponent", filesDoc({fileEntry("a", "all", R"(, "size": 1E2)")}), kJson},
      {"exec as number", filesDoc({fileEntry("a", "all", R"(, "exec": 1)")}), kJson},
      {"exec as string", filesDoc({fileEntry("a", "all", R"(, "exec": "true")")}), kJson},
      {"files as object", R"({"format": 1, "version": "1", "files": {}})", kJson},
      {"file entry as string", R"({"format": 1, "version": "1", "files": ["a"]})", kJson},
      {"client as array", R"({"format": 1, "version": "1", "client": []})", kJson},
      {"exe as array", R"({"format": 1, "version": "1", "client": {"exe": ["a"]}})", kJson},
      {"exe value as number", R"({"format": 1, "version": "1", "client": {"exe": {"x": 1}}})",
       kJson},
      {"args as string", R"({"format": 1, "version": "1", "client": {"args": "a"}})", kJson},
      {"args element as number", R"({"format": 1, "version": "1", "client": {"args": [1]}})",
       kJson},
      {"launcher as string", R"({"format": 1, "version": "1", "launcher": "x"})", kJson},
      {"builds as array", R"({"format": 1, "version": "1", "launcher": {"builds": []}})", kJson},
      {"build as string", R"({"format": 1, "version": "1", "launcher": {"builds": {"x": "y"}}})",
       kJson},
      // A mismatch fails the decode even where validation would fail first.
      {"mismatch with format 0", R"({"format": 0, "created": 5})", kJson},
      {"mismatch after a validation fault", doc(R"(, "files": [null], "version": 7)"), kJson},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.document);
    if (c.want.empty()) {
      EXPECT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.name;
    const base::Error& err = m.error();
    if (c.want == kJson) {
      EXPECT_EQ(err.message().rfind(kJson, 0), 0u) << c.name << ": " << err.message();
      // The reader's error is wrapped, not just quoted.
      EXPECT_FALSE(err.Unwrap().ok()) << c.name;
      EXPECT_EQ(err.message(), kJson + err.Unwrap().message()) << c.name;
    } else {
      EXPECT_EQ(err.message(), c.want) << c.name;
    }
  }
}

// A repeated key is decoded again onto the same field, over what the earlier value left.
TEST(Parse, RepeatedKeysDecodeOverEarlierValues) {
  {
    // Element 0 is decoded over the earlier element 0; the list takes the new length.
    auto m = Parse(R"({"format": 1, "version": "1", "files": [)" + fileEntry("a", "all") + ", " +
                   fileEntry("b", "all") + R"(], "files": [{"size": 5}]})");
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_EQ(m->Files.size(), 1u);
    EXPECT_EQ(m->Files[0].Path, "a");
    EXPECT_EQ(m->Files[0].Size, 5);
    EXPECT_EQ(m->Files[0].SHA256, kDigest);
  }
  {
    // A null element leaves the earlier element as it was; a longer list adds fresh entries.
    auto m = Parse(R"({"format": 1, "version": "1", "files": [)" + fileEntry("a", "all") +
                   R"(], "files": [null, {"path": "b"}]})");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), R"(file "b": bad sha256)");
  }
  {
    auto m = Parse(R"({"format": 1, "version": "1", "files": [)" + fileEntry("a", "all") +
                   R"(], "files": [null]})");
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_EQ(m->Files.size(), 1u);
    EXPECT_EQ(m->Files[0].Path, "a");
  }
  {
    // An empty array, then null, empty the list.
    auto m = Parse(R"({"format": 1, "version": "1", "files": [null], "files": []})");
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_TRUE(m->Files.empty());
  }
  {
    // Client decodes over client; exe adds and replaces keys; args element over element.
    auto m = Parse(R"({"format": 1, "version": "1",
      "client": {"exe": {"x": "a", "y": "b"}, "args": ["p", "q"]},
      "client": {"exe": {"y": "c", "z": "d"}},
      "client": {"args": [null]}})");
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->Client.Exe,
              (std::map<std::string, std::string>{{"x", "a"}, {"y", "c"}, {"z", "d"}}));
    EXPECT_EQ(m->Client.Args, (std::vector<std::string>{"p"}));
  }
  {
    // A table value is decoded from zero each time: the later build lacks the digest.
    auto m = Parse(R"({"format": 1, "version": "1", "launcher": {"builds": {"p": {"size": 1,
      "sha256": ")" +
                   kDigest + R"(", "url": "u"}}, "builds": {"p": {"url": "v"}}}})");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "launcher build p: bad sha256/url");
  }
  {
    // A later launcher object decodes over the earlier one.
    auto m = Parse(R"({"format": 1, "version": "1", "launcher": {"version": "1", "builds": {"p": {
      "sha256": ")" +
                   kDigest + R"(", "url": "u"}}}, "launcher": {"version": "2"}})");
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE(m->Launcher.has_value());
    EXPECT_EQ(m->Launcher->Version, "2");
    EXPECT_EQ(m->Launcher->Builds.count("p"), 1u);
  }
  {
    // An exe value of null is stored as an empty path.
    auto m = Parse(R"({"format": 1, "version": "1", "client": {"exe": {"x": "a"}},
      "client": {"exe": {"x": null}}})");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "client exe for x: empty path");
  }
}

TEST(Parse, TextsKeepEscapesAndReplaceBadBytes) {
  auto m = Parse("{\"format\": 1, \"version\": \"\\u00fc\\n\\ud800x\xff\"}");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, "\xc3\xbc\n\xef\xbf\xbdx\xef\xbf\xbd");
}

// Table keys are copied before their values are read: both may need decoding.
TEST(Parse, EscapedTableKeysAndValues) {
  auto m = Parse(R"({"format": 1, "version": "1",
    "client": {"exe": {"d\u0061rwin\n": "p\u0061th/\u00e9", "x": "plain", "\u0079\ud800": "b"}},
    "launcher": {"builds": {"\u0070": {"sha256": ")" +
                 kDigest + R"(", "url": "\u0075"}}}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Client.Exe,
            (std::map<std::string, std::string>{
                {"darwin\n", "path/\xc3\xa9"}, {"x", "plain"}, {"y\xef\xbf\xbd", "b"}}));
  ASSERT_TRUE(m->Launcher.has_value());
  ASSERT_EQ(m->Launcher->Builds.count("p"), 1u);
  EXPECT_EQ(m->Launcher->Builds.at("p").URL, "u");
}

// The whole document is read before anything is reported: a syntax error anywhere wins over a
// type mismatch met before it, and of several mismatches the first is reported.
TEST(Parse, SyntaxErrorWinsOverAnEarlierMismatch) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "[";
  struct Case {
    std::string document;
    std::string want;
  } cases[] = {
      {R"({"format": "1", "version": 2})",
       "manifest json: json: cannot unmarshal string into field \"format\" of type int64"},
      {R"({"files": [{"size": "1"}], "format": true})",
       "manifest json: json: cannot unmarshal string into field \"files.size\" of type int64"},
      {R"({"format": "1", "version": "1"} x)",
       "manifest json: invalid character 'x' after top-level value at offset 32"},
      {R"({"format": "1", "files": [{"path": 1}, ]})",
       "manifest json: invalid character ']' looking for beginning of value at offset 39"},
      {R"({"format": "1", "x": {"y": [1, 2)", "manifest json: unexpected end of JSON input"},
      {R"({"format": "1", "x": )" + deep, "manifest json: exceeded max depth at offset 10020"},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.document);
    ASSERT_FALSE(m.ok()) << c.document.substr(0, 60);
    EXPECT_EQ(m.error().message(), c.want) << c.document.substr(0, 60);
  }
}

// Long lists decoded over earlier ones keep the element-over-element rule: the list is sized
// ahead once a few entries are read, which must change nothing of what it holds.
TEST(Parse, LongFileListsDecodeOverEarlierOnes) {
  auto pathOf = [](size_t i) { return base::Format("f%zu", i); };
  auto entries = [&pathOf](size_t from, size_t to, const std::string& extra) {
    std::vector<std::string> out;
    for (size_t i = from; i < to; ++i) out.push_back(fileEntry(pathOf(i), "all", extra));
    return out;
  };
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
  };
  const std::string first = list(entries(0, 100, ""));
  struct Case {
    const char* name;
    std::string second;  // the later "files" value
    size_t want_size;
  } cases[] = {
      // 100 partial elements over the earlier 100, then 50 new complete ones.
      {"longer", list([&] {
         std::vector<std::string> v(100, R"({"size": 7})");
         for (const std::string& e : entries(100, 150, R"(, "size": 7)")) v.push_back(e);
         return v;
       }()),
       150},
      {"shorter", list(std::vector<std::string>(40, R"({"size": 7})")), 40},
      {"nulls", list(std::vector<std::string>(100, "null")), 100},
  };
  for (const Case& c : cases) {
    auto m = Parse(R"({"format": 1, "version": "1", "files": )" + first + R"(, "files": )" +
                   c.second + "}");
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
    ASSERT_EQ(m->Files.size(), c.want_size) << c.name;
    for (size_t i = 0; i < m->Files.size(); ++i) {
      EXPECT_EQ(m->Files[i].Path, pathOf(i)) << c.name << " " << i;
      EXPECT_EQ(m->Files[i].SHA256, kDigest) << c.name << " " << i;
      EXPECT_EQ(m->Files[i].Size, std::string(c.name) == "nulls" ? 1 : 7) << c.name << " " << i;
    }
  }
}

// ---- Validate -----------------------------------------------------------------------------------

Manifest validManifest() {
  Manifest m;
  m.Format = 1;
  m.Version = "1";
  m.Files.push_back({"client/cuo", "all", 3, kDigest, "files/cuo", true});
  m.Files.push_back({"data/a.bin", "darwin-arm64", 0, kDigest, "a.bin", false});
  m.Client.Exe["darwin-arm64"] = "client/cuo";
  m.Launcher.emplace();
  m.Launcher->Builds["darwin-arm64"] = {5, kDigest, "zl"};
  return m;
}

TEST(Validate, Messages) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string want;   // empty: valid
    std::string inner;  // the SafePath argument whose error must be wrapped, when there is one
  };
  auto file = [](std::string path, std::string platform = "all") {
    return File{std::move(path), std::move(platform), 1, kDigest, "u", false};
  };
  const Case cases[] = {
      {"valid", [](Manifest&) {}, "", ""},
      {"format 0", [](Manifest& m) { m.Format = 0; }, "manifest format 0 not supported (want 1)",
       ""},
      {"format and version both wrong",
       [](Manifest& m) {
         m.Format = 9223372036854775807;
         m.Version.clear();
       },
       "manifest format 9223372036854775807 not supported (want 1)", ""},
      {"no version", [](Manifest& m) { m.Version.clear(); }, "manifest has no version", ""},
      {"empty path", [](Manifest& m) { m.Files.push_back(File{}); }, R"(file "": empty path)", ""},
      {"climbing path", [&](Manifest& m) { m.Files.push_back(file("../x")); },
       std::string(R"(file "../x": )") + kNotClean, "../x"},
      {"quoted path", [&](Manifest& m) { m.Files.push_back(file("a\"\t\\b")); },
       std::string(R"(file "a\"\t\\b": )") + kNotRelative, "a\\b"},
      {"first bad file is named",
       [&](Manifest& m) {
         m.Files.push_back(file("b/"));
         m.Files.push_back(file("/a"));
       },
       std::string(R"(file "b/": )") + kNotClean, "b/"},
      {"duplicate in other case", [&](Manifest& m) { m.Files.push_back(file("Client/CUO")); },
       R"(file "Client/CUO" listed twice for all)", ""},
      {"duplicate with empty platform",
       [&](Manifest& m) {
         m.Files.push_back(file("x", ""));
         m.Files.push_back(file("X", ""));
       },
       R"(file "X" listed twice for )", ""},
      {"same path, other platform texts",
       [&](Manifest& m) {
         m.Files.push_back(file("client/cuo", ""));
         m.Files.push_back(file("client/cuo", "darwin-arm64"));
         m.Files.push_back(file("client/cuo", "All"));
       },
       "", ""},
      {"duplicate checked before digest",
       [&](Manifest& m) {
         File f = file("CLIENT/cuo");
         f.SHA256 = "x";
         m.Files.push_back(f);
       },
       R"(file "CLIENT/cuo" listed twice for all)", ""},
      {"digest of 63", [](Manifest& m) { m.Files[1].SHA256.pop_back(); },
       R"(file "data/a.bin": bad sha256)", ""},
      {"digest of 65", [](Manifest& m) { m.Files[1].SHA256 += "a"; },
       R"(file "data/a.bin": bad sha256)", ""},
      {"digest with g", [](Manifest& m) { m.Files[1].SHA256[10] = 'g'; },
       R"(file "data/a.bin": bad sha256)", ""},
      {"digest with space", [](Manifest& m) { m.Files[1].SHA256[63] = ' '; },
       R"(file "data/a.bin": bad sha256)", ""},
      {"digest upper case", [](Manifest& m) { m.Files[1].SHA256 = std::string(62, 'A') + "0F"; },
       "", ""},
      {"negative size", [](Manifest& m) { m.Files[0].Size = -1; },
       R"(file "client/cuo": bad size/url)", ""},
      {"empty url", [](Manifest& m) { m.Files[0].URL.clear(); },
       R"(file "client/cuo": bad size/url)", ""},
      {"digest before size",
       [](Manifest& m) {
         m.Files[0].SHA256.clear();
         m.Files[0].Size = -1;
       },
       R"(file "client/cuo": bad sha256)", ""},
      {"files before exe",
       [](Manifest& m) {
         m.Client.Exe["x"] = "";
         m.Files[1].URL.clear();
       },
       R"(file "data/a.bin": bad size/url)", ""},
      {"exe climbing", [](Manifest& m) { m.Client.Exe["darwin-arm64"] = "../cuo"; },
       std::string("client exe for darwin-arm64: ") + kNotClean, "../cuo"},
      {"exe empty", [](Manifest& m) { m.Client.Exe["linux-amd64"] = ""; },
       "client exe for linux-amd64: empty path", ""},
      {"exe before launcher",
       [](Manifest& m) {
         m.Client.Exe["x"] = "/cuo";
         m.Launcher->Builds["x"] = {};
       },
       std::string("client exe for x: ") + kNotRelative, "/cuo"},
      {"build digest of 40",
       [](Manifest& m) { m.Launcher->Builds["darwin-arm64"].SHA256.resize(40); },
       "launcher build darwin-arm64: bad sha256/url", ""},
      {"build empty url",
       [](Manifest& m) {
         m.Launcher->Builds["p"] = {1, kDigest, ""};
       },
       "launcher build p: bad sha256/url", ""},
      {"build zero", [](Manifest& m) { m.Launcher->Builds["p"] = {}; },
       "launcher build p: bad sha256/url", ""},
      {"build digest not hex, size negative",
       [](Manifest& m) {
         m.Launcher->Builds["p"] = {-1, std::string(64, 'z'), "u"};
       },
       "", ""},
      {"no launcher, nothing of it tested", [](Manifest& m) { m.Launcher.reset(); }, "", ""},
      {"launcher with empty version", [](Manifest& m) { m.Launcher->Version.clear(); }, "", ""},
      {"bad entry of a foreign platform",
       [&](Manifest& m) {
         File f = file("x", "windows-amd64");
         f.URL.clear();
         m.Files.push_back(f);
       },
       R"(file "x": bad size/url)", ""},
  };
  for (const Case& c : cases) {
    Manifest m = validManifest();
    c.change(m);
    base::Error err = m.Validate();
    EXPECT_EQ(err.message(), c.want) << c.name;
    if (!c.inner.empty()) {
      EXPECT_TRUE(err.Is(SafePath(c.inner))) << c.name;
    }
  }
}

// A NUL byte in a path, written as an escape, is refused when the manifest is read: the file
// system could never create such a file, so every update would fail later.
TEST(Parse, RefusesPathsWithANulByte) {
  const std::string nul_path =
      R"({"format": 1, "version": "1", "files": [)" + fileEntry(R"(..\u0000x)", "all") + "]}";
  const std::string nul_exe =
      R"({"format": 1, "version": "1", "client": {"exe": {"darwin-arm64": "a\u0000"}}})";
  struct Case {
    std::string document;
    std::string want;
  } cases[] = {
      {nul_path, R"(file "..\x00x": path must not contain a NUL byte)"},
      {nul_exe, R"(client exe for darwin-arm64: path must not contain a NUL byte)"},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.document);
    ASSERT_FALSE(m.ok()) << c.document;
    EXPECT_EQ(m.error().message(), c.want) << c.document;
    EXPECT_TRUE(m.error().Is(SafePath(std::string("\0", 1)))) << c.document;
  }
}

TEST(CheckNames, TargetsStagingFilesAndFolders) {
  struct Case {
    std::vector<std::string> staged;
    std::vector<std::string> listed;  // besides the staged ones
    bool fold;
    std::string want;
  } cases[] = {
      {{"a"}, {"b", "a.part.part", "a.PART"}, false, ""},
      {{"a"},
       {"b", "a.part"},
       false,
       R"("a.part" is both a listed file and the staging file of "a")"},
      {{"a"}, {"A.Part"}, true, R"("A.Part" is both a listed file and the staging file of "a")"},
      {{"D/\xc3\x84"},
       {"d/\xc3\xa4.part"},
       true,
       R"("d/ä.part" is both a listed file and the staging file of "D/Ä")"},
      {{"a.part", "b"},
       {"b.part"},
       false,
       R"("b.part" is both a listed file and the staging file of "b")"},
      {{"a", "a.part"}, {}, false, R"("a.part" is both a listed file and the staging file of "a")"},
      {{}, {"a", "a.part"}, true, ""},
      // A file where another needs a folder, whether or not anything is downloaded.
      {{}, {"x", "x/y"}, false, R"("x" is both a listed file and a folder of "x/y")"},
      {{}, {"d/e/f", "D/E"}, true, R"("D/E" is both a listed file and a folder of "d/e/f")"},
      {{}, {"d/e/f", "D/E"}, false, ""},
      {{}, {"x/y", "x/z", "xy"}, true, ""},
      // A staging file where another needs a folder: only when it is downloaded.
      {{"x"},
       {"x.part/y"},
       false,
       R"("x.part" is both the staging file of "x" and a folder of "x.part/y")"},
      {{"x"},
       {"X.PART/y/z"},
       true,
       R"("x.part" is both the staging file of "x" and a folder of "X.PART/y/z")"},
      {{}, {"x", "x.part/y"}, false, ""},
      // Two spellings of one file, on a disk that takes them for one.
      {{},
       {"\xc3\xa9", "e\xcc\x81"},
       true,
       "\"\xc3\xa9\" and \"e\xcc\x81\" name one file on the install disk"},
      {{}, {"\xc3\xa9", "e\xcc\x81"}, false, ""},
      {{},
       {"d/\xcf\x82", "D/\xce\xa3"},
       true,
       R"("d/ς" and "D/Σ" name one file on the install disk)"},
      {{}, {"i", "\xc4\xb0"}, true, ""},
      {{"\xc3\xa9"},
       {"E\xcc\x81.PART/b"},
       true,
       "\"\xc3\xa9.part\" is both the staging file of \"\xc3\xa9\" and a folder of "
       "\"E\xcc\x81.PART/b\""},
  };
  for (const Case& c : cases) {
    std::vector<File> files;
    files.reserve(c.staged.size() + c.listed.size());
    std::vector<const File*> staged, listed;
    for (const std::string& p : c.staged) {
      files.push_back(File{p, "all", 1, kDigest, "u", false});
      staged.push_back(&files.back());
      listed.push_back(&files.back());
    }
    for (const std::string& p : c.listed) {
      files.push_back(File{p, "all", 1, kDigest, "u", false});
      listed.push_back(&files.back());
    }
    EXPECT_EQ(CheckNames(listed, staged, c.fold).message(), c.want)
        << c.staged.size() << " " << (c.listed.empty() ? "" : c.listed[0]) << " " << c.fold;
  }
  EXPECT_TRUE(FoldsCase("darwin-arm64"));
  EXPECT_FALSE(FoldsCase("linux-amd64"));
}

// A long list of tiny elements keeps only as many entries as could pass validation; the result
// is still exactly that of the whole list.
TEST(Parse, LongListsOfTinyElementsGiveTheSameResults) {
  // n elements made by element(i), separated by commas.
  auto many = [](size_t n, const std::function<std::string(size_t)>& element) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      out.append(element(i));
    }
    return out;
  };
  const std::string empties = many(5000, [](size_t) { return "{}"; });
  const std::string head = R"({"format": 1, "version": "1", )";
  const std::string valid = fileEntry("a", "all") + "," + fileEntry("b", "all");
  struct Case {
    const char* name;
    std::string document;
    std::string want;  // empty: accepted
  } cases[] = {
      {"first entry fails", head + R"("files": [)" + empties + "]}", R"(file "": empty path)"},
      {"later shorter list of valid entries",
       head + R"("files": [)" + empties + R"(], "files": [)" + valid + "]}", ""},
      {"later list overlays the kept entries",
       head + R"("files": [)" + empties + R"(], "FILES": [{"path": "x"}, {"path": "y"}]} )",
       R"(file "x": bad sha256)"},
      {"a mismatch past the kept entries",
       head + R"("files": [)" + empties + R"(, {"size": "1"}]})",
       R"(manifest json: json: cannot unmarshal string into field "files.size" of type int64)"},
      {"valid entries first",
       head + R"("files": [)" + valid + "," + many(5000, [](size_t) { return "null"; }) + "]}",
       R"(file "": empty path)"},
      {"many empty builds",
       head + R"("launcher": {"builds": {)" +
           many(5000, [](size_t i) { return base::Format(R"("p%zu": {})", i); }) + "}}}",
       "launcher build "},
  };
  for (const Case& c : cases) {
    auto m = Parse(c.document);
    if (c.want.empty()) {
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      ASSERT_EQ(m->Files.size(), 2u) << c.name;
      EXPECT_EQ(m->Files[1].Path, "b") << c.name;
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().message().substr(0, c.want.size()), c.want) << c.name;
  }
}

TEST(Validate, WrapsTheSafePathError) {
  Manifest m = validManifest();
  m.Files.push_back(File{});
  base::Error err = m.Validate();
  EXPECT_TRUE(err.Is(SafePath(""))) << err.message();
  EXPECT_FALSE(err.Is(SafePath("/a")));
  EXPECT_EQ(err.Unwrap().message(), "empty path");

  // The same through Parse: a null element of "files" is an entry with an empty path.
  auto p = Parse(R"({"format": 1, "version": "1", "files": [null]})");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), R"(file "": empty path)");
  EXPECT_TRUE(p.error().Is(SafePath("")));
}

// Two paths are one file on a platform when they are equal after simple Unicode lower-casing,
// one character at a time.
TEST(Validate, DuplicatePathsByLetterCase) {
  struct Case {
    std::string a, b;
    bool duplicate;
  };
  const Case cases[] = {
      {"client/cuo", "CLIENT/Cuo", true},
      {"\xc3\x84.txt", "\xc3\xa4.txt", true},          // Ä ä
      {"\xc4\xb0", "i", true},                         // İ (U+0130) lower-cases to i
      {"\xce\xa3", "\xcf\x83", true},                  // Σ σ
      {"\xe2\x84\xaa", "k", true},                     // Kelvin sign, k
      {"\xe2\x84\xa6", "\xcf\x89", true},              // Ohm sign, ω
      {"\xc7\x85", "\xc7\x86", true},                  // ǅ (title case) ǆ
      {"\xc4\x80", "\xc4\x81", true},                  // Ā ā
      {"\xd0\x96", "\xd0\xb6", true},                  // Ж ж
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret 𐐀 𐐨
      {"\xc4\x81", "\xc4\x83", false},                 // ā ă
      {"\xc5\xbf", "s", false},                        // ſ is already lower case
      {"\xc3\x9f", "ss", false},                       // ß has no one-character mapping
      {"\xcf\x82", "\xcf\x83", false},                 // final sigma stays itself
      {"a", "b", false},
      {"Data/\xc3\x84"
       "Ber/Map0.MUL",
       "data/\xc3\xa4"
       "ber/map0.mul",
       true},  // ASCII around Ä
      {"Data/\xc3\x84"
       "Ber/Map0.MUL",
       "data/\xc3\xa4"
       "ber/map1.mul",
       false},
  };
  for (const Case& c : cases) {
    Manifest m = validManifest();
    m.Files.push_back({c.a, "p", 1, kDigest, "u", false});
    m.Files.push_back({c.b, "p", 1, kDigest, "u", false});
    base::Error err = m.Validate();
    if (c.duplicate) {
      EXPECT_EQ(err.message(), "file " + base::Quote(c.b) + " listed twice for p")
          << c.a << " " << c.b;
    } else {
      EXPECT_TRUE(err.ok()) << c.a << " " << c.b << ": " << err.message();
    }
  }
}

// The launcher's own files in the install root, and their staging files, in any spelling the
// Mac's disk takes for the same name.
TEST(Validate, LauncherOwnFilesAreReserved) {
  struct Case {
    std::string path;
    bool reserved;
  } cases[] = {
      {".zelka-state.json", true},
      {".zelka-manifest.json", true},
      {".zelka-manifest.validators.json", true},
      {".zelka-lock", true},
      {".zelka-state.json.part", true},
      {".zelka-manifest.validators.json.part", true},
      {".zelka-lock.part", true},
      {".ZELKA-STATE.JSON", true},
      {".Zelka-Manifest.Json.PART", true},
      {".zel\xe2\x84\xaa"
       "a-lock",
       true},  // a Kelvin sign for the k
      {".zelka-state.json.part.part", false},
      {".zelka-state.jsonx", false},
      {".zelka-state", false},
      {"zelka-state.json", false},
      {"d/.zelka-state.json", false},
      {".zelka-state.json/x", false},
      {".zelka-lock\xcc\x81", false},
  };
  for (const Case& c : cases) {
    Manifest m = validManifest();
    m.Files.push_back({c.path, "linux-amd64", 1, kDigest, "u", false});
    const std::string want = c.reserved ? "file " + base::Quote(c.path) +
                                              ": name is reserved for the launcher's own files"
                                        : "";
    EXPECT_EQ(m.Validate().message(), want) << c.path;
  }
  // Through the document too, so that a launcher takes such a manifest for untrusted.
  auto parsed = Parse(filesDoc({fileEntry(".zelka-state.json", "all")}));
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(),
            R"(file ".zelka-state.json": name is reserved for the launcher's own files)");
}

// ---- ForPlatform --------------------------------------------------------------------------------

TEST(ForPlatform, SelectsAllEmptyAndExactPlatformOncePerPath) {
  auto m = Parse(filesDoc({fileEntry("a", "all"), fileEntry("b", "linux-amd64"), fileEntry("c", ""),
                           fileEntry("d", "All"), fileEntry("a", "darwin-arm64"),
                           fileEntry("e", "darwin-arm64 "), fileEntry("f", "Darwin-arm64")}));
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto show = [](const std::vector<const File*>& files) {
    std::vector<std::string> out;
    for (const File* f : files) out.push_back(f->Path + "@" + f->Platform);
    return out;
  };
  // The entry for the exact platform wins over the shared one and takes its own place.
  EXPECT_EQ(show(m->ForPlatform("darwin-arm64")),
            (std::vector<std::string>{"c@", "a@darwin-arm64"}));
  EXPECT_EQ(show(m->ForPlatform("linux-amd64")),
            (std::vector<std::string>{"a@all", "b@linux-amd64", "c@"}));
  // "All" entries belong to a platform of that name.
  EXPECT_EQ(show(m->ForPlatform("All")), (std::vector<std::string>{"a@all", "c@", "d@All"}));
}

TEST(ForPlatform, LaterSharedEntryWinsAndSharedNeverBeatsExact) {
  auto m = Parse(filesDoc({fileEntry("x", "darwin-arm64"), fileEntry("y", "all"),
                           fileEntry("x", "all"), fileEntry("y", ""), fileEntry("x", "")}));
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::vector<const File*> got = m->ForPlatform("darwin-arm64");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], &m->Files[0]) << "x: exact before two later shared entries";
  EXPECT_EQ(got[1], &m->Files[3]) << "y: the later of two shared entries";
}

// Many paths, every other one listed again for the platform in other letters: each path stays
// once, as the exact entry where there is one, in the order of the listing.
TEST(ForPlatform, ManyPathsOncePerFoldedPath) {
  Manifest m = validManifest();
  m.Files.clear();
  constexpr size_t kPaths = 1000;
  for (size_t i = 0; i < kPaths; ++i) {
    m.Files.push_back({"dir/f" + std::to_string(i), "all", 1, kDigest, "u", false});
  }
  for (size_t i = 0; i < kPaths; i += 2) {
    m.Files.push_back({"DIR/F" + std::to_string(i), "darwin-arm64", 1, kDigest, "u", false});
  }
  ASSERT_TRUE(m.Validate().ok()) << m.Validate().message();
  std::vector<const File*> got = m.ForPlatform("darwin-arm64");
  ASSERT_EQ(got.size(), kPaths);
  // The shared entries of odd paths, then the exact entries of even ones, as listed.
  for (size_t i = 0; i < kPaths; ++i) {
    const File* want = i < kPaths / 2 ? &m.Files[2 * i + 1] : &m.Files[i + kPaths / 2];
    EXPECT_EQ(got[i], want) << i;
  }
  EXPECT_EQ(m.ForPlatform("linux-amd64").size(), kPaths);

  // One more listing of a path under a platform text already used is a duplicate.
  m.Files.push_back({"Dir/F999", "all", 1, kDigest, "u", false});
  EXPECT_EQ(m.Validate().message(), R"(file "Dir/F999" listed twice for all)");
}

// Names that are one file on the Mac's disk are one path for the selection there; elsewhere
// paths are merged as validation counts duplicates (lower-cased), and names under one platform
// text are never merged.
TEST(ForPlatform, MergesWhatTheDiskTakesForOneFile) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;  // path, platform text
    std::string platform;
    std::vector<std::string> want;  // path@platform
  } cases[] = {
      {{{"i", "all"}, {"\xc4\xb0", "darwin-arm64"}}, "darwin-arm64", {"i@all", "İ@darwin-arm64"}},
      {{{"I", "all"}, {"\xc4\xb1", ""}}, "darwin-arm64", {"I@all", "ı@"}},
      {{{"\xc3\xa9", "all"}, {"E\xcc\x81", "darwin-arm64"}},
       "darwin-arm64",
       {"E\xcc\x81@darwin-arm64"}},
      {{{"\xc3\x9f", ""}, {"SS", "all"}}, "darwin-arm64", {"SS@all"}},
      {{{"\xe2\x84\xaa", "all"}, {"k", ""}}, "darwin-arm64", {"k@"}},
      // Two spellings under one text both stay, for the check of names to refuse.
      {{{"\xc3\xa9", "all"}, {"e\xcc\x81", "all"}},
       "darwin-arm64",
       {"\xc3\xa9@all", "e\xcc\x81@all"}},
      {{{"\xcf\x82", "darwin-arm64"}, {"\xcf\x83", "darwin-arm64"}, {"\xce\xa3", ""}},
       "darwin-arm64",
       {"ς@darwin-arm64", "σ@darwin-arm64"}},
      // The exact platform's entry outranks every shared one of that file.
      {{{"\xc3\xa9", "all"}, {"e\xcc\x81", "all"}, {"\xc3\x89", "darwin-arm64"}},
       "darwin-arm64",
       {"É@darwin-arm64"}},
      // A disk that compares bytes: lower-cased as before, no other folding.
      {{{"A", "all"}, {"a", "linux-amd64"}}, "linux-amd64", {"a@linux-amd64"}},
      {{{"\xc3\xa9", "all"}, {"e\xcc\x81", "linux-amd64"}},
       "linux-amd64",
       {"\xc3\xa9@all", "e\xcc\x81@linux-amd64"}},
      {{{"\xc3\x9f", "all"}, {"ss", ""}}, "linux-amd64", {"ß@all", "ss@"}},
  };
  for (const Case& c : cases) {
    Manifest m = validManifest();
    m.Files.clear();
    for (const auto& [path, platform] : c.entries) {
      m.Files.push_back({path, platform, 1, kDigest, "u", false});
    }
    ASSERT_TRUE(m.Validate().ok()) << m.Validate().message();
    std::vector<std::string> got;
    for (const File* f : m.ForPlatform(c.platform)) got.push_back(f->Path + "@" + f->Platform);
    EXPECT_EQ(got, c.want) << c.entries[0].first << " " << c.platform;
  }
}

// ---- Verify -------------------------------------------------------------------------------------

constexpr char kInvalid[] = "manifest signature is invalid";

std::string base64(std::span<const uint8_t> b) { return crypto::Base64Encode(b); }

TEST(Verify, Rfc8032Vectors) {
  struct Case {
    std::string key, message, signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key = hex(c.key);
    std::vector<uint8_t> msg = hex(c.message);
    std::string sig = base64(hex(c.signature));
    std::string document(msg.begin(), msg.end());
    EXPECT_TRUE(Verify(key, document, sig).ok()) << c.key;
    EXPECT_EQ(Verify(key, document + "x", sig).message(), kInvalid) << c.key;
  }
  // Each signature belongs to its own key.
  EXPECT_EQ(Verify(hex(cases[1].key), "", base64(hex(cases[0].signature))).message(), kInvalid);
}

TEST(Verify, ExactBytesOfTheManifest) {
  const std::string document = doc();
  const std::string sig = ztest::SignWithTestKey(document);
  const std::array<uint8_t, 32> key = ztest::TestPublicKey();
  EXPECT_TRUE(Verify(key, document, sig).ok());

  std::string changed = document;
  changed[document.size() / 2] ^= 0x01;
  EXPECT_EQ(Verify(key, changed, sig).message(), kInvalid);
  EXPECT_EQ(Verify(key, document + "\n", sig).message(), kInvalid);
  EXPECT_EQ(Verify(key, document.substr(0, document.size() - 1), sig).message(), kInvalid);

  std::array<uint8_t, 32> other = key;
  other[0] ^= 0x01;
  EXPECT_EQ(Verify(other, document, sig).message(), kInvalid);
}

// S + L, with L the order of the group, satisfies the verification equation but is not the
// canonical encoding and must be refused.
TEST(Verify, SNotBelowTheOrder) {
  const std::string document = "signed";
  auto sig = crypto::Base64Decode(ztest::SignWithTestKey(document));
  ASSERT_TRUE(sig.ok());
  ASSERT_EQ(sig->size(), 64u);
  constexpr std::array<uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::vector<uint8_t> bumped = *sig;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = bumped[32 + i] + kOrder[i] + carry;
    bumped[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);  // S < L < 2^253, so S + L fits in 32 bytes
  EXPECT_EQ(Verify(ztest::TestPublicKey(), document, base64(bumped)).message(), kInvalid);
}

TEST(Verify, KeySizeIsCheckedFirst) {
  const std::string document = doc();
  const std::string good = ztest::SignWithTestKey(document);
  const std::array<uint8_t, 32> key = ztest::TestPublicKey();
  std::vector<uint8_t> k31(key.begin(), key.end() - 1);
  std::vector<uint8_t> k33(key.begin(), key.end());
  k33.push_back(0);
  for (const std::vector<uint8_t>& k : {k31, k33, std::vector<uint8_t>{}}) {
    for (const std::string& sig : {good, std::string("not base64 at all!"), std::string()}) {
      EXPECT_EQ(Verify(k, document, sig).message(), "no valid public key embedded")
          << k.size() << " " << sig;
    }
  }
}

TEST(Verify, SignatureDocumentText) {
  // 2 KB of manifest; the signature text is 88 characters whatever the document's size.
  std::string document = doc(R"(, "pad": ")" + std::string(2048, 'x') + "\"");
  const std::string sig = ztest::SignWithTestKey(document);
  ASSERT_EQ(sig.size(), 88u);
  const std::array<uint8_t, 32> key = ztest::TestPublicKey();
  struct Case {
    std::string name;
    std::string signature;
    std::string want;   // empty: verifies
    std::string inner;  // the decoder's error, for "signature is not base64"
  };
  const std::string unpadded = sig.substr(0, 86);
  const Case cases[] = {
      {"as signed", sig, "", ""},
      {"final line feed", sig + "\n", "", ""},
      {"white space around", " \t\r\n" + sig + "\r\n\v\f \xc2\xa0", "", ""},
      {"CRLF lines of 76", sig.substr(0, 76) + "\r\n" + sig.substr(76) + "\r\n", "", ""},
      {"line feed inside", sig.substr(0, 40) + "\n" + sig.substr(40), "", ""},
      {"space inside", sig.substr(0, 10) + " " + sig.substr(10), "",
       "illegal base64 data at input byte 10"},
      {"tab inside", sig.substr(0, 3) + "\t" + sig.substr(3), "",
       "illegal base64 data at input byte 3"},
      {"padding missing", unpadded, "", "illegal base64 data at input byte 84"},
      // The offset counts in the trimmed text.
      {"padding missing, leading space", "  " + unpadded + "\n", "",
       "illegal base64 data at input byte 84"},
      {"one pad missing", sig.substr(0, 87), "", "illegal base64 data at input byte 87"},
      {"data after padding", sig + "AAAA", "", "illegal base64 data at input byte 88"},
      {"url alphabet", "-_" + sig.substr(2), "", "illegal base64 data at input byte 0"},
      {"empty", "", kInvalid, ""},
      {"white space only", " \r\n\t", kInvalid, ""},
      {"63 bytes", base64(std::vector<uint8_t>(63, 7)), kInvalid, ""},
      {"65 bytes", base64(std::vector<uint8_t>(65, 7)), kInvalid, ""},
      {"64 zero bytes", base64(std::vector<uint8_t>(64, 0)), kInvalid, ""},
  };
  for (const Case& c : cases) {
    base::Error err = Verify(key, document, c.signature);
    if (!c.inner.empty()) {
      EXPECT_EQ(err.message(), "signature is not base64: " + c.inner) << c.name;
      EXPECT_EQ(err.Unwrap().message(), c.inner) << c.name;
    } else {
      EXPECT_EQ(err.message(), c.want) << c.name;
    }
  }
}

// ---- ParsePublicKey -----------------------------------------------------------------------------

TEST(ParsePublicKey, Table) {
  const std::string kHex(ztest::kTestPublicKeyHex);
  std::string upper = kHex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::array<uint8_t, 32> want = ztest::TestPublicKey();
  const std::string kBad = "public key must be 64 hex characters";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {kHex, true},
      {kHex + "\n", true},
      {" \t\r\n" + kHex + " \n\v\f", true},
      {"\xe3\x80\x80" + kHex + "\xc2\x85", true},  // ideographic space, next line
      {upper, true},
      {"", false},
      {"\n", false},
      {kHex.substr(0, 62), false},
      {kHex + "00", false},
      {kHex.substr(0, 63), false},
      {kHex + "0", false},
      {"0x" + kHex.substr(2), false},
      {"0x" + kHex, false},
      {kHex.substr(0, 32) + " " + kHex.substr(32), false},
      {kHex.substr(0, 63) + "g", false},
  };
  for (const Case& c : cases) {
    auto got = ParsePublicKey(c.text);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << base::Quote(c.text) << ": " << got.error().message();
      EXPECT_EQ(*got, std::vector<uint8_t>(want.begin(), want.end())) << base::Quote(c.text);
    } else {
      EXPECT_EQ(got.error().message(), kBad) << base::Quote(c.text);
    }
  }
}

// ---- ResolveURL ---------------------------------------------------------------------------------

TEST(ResolveURL, Table) {
  struct Case {
    std::string base, ref, want;
  };
  const Case cases[] = {
      {"patch/manifest.json", "files/a.bin", "patch/files/a.bin"},
      {"patch/manifest.json", "/files/a.bin", "patch/files/a.bin"},
      {"patch/manifest.json", "//files/a.bin", "patch//files/a.bin"},
      {"patch/manifest.json", "../a.bin", "patch/../a.bin"},
      {"patch/manifest.json", "", "patch/"},
      {"patch/beta/", "a.bin", "patch/beta/a.bin"},
      {"manifest.json", "/a.bin", "/a.bin"},
      {"patch/manifest.json?v=1/2", "a.bin", "patch/manifest.json?v=1/a.bin"},
      {"patch/manifest.json", "https://cdn.example/a.bin", "https://cdn.example/a.bin"},
      {"patch/manifest.json", "a.bin?from=x://y", "a.bin?from=x://y"},
      {"https://h.example/p/manifest.json", "/f/a.bin", "https://h.example/p/f/a.bin"},
      {"https://h.example/manifest.json", "a b%20.bin", "https://h.example/a b%20.bin"},
      {"", "a", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveURL(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  }
}

// ---- CompareVersions ----------------------------------------------------------------------------

TEST(CompareVersions, Table) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"1.2", "1.10", -1},
      {"1.10", "1.2", 1},
      {"v1.2.0", "1.2", 0},
      {"1.2", "1.2.1", -1},
      {"1.02", "1.2", 0},
      {"1..2", "1.2", 0},
      {"1.2-1", "1.2.1", 0},
      {"1.2-beta", "1.2-rc", -1},
      {"1.2", "1.2-beta", -1},
      {"1.0.0-alpha", "1.0.0", 1},
      {"1.2-rc1", "1.2-rc10", -1},
      {"1.a", "1.10", 1},
      {"1.2a", "1.2", 1},
      {"1.9", "1.10-beta", -1},
      {"V1.2", "1.2", 1},
      {"vv1", "v1", 1},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"0.1.3", "0.1.2", 1},
      // Beyond the worked examples.
      {".1.2.", "1-2", 0},
      {"0.1.2-beta", "0.1.2", 1},
      {"", "0.1.2", -1},
      {"v", "", 0},
      {"1.10", "1.2b", -1},
      {"1.2b", "1.3", -1},
      {"1.3", "1.10", -1},
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "1", -1},                    // 2^63 wraps to the most negative value
      {"9223372036854775808", "-9223372036854775808", 0},  // "-" separates; no sign
      {"18446744073709551617", "1", 0},                    // 2^64 + 1 wraps to 1
      {"\xd9\xa1", "1", 1},      // ARABIC-INDIC DIGIT ONE is no digit: texts
      {"1.\xc3\xa9", "1.z", 1},  // bytes compare unsigned
      {"1.+1", "1.1", -1},       // a sign makes a text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace manifest

namespace manifest {
namespace {

TEST(Encode, ReadsBackAndLeavesOutEmptyOptionalMembers) {
  Manifest m;
  m.Format = 1;
  m.Version = "v<1>&";
  m.Client.Exe["darwin-arm64"] = "client/cuo";
  m.Files.push_back({"a b/\xc3\xbc.mul", "all", 3, std::string(64, 'a'), "files/x%20y", false});
  m.Files.push_back({"client/cuo", "darwin-arm64", 0, std::string(64, 'b'), "http://h/c", true});
  std::string minimal = Encode(m);
  EXPECT_EQ(minimal.find("\"created\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"args\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"launcher\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"serial\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"expires\""), std::string::npos);
  EXPECT_EQ(minimal.find("\"exec\": false"), std::string::npos);
  EXPECT_NE(minimal.find("\"version\": \"v\\u003c1\\u003e\\u0026\""), std::string::npos) << minimal;

  m.Created = "2026-12-15T00:00:00Z";
  m.Client.Args = {"-x", ""};
  m.Launcher.emplace();
  m.Launcher->Version = "0.1.3";
  m.Launcher->Builds["darwin-arm64"] = {123, std::string(64, 'c'), "files/l"};
  m.Serial = 7;
  m.Expires = 1798675200;
  for (const std::string& doc : {minimal, Encode(m)}) {
    base::Result<Manifest> back = Parse(doc);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(Encode(*back), doc);
  }
  base::Result<Manifest> full = Parse(Encode(m));
  EXPECT_EQ(full->Client.Args, m.Client.Args);
  EXPECT_EQ(full->Launcher->Builds.at("darwin-arm64").Size, 123);
  EXPECT_TRUE(full->Files[1].Exec);
  EXPECT_EQ(full->Serial, 7);
  EXPECT_EQ(full->Expires, 1798675200);
}

TEST(Parse, FreshnessMembers) {
  const std::string head = R"({"format": 1, "version": "r1", )";
  struct Case {
    std::string members;
    int64_t serial, expires;
    bool ok;
  } cases[] = {
      {R"("files": [])", 0, 0, true},
      {R"("serial": 12, "expires": 1798675200)", 12, 1798675200, true},
      {R"("SERIAL": 3, "serial": 4)", 4, 0, true},
      {R"("serial": null)", 0, 0, true},
      {R"("serial": "12")", 0, 0, false},
      {R"("expires": 1.5)", 0, 0, false},
  };
  for (const auto& c : cases) {
    base::Result<Manifest> m = Parse(head + c.members + "}");
    ASSERT_EQ(m.ok(), c.ok) << c.members;
    if (!c.ok) {
      EXPECT_TRUE(m.error().message().starts_with("manifest json: ")) << m.error().message();
      continue;
    }
    EXPECT_EQ(m->Serial, c.serial) << c.members;
    EXPECT_EQ(m->Expires, c.expires) << c.members;
  }
}

}  // namespace
}  // namespace manifest

namespace manifest {
namespace {

// ---- The "remove" member ----------------------------------------------------------------------

std::string removalEntry(const std::string& path, const std::string& digest = kDigest) {
  return R"({"path": ")" + path + R"(", "sha256": ")" + digest + R"("})";
}

std::string removeDoc(const std::string& list) {
  return R"({"format": 1, "version": "1", "files": [)" + fileEntry("a", "all") +
         R"(], "remove": )" + list + "}";
}

TEST(Parse, RemovalMember) {
  const std::string tiny = [] {
    std::string out = "[";
    for (int i = 0; i < 5000; ++i) out += i ? ",{}" : "{}";
    return out + "]";
  }();
  struct Case {
    const char* name;
    std::string document;
    std::vector<Removal> want;  // when err is empty
    std::string err;
  } cases[] = {
      {"absent", filesDoc({fileEntry("a", "all")}), {}, ""},
      {"null", removeDoc("null"), {}, ""},
      {"entries, keys in any case, unknown keys skipped",
       removeDoc("[" + removalEntry("old/x.mul") + R"(, {"PATH": "old/x.mul", "note": [1, {}],
          "Sha256": ")" +
                 std::string(64, 'B') + R"("}])"),
       {{"old/x.mul", kDigest}, {"old/x.mul", std::string(64, 'b')}},
       ""},
      {"a later list decodes over the earlier (the digest stays)",
       R"({"format": 1, "version": "1", "remove": [)" + removalEntry("x") + "," +
           removalEntry("y") + R"(], "remove": [{"path": "z"}]})",
       {{"z", kDigest}},
       ""},
      {"not a list", removeDoc(R"("x")"), {}, "manifest json: json: cannot unmarshal"},
      {"climbing path",
       removeDoc("[" + removalEntry("../x") + "]"),
       {},
       R"(removal "../x": path must be clean and stay inside the install root)"},
      {"absolute path",
       removeDoc("[" + removalEntry("/etc/x") + "]"),
       {},
       R"(removal "/etc/x": path must be relative with forward slashes)"},
      {"no path",
       removeDoc(R"([{"sha256": ")" + kDigest + R"("}])"),
       {},
       R"(removal "": empty path)"},
      {"short digest",
       removeDoc("[" + removalEntry("x", std::string(63, 'a')) + "]"),
       {},
       R"(removal "x": bad sha256)"},
      {"digest not hexadecimal",
       removeDoc("[" + removalEntry("x", std::string(64, 'g')) + "]"),
       {},
       R"(removal "x": bad sha256)"},
      {"the state file",
       removeDoc("[" + removalEntry(".zelka-state.json") + "]"),
       {},
       R"(removal ".zelka-state.json": name is reserved for the launcher's own files)"},
      {"the lock file's staging file in capitals",
       removeDoc("[" + removalEntry(".ZELKA-LOCK.part") + "]"),
       {},
       R"(removal ".ZELKA-LOCK.part": name is reserved for the launcher's own files)"},
      {"many empty entries", removeDoc(tiny), {}, R"(removal "": empty path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Manifest> m = Parse(c.document);
    if (!c.err.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_EQ(m->Removals.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(m->Removals[i].Path, c.want[i].Path);
      EXPECT_EQ(m->Removals[i].SHA256, c.want[i].SHA256);
    }
  }
}

// A launcher that does not know the member takes it for any unknown member: the manifest it
// decodes is the one it decoded before the member existed, file for file.
TEST(Encode, RemovalsReadBackAndAreSkippedWhereUnknown) {
  Manifest m;
  m.Format = 1;
  m.Version = "v2";
  m.Files.push_back({"a.mul", "all", 3, std::string(64, 'a'), "files/a", false});
  m.Serial = 5;
  const std::string without = Encode(m);
  EXPECT_EQ(without.find("\"remove\""), std::string::npos);
  m.Removals = {{"bad/new.mul", std::string(64, 'b')}, {"bad/new.mul", std::string(64, 'c')}};
  const std::string with = Encode(m);

  base::Result<Manifest> back = Parse(with);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Encode(*back), with);
  ASSERT_EQ(back->Removals.size(), 2u);
  EXPECT_EQ(back->Removals[1].SHA256, std::string(64, 'c'));

  // The same document as a launcher that skips the member reads it.
  std::string unknown = with;
  unknown.replace(unknown.find("\"remove\""), 8, "\"future\"");
  base::Result<Manifest> old = Parse(unknown);
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_TRUE(old->Removals.empty());
  EXPECT_EQ(Encode(*old), without);
}

}  // namespace
}  // namespace manifest

namespace manifest {
namespace {

TEST(Parse, ChunkIndexMember) {
  const std::string digest(64, 'e');
  auto doc = [](const std::string& member) {
    return R"({"format": 1, "version": "r1", "files": [{"path": "map0.mul", "size": 9, "sha256": ")" +
           std::string(64, 'a') + R"(", "url": "files/m")" + member + "}]}";
  };
  struct Case {
    const char* name;
    std::string member;
    std::optional<ChunkIndex> want;
    const char* error;  // empty: accepted
  } cases[] = {
      {"absent", "", std::nullopt, ""},
      {"present", R"(, "chunks": {"url": "files/i", "size": 120, "sha256": ")" + digest + R"("})",
       ChunkIndex{"files/i", 120, digest}, ""},
      {"null", R"(, "chunks": null)", std::nullopt, ""},
      {"letter case and unknown members",
       R"(, "Chunks": {"URL": "x", "size": 0, "sha256": ")" + digest + R"(", "v": [1, {}]})",
       ChunkIndex{"x", 0, digest}, ""},
      {"empty url", R"(, "chunks": {"url": "", "size": 1, "sha256": ")" + digest + R"("})",
       std::nullopt, R"(file "map0.mul": bad chunks size/url)"},
      {"no url", R"(, "chunks": {"size": 1, "sha256": ")" + digest + R"("})", std::nullopt,
       R"(file "map0.mul": bad chunks size/url)"},
      {"negative size", R"(, "chunks": {"url": "i", "size": -1, "sha256": ")" + digest + R"("})",
       std::nullopt, R"(file "map0.mul": bad chunks size/url)"},
      {"size over the cap",
       R"(, "chunks": {"url": "i", "size": 67108865, "sha256": ")" + digest + R"("})", std::nullopt,
       R"(file "map0.mul": bad chunks size/url)"},
      {"short digest",
       R"(, "chunks": {"url": "i", "size": 1, "sha256": ")" + digest.substr(1) + R"("})",
       std::nullopt, R"(file "map0.mul": bad chunks sha256)"},
      {"no digest", R"(, "chunks": {"url": "i", "size": 1})", std::nullopt,
       R"(file "map0.mul": bad chunks sha256)"},
      {"not an object", R"(, "chunks": "files/i")", std::nullopt, "manifest json: "},
  };
  for (const Case& c : cases) {
    base::Result<Manifest> m = Parse(doc(c.member));
    if (*c.error != '\0') {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_TRUE(m.error().message().starts_with(c.error))
          << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
    const std::optional<ChunkIndex>& got = m->Files[0].Chunks;
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->URL, c.want->URL) << c.name;
      EXPECT_EQ(got->Size, c.want->Size) << c.name;
      EXPECT_EQ(got->SHA256, c.want->SHA256) << c.name;
    }
  }
}

// Written only when present, read back as written, and skipped like any unknown member of a file
// entry by a launcher that does not know it: that launcher decodes the manifest it decoded before.
TEST(Encode, ChunkIndexReadsBackAndIsSkippedWhereUnknown) {
  Manifest m;
  m.Format = 1;
  m.Version = "v3";
  m.Files.push_back({"big.mul", "all", 5000000, std::string(64, 'a'), "files/a/big.mul", false});
  m.Files.push_back({"small.mul", "all", 3, std::string(64, 'b'), "files/b/small.mul", false});
  const std::string without = Encode(m);
  EXPECT_EQ(without.find("\"chunks\""), std::string::npos);
  m.Files[0].Chunks = ChunkIndex{"files/a.chunks1", 1234, std::string(64, 'c')};
  const std::string with = Encode(m);
  EXPECT_NE(with.find(R"("chunks": {)"), std::string::npos) << with;

  base::Result<Manifest> back = Parse(with);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Encode(*back), with);
  ASSERT_TRUE(back->Files[0].Chunks);
  EXPECT_EQ(back->Files[0].Chunks->Size, 1234);
  EXPECT_FALSE(back->Files[1].Chunks);

  std::string unknown = with;
  unknown.replace(unknown.find("\"chunks\""), 8, "\"future\"");
  base::Result<Manifest> old = Parse(unknown);
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_FALSE(old->Files[0].Chunks);
  EXPECT_EQ(Encode(*old), without);
}

}  // namespace
}  // namespace manifest
