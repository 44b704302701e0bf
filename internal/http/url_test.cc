// URLs: parsing and resolving them as they are sent, and the password hidden in error texts.
#include "internal/http/http_internal.h"
#include "internal/http/http_testing.h"

namespace http {
namespace {

using namespace htest;

TEST(RedactURL, HidesOnlyThePassword) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://u:secret@host/p", "https://u:xxxxx@host/p"},
      {"https://u:@host/p", "https://u:xxxxx@host/p"},
      {"http://u:p@ss@host:8080/a?b#c", "http://u:xxxxx@host:8080/a?b#c"},
      {"https://u@host/p", "https://u@host/p"},
      {"https://host/p", "https://host/p"},
      {"https://host/p?q=a:b@c", "https://host/p?q=a:b@c"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

// A parameter joins the query the URL has, or starts one, and stays before the fragment.
TEST(WithParam, JoinsTheQueryBeforeTheFragment) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://h/m.json", "https://h/m.json?p=1"},
      {"https://h/m.json?a=b", "https://h/m.json?a=b&p=1"},
      {"https://h/m.json#top", "https://h/m.json?p=1#top"},
      {"https://h/m.json?a#f?g", "https://h/m.json?a&p=1#f?g"},
      {"https://h/m.json#f?g", "https://h/m.json?p=1#f?g"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithParam(c.url, "p=1"), c.want) << c.url;
  const std::string a = NoCacheParam(), b = NoCacheParam();
  EXPECT_TRUE(a.starts_with("zelka-nocache=") && a.size() == 30) << a;
  EXPECT_NE(a, b);
}

// A URL is sent as given (dot segments kept, a space encoded); a redirect's Location is
// resolved against the URL it came from, and only then are dot segments removed.
TEST(ParseURL, AsGivenAndResolved) {
  struct Case {
    std::string base, ref;
    std::string url, scheme, host, port;
  } cases[] = {
      {"", "http://Example.COM/a/../b c", "http://Example.COM/a/../b%20c", "http", "example.com",
       "80"},
      {"", "HTTPS://[::1]:8443/x", "https://[::1]:8443/x", "https", "::1", "8443"},
      {"http://h/dir/file?q", "../up", "http://h/up", "http", "h", "80"},
      {"http://h/dir/file", "/root/./x", "http://h/root/x", "http", "h", "80"},
      {"https://h/a", "//other:99/p", "https://other:99/p", "https", "other", "99"},
      {"https://h/a", "http://elsewhere/", "http://elsewhere/", "http", "elsewhere", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    auto got = internal::parseURL(c.base, c.ref);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

// What cannot be sent is refused: no URL at all, a NUL byte (libcurl would cut the URL short
// there), a scheme other than http and https.
TEST(ParseURL, Refuses) {
  for (std::string bad : {std::string("no url"), std::string("http://h/a\0b", 12)}) {
    EXPECT_FALSE(internal::parseURL("", bad).ok()) << bad;
  }
  auto ftp = internal::parseURL("", "ftp://h/file");
  ASSERT_TRUE(ftp.ok()) << ftp.error().message();
  base::Error err = internal::checkScheme(*ftp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported protocol scheme \"ftp\"");
  auto https = internal::parseURL("", "https://h/");
  ASSERT_TRUE(https.ok());
  EXPECT_FALSE(internal::checkScheme(*https));
}

}  // namespace
}  // namespace http
