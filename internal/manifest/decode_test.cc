// Parse: how the document is decoded onto the records, and which documents it accepts.
#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/manifest/encode.h"
#include "internal/manifest/test_helpers.h"

namespace manifest {
namespace {

using namespace mtest;

// Each member is compared with the value the helper's document gives it, so a key decoded onto the
// wrong field of the same type is caught.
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
  // The flag is checked on an entry where it is not set as well, since a decoder that set it for
  // each entry would pass the check above.
  EXPECT_FALSE(m->Files[1].Exec);
  EXPECT_EQ(m->Files[1].URL, "https://cdn.example/a.bin");
  // This must stop the test on failure: the lines below dereference the optional.
  ASSERT_TRUE(m->Launcher.has_value());
  EXPECT_EQ(m->Launcher->Version, "0.2.0");
  // Checked before at(), which throws when the key is absent.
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
  // The literal has 22 characters: ten digits, six capitals and six small letters. With 42 more it
  // makes the 64 that validation wants, and it covers characters that must change next to ones
  // that must not.
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'C');
  const std::string lower = "0123456789abcdefabcdef" + std::string(42, 'c');
  // The mixed digest stands in the four places that hold one: a file entry, its chunk index, a
  // removal and a launcher build. The removal first gives a lower-case digest and then the mixed
  // one under another spelling of the key, so the value read last must win and be lowered too.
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
  // The paths, URLs and version contain capitals on purpose, so lowering applied to more than the
  // digests would show up below.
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
  // Encode writes what the records hold and not the original text, so the mixed spelling must be
  // gone.
  EXPECT_EQ(again.find(mixed), std::string::npos) << again;
  auto back = Parse(again);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Encoding what was read back gives the same text, so one pass through Parse and Encode reaches
  // a stable form.
  EXPECT_EQ(Encode(*back), again);
}

// Member names go through json::KeyMatches, while the keys of `exe` and `builds` are data and are
// copied as they stand. A table lookup therefore has to use the exact spelling of the document.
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
  // The lower-case spelling must not be found; folding table keys would also merge two keys that
  // differ in case alone.
  EXPECT_EQ(m->Client.Exe.count("darwin-arm64"), 0u);
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Path, "p");
  EXPECT_EQ(m->Files[0].Size, 7);
  EXPECT_TRUE(m->Files[0].Exec);
  ASSERT_TRUE(m->Launcher.has_value());
  EXPECT_EQ(m->Launcher->Builds.count("X"), 1u);
}

// Format and version are all that validation demands; lists and tables that are absent stay empty
// and the launcher stays unset.
TEST(Parse, MissingOptionalSections) {
  auto m = Parse(R"({"format": 1, "version": "1"})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->Files.empty());
  EXPECT_TRUE(m->Client.Exe.empty());
  EXPECT_FALSE(m->Launcher.has_value());
  // Asking for a platform's files must work on a manifest that has none.
  EXPECT_TRUE(m->ForPlatform("darwin-arm64").empty());

  // null launcher: absent, and nothing of an earlier launcher object is tested.
  m = Parse(R"({"format": 1, "version": "1", "launcher": {"builds": {"x": null}}, "launcher": null,
    "client": null, "files": null})");
  // The earlier launcher holds a build decoded from null, which has no digest and would fail
  // validation. The document passes because the later null resets the whole launcher before
  // Validate runs.
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_FALSE(m->Launcher.has_value());
}

// Acceptance as decided by the decoding rules, and the message of each rejection.
TEST(Parse, Acceptance) {
  // The message for each document that leaves Format at its zero value, such as null, an empty
  // object or one with the key missing: absence is not told apart from an explicit 0.
  const std::string kFormat0 = "manifest format 0 not supported (want 1)";
  const std::string kJson = "manifest json: ";  // a decode failure, whatever the reader says
  struct Case {
    std::string name;
    std::string document;
    std::string want;  // empty: accepted; kJson: any reader error
  };
  const std::string d = kDigest;
  // Validation looks at the format before the version, so a document with format 2 and no version
  // is reported for its format. Null decoded onto a scalar keeps what is there: after version "b"
  // a null still leaves "b", but with nothing earlier it leaves the empty string, which is
  // refused. The int64 cases sit on both sides of the limit: 9223372036854775807 is accepted and
  // one more is a mismatch.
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
    // An empty `want` marks an accepted document; the remaining checks all need an error.
    if (c.want.empty()) {
      EXPECT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.name;
    const base::Error& err = m.error();
    if (c.want == kJson) {
      // A search that may match only at position 0 is a test for the prefix.
      EXPECT_EQ(err.message().rfind(kJson, 0), 0u) << c.name << ": " << err.message();
      // The reader's error is wrapped, not just quoted.
      EXPECT_FALSE(err.Unwrap().ok()) << c.name;
      // The outer message is the prefix followed by the inner message, with nothing lost or added
      // between them.
      EXPECT_EQ(err.message(), kJson + err.Unwrap().message()) << c.name;
    } else {
      // Validation errors carry no "manifest json: " prefix, and they are compared in full.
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
    // The later element has just a size, so acceptance already shows that the path, URL and digest
    // of "a" remained beneath it. Entry "b" falls away because the later array has one element.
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
    // The error names "b", not "a": the null left the first entry complete, and the second started
    // from zero with a path but no digest.
    EXPECT_EQ(m.error().message(), R"(file "b": bad sha256)");
  }
  {
    // The same null without a second element, so that the document is accepted and the kept entry
    // can be looked at.
    auto m = Parse(R"({"format": 1, "version": "1", "files": [)" + fileEntry("a", "all") +
                   R"(], "files": [null]})");
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_EQ(m->Files.size(), 1u);
    EXPECT_EQ(m->Files[0].Path, "a");
  }
  {
    // An empty array, then null, empty the list.
    auto m = Parse(R"({"format": 1, "version": "1", "files": [null], "files": []})");
    // The first array makes one entry with no path, which validation would refuse. Acceptance
    // means the empty array really removed it.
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
    // The second `exe` replaces "y" and adds "z" but does not mention "x", which stays. The third
    // client has no `exe`, so the table is not touched by it.
    EXPECT_EQ(m->Client.Exe,
              (std::map<std::string, std::string>{{"x", "a"}, {"y", "c"}, {"z", "d"}}));
    // The null keeps "p" as argument 0, and the array's length of 1 drops "q".
    EXPECT_EQ(m->Client.Args, (std::vector<std::string>{"p"}));
  }
  {
    // A table value is decoded from zero each time: the later build lacks the digest.
    auto m = Parse(R"({"format": 1, "version": "1", "launcher": {"builds": {"p": {"size": 1,
      "sha256": ")" +
                   kDigest + R"(", "url": "u"}}, "builds": {"p": {"url": "v"}}}})");
    // This is where tables differ from lists. decodeBuilds fills a new Build for each key and
    // stores it whole, so the second "p" has a URL and nothing of the first one's digest or size.
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "launcher build p: bad sha256/url");
  }
  {
    // A later launcher object decodes over the earlier one.
    auto m = Parse(R"({"format": 1, "version": "1", "launcher": {"version": "1", "builds": {"p": {
      "sha256": ")" +
                   kDigest + R"(", "url": "u"}}}, "launcher": {"version": "2"}})");
    // The launcher exists when the second object is met, so it is not created anew; members that
    // the second object lacks keep their values.
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE(m->Launcher.has_value());
    EXPECT_EQ(m->Launcher->Version, "2");
    // The build came with the first object and the second has no `builds`, so it must still be
    // there.
    EXPECT_EQ(m->Launcher->Builds.count("p"), 1u);
  }
  {
    // An exe value of null is stored as an empty path.
    auto m = Parse(R"({"format": 1, "version": "1", "client": {"exe": {"x": "a"}},
      "client": {"exe": {"x": null}}})");
    // On a plain field null keeps the earlier value, but here it is read into a new, empty string
    // that then replaces "a". Validation refuses the empty path.
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "client exe for x: empty path");
  }
}

TEST(Parse, TextsKeepEscapesAndReplaceBadBytes) {
  // An ordinary string literal, not a raw one, because the document needs a real byte 0xff. The
  // doubled backslashes leave the JSON escapes for the reader to decode.
  auto m = Parse("{\"format\": 1, \"version\": \"\\u00fc\\n\\ud800x\xff\"}");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, "\xc3\xbc\n\xef\xbf\xbdx\xef\xbf\xbd");
}

// Table keys are copied before their values are read: both may need decoding.
TEST(Parse, EscapedTableKeysAndValues) {
  // In this raw literal the escapes reach the reader as written. Keys and values both contain
  // them, so a key still viewed in the reader while its value is decoded could change; the plain
  // "x" between two escaped keys covers the mixed case.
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
  // With the object around them, the 10000 brackets make 10001 levels, one more than the reader
  // accepts. The text before them has 21 bytes, so the last bracket stands at 21 + 9999 = 10020,
  // the offset in the expected message.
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
  // Each document starts with or contains a mismatch. Where the syntax is sound, the first in
  // document order is reported, so "files.size" comes before the later "format"; where it is
  // broken, the syntax error replaces it. Offsets count bytes from 0: the stray "x" follows 32
  // bytes.
  for (const Case& c : cases) {
    auto m = Parse(c.document);
    // The document is cut to 60 characters in the output, since one of them is over 10000 long.
    ASSERT_FALSE(m.ok()) << c.document.substr(0, 60);
    EXPECT_EQ(m.error().message(), c.want) << c.document.substr(0, 60);
  }
}

// Both members are optional whole numbers that stay 0 when absent or null. A quoted number or a
// fraction is a mismatch and is neither converted nor rounded.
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
    // One check covers both outcomes and ends the test on a difference, so the value is read below
    // only when there is one.
    ASSERT_EQ(m.ok(), c.ok) << c.members;
    if (!c.ok) {
      EXPECT_TRUE(m.error().message().starts_with("manifest json: ")) << m.error().message();
      continue;
    }
    // For "SERIAL": 3 followed by "serial": 4 this is 4, as both spellings reach the same field
    // and the later one wins.
    EXPECT_EQ(m->Serial, c.serial) << c.members;
    EXPECT_EQ(m->Expires, c.expires) << c.members;
  }
}

TEST(Parse, ChunkIndexMember) {
  // It differs from the entry's own digest of 64 a's, so an index digest stored in the entry's
  // field, or the reverse, cannot go unnoticed.
  const std::string digest(64, 'e');
  // This hides the helper of the same name within the test. The member is placed after the URL
  // inside the entry, so each case brings its own leading comma, and an empty string gives an
  // entry without an index.
  auto doc = [](const std::string& member) {
    return R"({"format": 1, "version": "r1", "files": [{"path": "map0.mul", "size": 9, "sha256": ")" +
           std::string(64, 'a') + R"(", "url": "files/m")" + member + "}]}";
  };
  struct Case {
    const char* name;
    std::string member;
    // Compared only when the document is accepted; the failing cases put nullopt here as a filler.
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
  // A wrong kind of value is refused by the reader, but -1 is a proper int64 and is decoded;
  // validation then refuses it. It also refuses 67108865, which is 2^26 + 1, while a size of 0
  // passes. Since digest.substr(1) has 63 digits, that case misses the required length by one.
  for (const Case& c : cases) {
    base::Result<Manifest> m = Parse(doc(c.member));
    if (*c.error != '\0') {
      ASSERT_FALSE(m.ok()) << c.name;
      // A prefix is enough: for the value that is not an object, the case states just that the
      // reader refused it.
      EXPECT_TRUE(m.error().message().starts_with(c.error))
          << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
    const std::optional<ChunkIndex>& got = m->Files[0].Chunks;
    // Presence is compared first and ends the test if it differs, so the block below may
    // dereference `want` once `got` is known to hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->URL, c.want->URL) << c.name;
      EXPECT_EQ(got->Size, c.want->Size) << c.name;
      EXPECT_EQ(got->SHA256, c.want->SHA256) << c.name;
    }
  }
}

}  // namespace
}  // namespace manifest
