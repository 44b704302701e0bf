#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/zelka-publish/publish.h"

namespace publish {
namespace {

TEST(MacLauncherWarningTest, OneMacWithoutALauncherBuildIsNamed) {
  const std::vector<std::string> both = {"darwin-arm64=client/cuo", "darwin-amd64=client/cuo"};
  struct Case {
    const char* name;
    std::vector<std::string> clients;
    std::vector<std::string> launchers;
    const char* missing;  // the Mac the warning names; nullptr: no warning
  } cases[] = {
      {"arm64 only", both, {"darwin-arm64=dist/zelka-launcher"}, "darwin-amd64"},
      {"amd64 only", both, {"darwin-amd64=dist/zelka-launcher"}, "darwin-arm64"},
      {"with another platform", both, {"linux-amd64=a", "darwin-arm64=b"}, "darwin-amd64"},
      {"both", both, {"darwin-arm64=u", "darwin-amd64=u"}, nullptr},
      {"no launcher builds", both, {}, nullptr},
      {"client for one Mac", {"darwin-arm64=client/cuo"}, {"darwin-arm64=u"}, nullptr},
      {"clients elsewhere", {"darwin-arm64=c", "linux-amd64=c"}, {"darwin-arm64=u"}, nullptr},
      // A platform is the whole text before "=", not a prefix of it.
      {"longer name", {"darwin-arm64=c", "darwin-amd64x=c"}, {"darwin-arm64=u"}, nullptr},
      {"launcher of a longer name", both, {"darwin-arm64=u", "darwin-amd64x=u"}, "darwin-amd64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions o;
    o.clients = c.clients;
    o.launchers = c.launchers;
    const std::string warning = MacLauncherWarning(o);
    if (c.missing == nullptr) {
      EXPECT_EQ(warning, "");
      continue;
    }
    EXPECT_NE(warning.find(std::string("launchers on ") + c.missing + " are not offered"),
              std::string::npos)
        << warning;
    EXPECT_NE(warning.find(std::string("-launcher ") + c.missing + "=FILE"), std::string::npos)
        << warning;
  }
}

}  // namespace
}  // namespace publish
