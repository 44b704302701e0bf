#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace manifest {
namespace {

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
