#include "internal/manifest/names.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/strings.h"

namespace manifest {
namespace {

TEST(DiskKey, NamesTheMacDiskTakesForOneFile) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      // Unicode normalisation: composed and decomposed, and combining marks in either order.
      {"\xc3\xa9", "e\xcc\x81", true},                      // é, e + U+0301
      {"caf\xc3\xa9/x", "CAFE\xcc\x81/X", true},            // per element, with letter case
      {"a\xcc\xa3\xcc\x81", "a\xcc\x81\xcc\xa3", true},     // dot below and acute, either order
      {"\xe1\xba\xa1\xcc\x81", "a\xcc\x81\xcc\xa3", true},  // ạ + acute
      {"\xed\x95\x9c", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", true},  // 한 and its jamo
      {"\xed\x95\x98", "\xe1\x84\x92\xe1\x85\xa1", true},              // 하 (no final)
      {"\xed\x95\x9c", "\xed\x95\x98", false},                         // 한, 하
      // Letter case by full Unicode case folding.
      {"ABC", "abc", true},
      {"\xcf\x82", "\xcf\x83", true},                  // ς, σ
      {"\xce\xa3", "\xcf\x82", true},                  // Σ, ς
      {"K", "\xe2\x84\xaa", true},                     // Kelvin sign U+212A
      {"\xc3\x9f", "ss", true},                        // ß
      {"\xe1\xba\x9e", "SS", true},                    // ẞ
      {"\xef\xac\x81", "FI", true},                    // the ligature ﬁ
      {"\xe1\xbe\x88", "\xe1\xbc\x80\xce\xb9", true},  // ᾈ, ἀι: folding, then decomposing again
      {"\xce\xb1\xcd\x85\xcc\x93", "\xe1\xbc\x80\xce\xb9", true},  // α + ypogegrammeni + psili
      // What stays apart: the Turkic letters fold only as everywhere else.
      {"i", "\xc4\xb0", false},         // i, İ
      {"I", "\xc4\xb1", false},         // I, ı
      {"\xc4\xb0", "i\xcc\x87", true},  // İ, i + dot above
      {"a/b", "a\xcc\x81/b", false},
      {"x", "x.part", false},
      // Bytes that are not UTF-8 stay as they are.
      {"\xff", "\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},  // not U+FFFD
      {"A\xff/\xc3\x89", "a\xff/e\xcc\x81", true},
      {"\xc3", "\xc3\x83", false},  // a lead byte alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiskKey(c.a) == DiskKey(c.b), c.same)
        << base::Quote(c.a) << " " << base::Quote(c.b) << ": " << base::Quote(DiskKey(c.a)) << " "
        << base::Quote(DiskKey(c.b));
  }
  // The key itself: decomposed, folded, separators and foreign bytes as they were.
  EXPECT_EQ(DiskKey("Caf\xc3\x89/K\xff"), "cafe\xcc\x81/k\xff");
  EXPECT_EQ(DiskKey("Data/Client.EXE"), "data/client.exe");
}

// A key is the key of itself for every character: a decomposition taken one level deep, or a
// folding whose result is not decomposed, shows as a key that changes when taken again.
TEST(DiskKey, IsItsOwnKeyForEveryCharacter) {
  for (char32_t c = 1; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    std::string s;
    base::AppendRune(s, c);
    const std::string key = DiskKey(s);
    ASSERT_EQ(DiskKey(key), key) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace manifest
