// The proxy chosen from the environment; no socket is opened.
#include "internal/http/http_testing.h"

namespace http {
namespace {

using namespace htest;

// Expected values follow proxyFor: the scheme picks the pair of variables, and within a pair the
// lower-case one counts when the upper-case one is unset or empty.
TEST(ProxyFromEnvironment, ChoosesByScheme) {
  struct Case {
    // The row with an empty map wants no proxy, which holds only if no proxy variable is left over
    // from the environment the test was started in.
    std::map<std::string, std::string> env;
    std::string url, want;
  } cases[] = {
      {{{"HTTP_PROXY", "proxy:3128"}}, "http://zelka.example/m", "http://proxy:3128"},
      {{{"http_proxy", "http://low:1"}}, "http://zelka.example/m", "http://low:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://zelka.example/m",
       "http://up:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
       "http://zelka.example/m",
       "http://low:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://zelka.example/m", ""},
      {{{"HTTPS_PROXY", "https://sp:8443"}}, "https://zelka.example/m", "https://sp:8443"},
      {{{"https_proxy", "socks5://s:1080"}}, "https://zelka.example/m", "socks5://s:1080"},
      {{{"HTTPS_PROXY", "http://sp:1"}}, "http://zelka.example/m", ""},
      {{}, "http://zelka.example/m", ""},
      // localhost and loopback addresses never go through a proxy.
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8080/m", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/m", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.9.8.7/m", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:8080/m", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://128.0.0.1/m", "http://p:1"},
  };
  for (const auto& c : cases) {
    // Scoped to the loop body, so it is destroyed before the next row sets up its own variables.
    ScopedEnv env(c.env);
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << c.url;
  }
}

TEST(ProxyFromEnvironment, NoProxyEntries) {
  struct Case {
    // Where the URL names no port, the scheme's default is compared: an entry with :443 matches a
    // plain https URL.
    std::string no_proxy, url;
    bool exempt;
  } cases[] = {
      {"zelka.example", "http://zelka.example/m", true},
      {"zelka.example", "http://cdn.zelka.example/m", true},
      {"zelka.example", "http://notzelka.example/m", false},
      {"zelka.example", "http://zelka.example.org/m", false},
      {".zelka.example", "http://zelka.example/m", false},
      {".zelka.example", "http://cdn.zelka.example/m", true},
      {"*.zelka.example", "http://cdn.zelka.example/m", true},
      {"Zelka.Example", "http://ZELKA.example/m", true},
      {"other.example, zelka.example ,", "http://zelka.example/m", true},
      {"*", "http://anything.example/m", true},
      {"zelka.example:8080", "http://zelka.example:8080/m", true},
      {"zelka.example:8080", "http://zelka.example/m", false},
      {"zelka.example:443", "https://zelka.example/m", true},
      {"10.0.0.0/8", "http://10.1.2.3/m", true},
      {"10.0.0.0/8", "http://11.1.2.3/m", false},
      {"192.168.1.5", "http://192.168.1.5:81/m", true},
      {"192.168.1.5:80", "http://192.168.1.5/m", true},
      {"192.168.1.5:80", "http://192.168.1.5:81/m", false},
      {"fd00::/8", "http://[fd12::1]/m", true},
      {"[fd12::1]:80", "http://[fd12::1]/m", true},
      {"fd00::/8", "http://10.1.2.3/m", false},
  };
  for (const auto& c : cases) {
    for (const char* var : {"NO_PROXY", "no_proxy"}) {
      // Both schemes get the same proxy because the rows mix http and https URLs.
      ScopedEnv env(
          {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}, {var, c.no_proxy}});
      EXPECT_EQ(ProxyFromEnvironment(c.url), c.exempt ? "" : "http://p:1")
          << var << "=" << c.no_proxy << " " << c.url;
    }
  }
  // The upper-case variable wins over the lower-case one.
  ScopedEnv env(
      {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.example"}, {"no_proxy", "zelka.example"}});
  // The two lists are not merged: with NO_PROXY non-empty, no_proxy is not read, so its
  // zelka.example still goes through the proxy.
  EXPECT_EQ(ProxyFromEnvironment("http://zelka.example/m"), "http://p:1");
  EXPECT_EQ(ProxyFromEnvironment("http://a.example/m"), "");
}

}  // namespace
}  // namespace http
