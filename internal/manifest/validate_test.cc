// Validate and SafePath: the rules a decoded manifest and its paths must keep.
#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/manifest/test_helpers.h"

namespace manifest {
namespace {

using namespace mtest;

// ---- SafePath -----------------------------------------------------------------------------------

constexpr char kNotRelative[] = "path must be relative with forward slashes";
// These texts repeat the fixed errors of validate.cc, and the tests compare whole messages, so a
// change of wording there has to be made here as well.
constexpr char kNotClean[] = "path must be clean and stay inside the install root";
constexpr char kNul[] = "path must not contain a NUL byte";

TEST(SafePath, Table) {
  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  };
  // Paths with a NUL are built with an explicit length, because conversion from the bare literal
  // would stop at the NUL: "..\0x" with length 4 keeps two dots, the NUL and the x. Dots are
  // refused only when . or .. is a whole element, so "..a/b.." and "..." pass.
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
    // Success has an empty message, so one comparison covers accepted and refused paths. Quote
    // makes a NUL or tab readable in the failure output.
    EXPECT_EQ(err.message(), c.want) << base::Quote(c.path);
  }
}

// ---- Validate -----------------------------------------------------------------------------------

TEST(Validate, Messages) {
  // Validate stops at the first failure, in the order format, version, files, client exe,
  // removals, launcher builds. A case with two faults therefore pins which check comes first.
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string want;   // empty: valid
    std::string inner;  // the SafePath argument whose error must be wrapped, when there is one
  };
  // Everything but path and platform is valid here (size 1, a 64-digit digest, a non-empty URL),
  // so an entry used as returned can fail only through those two.
  auto file = [](std::string path, std::string platform = "all") {
    return File{std::move(path), std::move(platform), 1, kDigest, "u", false};
  };
  const Case cases[] = {
      {"valid", [](Manifest&) {}, "", ""},
      {"format 0", [](Manifest& m) { m.Format = 0; }, "manifest format 0 not supported (want 1)",
       ""},
      {"format and version both wrong",
       [](Manifest& m) {
         // The largest int64_t must be printed in full, and the cleared version goes unreported
         // because the format is checked before it.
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
         // Both added paths are bad; the loop over Files returns at b/ and never reaches /a.
         m.Files.push_back(file("b/"));
         m.Files.push_back(file("/a"));
       },
       std::string(R"(file "b/": )") + kNotClean, "b/"},
      {"duplicate in other case", [&](Manifest& m) { m.Files.push_back(file("Client/CUO")); },
       R"(file "Client/CUO" listed twice for all)", ""},
      {"duplicate with empty platform",
       [&](Manifest& m) {
         // The duplicate key is platform, a bar, then the lower-cased path, so both entries give
         // "|x". The message ends in "for " because the platform is empty.
         m.Files.push_back(file("x", ""));
         m.Files.push_back(file("X", ""));
       },
       R"(file "X" listed twice for )", ""},
      {"same path, other platform texts",
       [&](Manifest& m) {
         // Only the path part of the key is lower-cased. "|client/cuo", "darwin-arm64|client/cuo"
         // and "All|client/cuo" thus differ from each other and from the "all|client/cuo" that
         // validManifest already holds.
         m.Files.push_back(file("client/cuo", ""));
         m.Files.push_back(file("client/cuo", "darwin-arm64"));
         m.Files.push_back(file("client/cuo", "All"));
       },
       "", ""},
      {"duplicate checked before digest",
       [&](Manifest& m) {
         // The key becomes "all|client/cuo", which the first valid entry has taken, so the entry
         // is refused before its one-character digest is looked at.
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
         // An empty digest fails the length test of 64 before the negative size is read.
         m.Files[0].SHA256.clear();
         m.Files[0].Size = -1;
       },
       R"(file "client/cuo": bad sha256)", ""},
      {"files before exe",
       [](Manifest& m) {
         // The empty exe path would be refused as well, but the loop over Files has to finish
         // before Client.Exe is visited.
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
         // The empty build would fail on its digest and URL, yet the exe paths are checked first.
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
         // For a launcher build only the digest's length and a non-empty URL count: 64 times 'z'
         // passes, and the size of -1 is not examined. File entries are held to hex digits and a
         // size of at least 0.
         m.Launcher->Builds["p"] = {-1, std::string(64, 'z'), "u"};
       },
       "", ""},
      {"no launcher, nothing of it tested", [](Manifest& m) { m.Launcher.reset(); }, "", ""},
      {"launcher with empty version", [](Manifest& m) { m.Launcher->Version.clear(); }, "", ""},
      {"bad entry of a foreign platform",
       [&](Manifest& m) {
         // Validate does not filter by platform, so an entry is checked even when the running
         // machine would not use it.
         File f = file("x", "windows-amd64");
         f.URL.clear();
         m.Files.push_back(f);
       },
       R"(file "x": bad size/url)", ""},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh manifest, so no fault carries over into the next one.
    Manifest m = validManifest();
    c.change(m);
    base::Error err = m.Validate();
    EXPECT_EQ(err.message(), c.want) << c.name;
    if (!c.inner.empty()) {
      // SafePath returns one fixed error per rule, so the identity is that of the rule and not of
      // the path. The quoted path case relies on this: it compares with the error for the simpler
      // a\b, which breaks the same rule.
      EXPECT_TRUE(err.Is(SafePath(c.inner))) << c.name;
    }
  }
}

// A NUL byte in a path, written as an escape, is refused when the manifest is read: the file
// system could never create such a file, so every update would fail later.
TEST(Parse, RefusesPathsWithANulByte) {
  const std::string nul_path =
      R"({"format": 1, "version": "1", "files": [)" + fileEntry(R"(..\u0000x)", "all") + "]}";
  // The second document puts the NUL into a client exe path instead. That error names the platform
  // and not the path, so no quoted text appears in it.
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
    // ASSERT leaves the whole test here, so error() is not read from a result that holds a
    // manifest.
    ASSERT_FALSE(m.ok()) << c.document;
    EXPECT_EQ(m.error().message(), c.want) << c.document;
    EXPECT_TRUE(m.error().Is(SafePath(std::string("\0", 1)))) << c.document;
  }
}

TEST(Validate, WrapsTheSafePathError) {
  Manifest m = validManifest();
  // A default File has an empty path, and SafePath runs before the other checks of an entry, so
  // its missing digest and URL do not matter.
  m.Files.push_back(File{});
  base::Error err = m.Validate();
  EXPECT_TRUE(err.Is(SafePath(""))) << err.message();
  // "/a" breaks a different rule, so its error must not match; this shows that Is tells the rules
  // apart.
  EXPECT_FALSE(err.Is(SafePath("/a")));
  // Unwrap takes off the prefix that names the file and gives back the bare SafePath error.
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
  // Non-ASCII characters are written as UTF-8 bytes. The literals around "Ber" are split because B
  // and e are hex digits, and the escape \x84 would otherwise swallow them. Pairs marked false,
  // such as ß and ss, must stay two separate files.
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
    // Platform "p" keeps the pair clear of the entries in validManifest. Under "all", client/cuo
    // would already collide with the existing entry, and the message would name the first path
    // instead of the second.
    m.Files.push_back({c.a, "p", 1, kDigest, "u", false});
    m.Files.push_back({c.b, "p", 1, kDigest, "u", false});
    base::Error err = m.Validate();
    if (c.duplicate) {
      // The entry that comes second is the one reported, with its path in the original spelling
      // and not in the lower-cased form of the key.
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
  // A reserved name has no slash and is one of the launcher's names, alone or with a single .part
  // after it. For .zelka-state.json that allows 17 or 22 characters, so .part.part with 27 is an
  // ordinary name. The Kelvin sign literal is split so that the a after \xaa is not read as part
  // of the escape.
  struct Case {
    std::string path;
    bool reserved;
  } cases[] = {
      {".zelka-state.json", true},
      {".zelka-manifest.json", true},
      {".zelka-manifest.validators.json", true},
      {".zelka-lock", true},
      {".zelka-keys.json", true},
      {".zelka-keys.json.sigs", true},
      {".zelka-keys.validators.json", true},
      {".zelka-programs.json", true},
      {".zelka-programs.json.sigs.part", true},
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
    // The name is reserved whatever the platform text says, and the digest, size and URL are
    // valid, so the name alone decides the outcome.
    m.Files.push_back({c.path, "linux-amd64", 1, kDigest, "u", false});
    const std::string want = c.reserved ? "file " + base::Quote(c.path) +
                                              ": name is reserved for the launcher's own files"
                                        : "";
    EXPECT_EQ(m.Validate().message(), want) << c.path;
  }
  // Through the document too, so that a launcher takes such a manifest for untrusted.
  auto parsed = Parse(filesDoc({fileEntry(".zelka-state.json", "all")}));
  ASSERT_FALSE(parsed.ok());
  // Parse hands on the message of Validate without a prefix of its own.
  EXPECT_EQ(parsed.error().message(),
            R"(file ".zelka-state.json": name is reserved for the launcher's own files)");
}

}  // namespace
}  // namespace manifest
