// Connections: reused ones, transport errors, certificates and proxies.
#include "internal/http/http_testing.h"

namespace http {
namespace {

using namespace htest;

TEST(Client, ReusesConnectionsUntilAFailure) {
  const std::string body = payload(1 << 20);
  std::mutex mu;
  std::vector<int> ports;
  ztest::HttpServer srv;
  srv.server().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ports.push_back(req.remote_port);
    }
    res.set_content(body, "application/octet-stream");
  });
  srv.Start();
  auto portsSeen = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return ports;
  };

  Client client(UpdaterSettings());
  const auto bg = base::Context::Background();
  auto fetch = [&] {
    auto resp = client.Get(bg, srv.URL("/p"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    auto got = readAll(*resp, 4096);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == body);
  };
  fetch();
  fetch();
  ASSERT_EQ(portsSeen().size(), 2u);
  EXPECT_EQ(portsSeen()[0], portsSeen()[1]) << "the second request opened a new connection";

  // A failure drops the cached connection.
  auto refused = client.Get(bg, "http://127.0.0.1:" + std::to_string(closedPort()) + "/x");
  ASSERT_FALSE(refused.ok());
  fetch();
  ASSERT_EQ(portsSeen().size(), 3u);
  EXPECT_NE(portsSeen()[2], portsSeen()[1]) << "a connection was kept after a failure";

  // A response closed half-read leaves the client usable.
  {
    auto resp = client.Get(bg, srv.URL("/p"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    char buf[10];
    ASSERT_TRUE(resp->Read(buf).ok());
    auto second = client.Get(bg, srv.URL("/p"));
    EXPECT_FALSE(second.ok()) << "two responses of one client open at once";
  }
  fetch();
}

TEST(Client, TransportErrorsNameTheURL) {
  const std::string port = std::to_string(closedPort());
  Client client(DefaultSettings());
  auto resp = client.Get(base::Context::Background(), "http://u:secret@127.0.0.1:" + port + "/x");
  ASSERT_FALSE(resp.ok());
  const std::string prefix = "GET http://u:xxxxx@127.0.0.1:" + port + "/x: ";
  EXPECT_EQ(resp.error().message().rfind(prefix, 0), 0u) << resp.error().message();
  EXPECT_GT(resp.error().message().size(), prefix.size());

  auto bad = client.Get(base::Context::Background(), "file:///etc/passwd");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "GET file:///etc/passwd: unsupported protocol scheme \"file\"");
}

TEST(Client, TransportErrorsNameUsualCauses) {
  RawServer tunnel_refused([](const std::string&) {
    return std::string("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
  const std::string refusing = "http://127.0.0.1:" + std::to_string(tunnel_refused.port());
  const std::string elsewhere = "zelka.example/patch/manifest.json";
  const base::Error* const kNone = nullptr;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    const base::Error* want;
  } cases[] = {
      {"host name not resolved",
       {},
       "http://zelka-test.invalid/patch/manifest.json",
       &ErrNameResolution},
      {"proxy name not resolved",
       {{"HTTPS_PROXY", "http://zelka-proxy.invalid:3128"}},
       "https://" + elsewhere,
       &ErrProxyRefused},
      {"nothing listens at the proxy",
       {{"HTTP_PROXY", closed}},
       "http://" + elsewhere,
       &ErrProxyRefused},
      {"proxy refuses the tunnel",
       {{"HTTPS_PROXY", refusing}},
       "https://" + elsewhere,
       &ErrProxyRefused},
      {"nothing listens at the server", {}, "http://" + closed + "/x", kNone},
  };
  const base::Error* const kSentinels[] = {&ErrCertificateTime, &ErrNameResolution,
                                           &ErrProxyRefused};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    Client client(UpdaterSettings());
    auto resp = client.Get(base::Context::Background(), c.url);
    ASSERT_FALSE(resp.ok());
    const std::string& text = resp.error().message();
    EXPECT_EQ(text.rfind("GET " + c.url + ": ", 0), 0u) << text;
    for (const base::Error* sentinel : kSentinels) {
      EXPECT_EQ(resp.error().Is(*sentinel), sentinel == c.want) << text;
      // The cause is named to the caller, never added to the text.
      EXPECT_EQ(text.find(sentinel->message()), std::string::npos) << text;
    }
  }
}

TEST(Client, CertificateOutsideItsDates) {
  using std::chrono::hours;
  struct Case {
    const char* name;
    std::chrono::seconds from, to;  // from now
    bool trusted;                   // the client trusts the certificate as a root
    bool want;                      // ErrCertificateTime
  } cases[] = {
      {"not yet valid", hours(24), hours(48), true, true},
      {"expired", -hours(48), -hours(24), true, true},
      {"valid but not trusted", -hours(24), hours(24), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TlsServer srv(c.from, c.to);
    ScopedEnv env({});
    ztest::EnvGuard file("SSL_CERT_FILE", c.trusted ? std::optional(srv.CertFile()) : std::nullopt);
    ztest::EnvGuard dir("SSL_CERT_DIR", std::nullopt);
    Client client(UpdaterSettings());
    const std::string url = srv.URL("/patch/manifest.json");
    auto resp = client.Get(base::Context::Background(), url);
    ASSERT_FALSE(resp.ok());
    const std::string& text = resp.error().message();
    EXPECT_EQ(text.rfind("GET " + url + ": SSL certificate problem: ", 0), 0u) << text;
    EXPECT_EQ(resp.error().Is(ErrCertificateTime), c.want) << text;
    EXPECT_FALSE(resp.error().Is(ErrNameResolution) || resp.error().Is(ErrProxyRefused)) << text;
  }
}

TEST(Client, UsesProxiesFromTheEnvironment) {
  RawServer proxy([](const std::string& head) -> std::string {
    if (head.rfind("CONNECT ", 0) == 0)
      return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
  });
  const std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.port());
  ztest::HttpServer srv;
  srv.server().Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  srv.Start();
  const auto bg = base::Context::Background();

  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    ScopedEnv env({{var, proxy_addr}});
    Client client(UpdaterSettings());
    {
      auto resp = client.Get(bg, "http://zelka.example/patch/manifest.json");
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      auto got = readAll(*resp, 100);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "proxied");
      ASSERT_FALSE(proxy.heads().empty());
      EXPECT_EQ(proxy.heads().back().rfind(
                    "GET http://zelka.example/patch/manifest.json HTTP/1.1\r\n", 0),
                0u)
          << proxy.heads().back();
      EXPECT_EQ(headerLines(proxy.heads().back()),
                (std::vector<std::string>{"Host: zelka.example", "Accept-Encoding: gzip"}))
          << proxy.heads().back();
    }

    // Loopback addresses are reached directly.
    size_t seen = proxy.heads().size();
    auto direct = client.Get(bg, srv.URL("/direct"));
    ASSERT_TRUE(direct.ok()) << direct.error().message();
    auto body = readAll(*direct, 100);
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, "direct");
    EXPECT_EQ(proxy.heads().size(), seen);
  }

  {
    SCOPED_TRACE("https goes through HTTPS_PROXY");
    ScopedEnv env({{"HTTPS_PROXY", "http://" + proxy_addr}});
    Client client(UpdaterSettings());
    auto resp = client.Get(bg, "https://zelka.example/patch/manifest.json");
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message().rfind("GET https://zelka.example/patch/manifest.json: ", 0),
              0u)
        << resp.error().message();
    ASSERT_FALSE(proxy.heads().empty());
    EXPECT_EQ(proxy.heads().back().rfind("CONNECT zelka.example:443 HTTP/1.1\r\n", 0), 0u)
        << proxy.heads().back();
    EXPECT_EQ(headerLines(proxy.heads().back()),
              (std::vector<std::string>{"Host: zelka.example:443"}))
        << proxy.heads().back();
  }
}

}  // namespace
}  // namespace http
