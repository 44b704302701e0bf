// Requests: what a client sends, redirects and the response header.
#include "internal/http/http_testing.h"

namespace http {
namespace {

using namespace htest;

TEST(Client, StatusText) {
  ztest::HttpServer srv;
  srv.server().Get(R"(/s/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
  });
  srv.Start();
  RawServer raw([](const std::string& head) {
    std::string line = head.substr(head.find('/') + 1);
    line = line.substr(0, line.find(' '));
    static const std::map<std::string, std::string> kLines = {
        {"custom", "HTTP/1.1 299 Zelka Phrase"},
        {"bare", "HTTP/1.1 404"},
        {"blank", "HTTP/1.1 404 "},
        {"unknown", "HTTP/1.1 599"},
        {"old-bare", "HTTP/1.0 200"},
        {"old", "HTTP/1.0 503 Busy Now"},
    };
    return kLines.at(line) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  std::string raw_base = "http://127.0.0.1:" + std::to_string(raw.port()) + "/";

  struct Case {
    std::string url;
    int status;
    std::string text;
  } cases[] = {
      {srv.URL("/s/200"), 200, "200 OK"},
      {srv.URL("/s/404"), 404, "404 Not Found"},
      {srv.URL("/s/204"), 204, "204 No Content"},
      {srv.URL("/s/304"), 304, "304 Not Modified"},
      {raw_base + "custom", 299, "299 Zelka Phrase"},
      // Without a reason phrase the status shows as the server sent it.
      {raw_base + "bare", 404, "404"},
      {raw_base + "blank", 404, "404"},
      {raw_base + "unknown", 599, "599"},
      {raw_base + "old-bare", 200, "200"},
      {raw_base + "old", 503, "503 Busy Now"},
  };
  Client client(UpdaterSettings());
  for (const auto& c : cases) {
    auto resp = client.Get(base::Context::Background(), c.url);
    ASSERT_TRUE(resp.ok()) << c.url << ": " << resp.error().message();
    EXPECT_EQ(resp->status(), c.status) << c.url;
    EXPECT_EQ(resp->status_text(), c.text) << c.url;
    EXPECT_EQ(resp->url(), c.url);
  }
}

TEST(Client, SendsOnlyItsOwnHeaders) {
  RawServer raw([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  const std::string host = "127.0.0.1:" + std::to_string(raw.port());
  const auto bg = base::Context::Background();
  ScopedEnv env({});
  Client client(UpdaterSettings());
  {
    auto resp = client.Get(bg, "http://" + host + "/plain");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
  }
  {
    auto resp =
        client.Get(bg, "http://" + host + "/manifest.json", {{"Cache-Control", "no-cache"}});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
  }
  ASSERT_EQ(raw.heads().size(), 2u);
  EXPECT_EQ(headerLines(raw.heads()[0]),
            (std::vector<std::string>{"Host: " + host, "Accept-Encoding: gzip"}))
      << raw.heads()[0];
  EXPECT_EQ(headerLines(raw.heads()[1]),
            (std::vector<std::string>{"Host: " + host, "Accept-Encoding: gzip",
                                      "Cache-Control: no-cache"}))
      << raw.heads()[1];
}

TEST(Client, AsksForTheEncodingEachRequestNames) {
  // A client's handle serves request after request, redirects included: each asks for its own
  // encoding, and one that asks for the stored bytes leaves the next to ask for gzip again.
  RawServer raw([](const std::string& head) {
    if (head.starts_with("GET /moved ")) {
      return std::string(
          "HTTP/1.1 302 Found\r\nLocation: /plain\r\nContent-Length: 0\r\nConnection: "
          "close\r\n\r\n");
    }
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(raw.port());
  ScopedEnv env({});
  struct Case {
    const char* path;
    std::optional<Encoding> accept;  // none: the default
    std::vector<std::string> sent;   // the Accept-Encoding of each hop
  } cases[] = {
      {"/plain", std::nullopt, {"gzip"}},
      {"/plain", Encoding::kIdentity, {"identity"}},
      {"/moved", Encoding::kIdentity, {"identity", "identity"}},
      {"/plain", Encoding::kGzip, {"gzip"}},
      {"/moved", std::nullopt, {"gzip", "gzip"}},
      {"/plain", Encoding::kIdentity, {"identity"}},
  };
  Client alone(UpdaterSettings());
  Client shared(UpdaterSettings());
  std::unique_ptr<Client> sibling = shared.NewSibling();
  for (Client* client : {&alone, sibling.get()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(client == &alone ? "alone " : "sibling ") + c.path +
                   (c.accept == Encoding::kIdentity ? " identity" : ""));
      const size_t before = raw.heads().size();
      auto resp = c.accept ? client->Get(base::Context::Background(), base + c.path,
                                         {{"Range", "bytes=0-1"}}, *c.accept)
                           : client->Get(base::Context::Background(), base + c.path);
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      const std::vector<std::string> heads = raw.heads();
      ASSERT_EQ(heads.size(), before + c.sent.size());
      for (size_t i = 0; i < c.sent.size(); ++i) {
        std::vector<std::string> lines = headerLines(heads[before + i]);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Accept-Encoding: " + c.sent[i]), 1)
            << heads[before + i];
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Accept-Encoding:"); }),
            1)
            << heads[before + i];
      }
    }
  }
}

TEST(Client, NamesItselfWhenTheSettingsSaySo) {
  RawServer raw([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  RawServer proxy([](const std::string&) {
    return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string host = "127.0.0.1:" + std::to_string(raw.port());
  const std::string agent = "zelka-launcher/9.9.9 (test-os)";
  const auto bg = base::Context::Background();
  Settings settings = UpdaterSettings();
  settings.user_agent = agent;
  {
    ScopedEnv env({});
    Client client(settings);
    auto resp =
        client.Get(bg, "http://" + host + "/manifest.json", {{"Cache-Control", "no-cache"}});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ASSERT_EQ(raw.heads().size(), 1u);
    EXPECT_EQ(headerLines(raw.heads()[0]),
              (std::vector<std::string>{"Host: " + host, "User-Agent: " + agent,
                                        "Accept-Encoding: gzip", "Cache-Control: no-cache"}))
        << raw.heads()[0];
  }
  // A tunnel through a proxy is asked for under the same name.
  ScopedEnv env({{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  Client client(settings);
  auto resp = client.Get(bg, "https://zelka.example/patch/manifest.json");
  ASSERT_FALSE(resp.ok());
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(headerLines(proxy.heads()[0]),
            (std::vector<std::string>{"Host: zelka.example:443", "User-Agent: " + agent}))
      << proxy.heads()[0];
}

TEST(Client, SendsURLsAsGiven) {
  RawServer raw([](const std::string& head) -> std::string {
    if (head.rfind("GET /go ", 0) == 0) {
      return "HTTP/1.1 302 Found\r\nLocation: /patch/./x/../files/c d\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n";
    }
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(raw.port());
  struct Case {
    std::string path;                // as given to Get
    std::vector<std::string> lines;  // the request lines that reach the server
  } cases[] = {
      // A space is percent-encoded, not refused.
      {"/patch/files/a b", {"GET /patch/files/a%20b HTTP/1.1"}},
      // Dot segments are sent as written.
      {"/patch/../patch/manifest.json", {"GET /patch/../patch/manifest.json HTTP/1.1"}},
      {"/./a/./b/..", {"GET /./a/./b/.. HTTP/1.1"}},
      {"/a%20b", {"GET /a%20b HTTP/1.1"}},
      // A redirect's Location is resolved against the request's URL, dot segments removed.
      {"/go", {"GET /go HTTP/1.1", "GET /patch/files/c%20d HTTP/1.1"}},
  };
  ScopedEnv env({});
  Client client(UpdaterSettings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    size_t before = raw.heads().size();
    auto resp = client.Get(base::Context::Background(), base + c.path);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status(), 200);
    std::vector<std::string> got;
    for (size_t i = before; i < raw.heads().size(); ++i) {
      got.push_back(raw.heads()[i].substr(0, raw.heads()[i].find("\r\n")));
    }
    EXPECT_EQ(got, c.lines);
  }

  // A NUL byte fails the URL rather than cutting it short.
  size_t before = raw.heads().size();
  auto nul = client.Get(base::Context::Background(), base + std::string("/a\0b", 4));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(),
            "GET " + base + std::string("/a\0b", 4) + ": Malformed input to a URL function");
  EXPECT_EQ(raw.heads().size(), before);
}

TEST(Client, FollowsRedirects) {
  std::vector<std::string> cache_control;
  ztest::HttpServer other;
  other.server().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved away", "text/plain");
  });
  other.Start();
  ztest::HttpServer srv;
  srv.server().Get(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    cache_control.push_back(req.get_header_value("Cache-Control"));
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/r/" + std::to_string(n - 1), 302);
      res.set_content("a redirect body to drop", "text/plain");
    }
  });
  srv.server().Get(R"(/code/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("target", std::stoi(req.matches[1]));
  });
  srv.server().Get("/code/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("target", "text/plain");
  });
  srv.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.URL("/elsewhere"), 301);
  });
  srv.server().Get("/nolocation", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("stay", "text/plain");
  });
  srv.server().Get("/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file", 302);
  });
  // The server writes headers and body apart; without this each redirect body would wait for
  // a delayed acknowledgement.
  srv.server().set_tcp_nodelay(true);
  srv.Start();
  Client client(UpdaterSettings());
  const auto bg = base::Context::Background();

  {
    SCOPED_TRACE("10 redirects are followed, with the same headers");
    auto resp = client.Get(bg, srv.URL("/r/10"), {{"Cache-Control", "no-cache"}});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(resp->url(), srv.URL("/r/0"));
    auto got = readAll(*resp, 100);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "arrived");
    EXPECT_EQ(cache_control, std::vector<std::string>(11, "no-cache"));
  }
  {
    SCOPED_TRACE("the 11th redirect is refused");
    auto resp = client.Get(bg, srv.URL("/r/11"));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(), "GET " + srv.URL("/r/1") + ": stopped after 10 redirects");
  }
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    auto resp = client.Get(bg, srv.URL("/code/" + std::to_string(code)));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(resp->url(), srv.URL("/code/target"));
  }
  {
    SCOPED_TRACE("to another server");
    auto resp = client.Get(bg, srv.URL("/away"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    auto got = readAll(*resp, 100);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "moved away");
  }
  {
    SCOPED_TRACE("a redirect status without Location is the response");
    auto resp = client.Get(bg, srv.URL("/nolocation"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status_text(), "302 Found");
    auto got = readAll(*resp, 100);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "stay");
  }
  {
    SCOPED_TRACE("only http and https");
    auto resp = client.Get(bg, srv.URL("/ftp"));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(),
              "GET ftp://127.0.0.1/file: unsupported protocol scheme \"ftp\"");
  }
}

TEST(Client, ResponseHeaderFields) {
  RawServer srv([](const std::string&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nETag:  \"v1\" \r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
        "X-Twice: first\r\nX-Twice: second\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  Client client(UpdaterSettings());
  auto resp = client.Get(base::Context::Background(),
                         "http://127.0.0.1:" + std::to_string(srv.port()) + "/");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Header("etag"), "\"v1\"");
  EXPECT_EQ(resp->Header("ETAG"), "\"v1\"");
  EXPECT_EQ(resp->Header("Last-Modified"), "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(resp->Header("X-Twice"), "first");
  EXPECT_EQ(resp->Header("Content-Range"), "");
}

}  // namespace
}  // namespace http
