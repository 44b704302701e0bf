#include "internal/http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "internal/testing/testing.h"
#include "internal/testing/tlsserver.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// libcurl's own heap, counted: the memory functions below are installed before main, ahead of
// every other use of libcurl in this binary, so libcurl allocates only through them.
struct CurlHeap {
  static constexpr size_t kHeader = 16;  // keeps malloc's alignment; holds the block's size
  static inline std::atomic<int64_t> in_use{0};
  static inline std::atomic<int64_t> peak{0};

  static void* take(size_t size, void* block) {
    if (block == nullptr) return nullptr;
    *static_cast<size_t*>(block) = size;
    int64_t now = in_use += static_cast<int64_t>(size);
    for (int64_t p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    return static_cast<char*>(block) + kHeader;
  }
  static void* start(void* p) { return p ? static_cast<char*>(p) - kHeader : nullptr; }
  static size_t sizeOf(void* p) { return p ? *static_cast<size_t*>(start(p)) : 0; }

  static void* Malloc(size_t size) { return take(size, std::malloc(size + kHeader)); }
  static void Free(void* p) {
    in_use -= static_cast<int64_t>(sizeOf(p));
    std::free(start(p));
  }
  static void* Realloc(void* p, size_t size) {
    if (p == nullptr) return Malloc(size);
    size_t old = sizeOf(p);
    void* block = std::realloc(start(p), size + kHeader);
    if (block == nullptr) return nullptr;
    in_use -= static_cast<int64_t>(old);
    return take(size, block);
  }
  static char* Strdup(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* out = static_cast<char*>(Malloc(n));
    if (out) std::memcpy(out, s, n);
    return out;
  }
  static void* Calloc(size_t n, size_t size) {
    void* p = Malloc(n * size);
    if (p) std::memset(p, 0, n * size);
    return p;
  }
};
const bool kCurlHeapCounted =
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, CurlHeap::Malloc, CurlHeap::Free, CurlHeap::Realloc,
                         CurlHeap::Strdup, CurlHeap::Calloc) == CURLE_OK;

// Sets environment variables for one scope and puts the old values back at its end. Every
// proxy variable not named is unset, so the tests do not depend on the caller's environment.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    static const char* const kProxyVars[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                             "https_proxy", "NO_PROXY",   "no_proxy"};
    for (const char* name : kProxyVars) save(name);
    for (const auto& [name, value] : vars) save(name);
    for (const char* name : kProxyVars) unsetenv(name);
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A bare HTTP/1.1 server on 127.0.0.1 for what cpp-httplib does not do: it answers with the
// exact bytes its handler returns (any status line) and it records request heads as they
// came, absolute-form request lines and CONNECT included, which makes it a proxy to record.
// One request per connection.
class RawServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  // With a pause, the reply is sent one line at a time, the pause before each line but the
  // first.
  explicit RawServer(Handler handler, std::chrono::milliseconds line_pause = {})
      : handler_(std::move(handler)), line_pause_(line_pause) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot start the raw server";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      std::string reply = handler_(head);
      for (size_t off = 0; off < reply.size() && !stop_;) {
        size_t end = reply.size();
        if (line_pause_.count() > 0) {
          if (off > 0) std::this_thread::sleep_for(line_pause_);
          size_t eol = reply.find('\n', off);
          if (eol != std::string::npos) end = eol + 1;
        }
        ssize_t n = send(conn, reply.data() + off, end - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(conn);
    }
  }

  Handler handler_;
  std::chrono::milliseconds line_pause_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Waits until flag is set or the time is up, whichever comes first.
void waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
}

// Bytes that do not repeat in a short period, so a lost or doubled chunk shows; another seed
// gives other bytes.
std::string payload(size_t size, uint32_t seed = 12345) {
  std::string out(size, '\0');
  uint32_t x = seed;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Reads the whole body in chunks of chunk bytes.
base::Result<std::string> readAll(Response& resp, size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = resp.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// The body as Response::Stream hands it over.
base::Result<std::string> streamAll(Response& resp) {
  std::string out;
  if (base::Error err = resp.Stream([&out](std::span<const char> chunk) {
        out.append(chunk.data(), chunk.size());
        return chunk.size();
      })) {
    return err;
  }
  return out;
}

// How a test reads a body: pulled through Read in chunks of that size, or pushed by Stream.
struct Reader {
  const char* name;
  size_t chunk;  // 0: Stream
  base::Result<std::string> operator()(Response& resp) const {
    return chunk == 0 ? streamAll(resp) : readAll(resp, chunk);
  }
};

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

TEST(ProxyFromEnvironment, ChoosesByScheme) {
  struct Case {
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
    ScopedEnv env(c.env);
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << c.url;
  }
}

TEST(ProxyFromEnvironment, NoProxyEntries) {
  struct Case {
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
      ScopedEnv env(
          {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}, {var, c.no_proxy}});
      EXPECT_EQ(ProxyFromEnvironment(c.url), c.exempt ? "" : "http://p:1")
          << var << "=" << c.no_proxy << " " << c.url;
    }
  }
  // The upper-case variable wins over the lower-case one.
  ScopedEnv env(
      {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.example"}, {"no_proxy", "zelka.example"}});
  EXPECT_EQ(ProxyFromEnvironment("http://zelka.example/m"), "http://p:1");
  EXPECT_EQ(ProxyFromEnvironment("http://a.example/m"), "");
}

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

// The header lines of a recorded request head, without the request line.
std::vector<std::string> headerLines(const std::string& head) {
  std::vector<std::string> lines;
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    lines.push_back(head.substr(start, end - start));
    start = end;
  }
  return lines;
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

TEST(Client, StreamsTheBodyInSmallReads) {
  const std::string body = payload(1 << 20);
  std::string extra_header;
  ztest::HttpServer srv;
  srv.server().Get("/big", [&](const httplib::Request& req, httplib::Response& res) {
    extra_header = req.get_header_value("Cache-Control");
    res.set_content(body, "application/octet-stream");
  });
  srv.Start();

  Client client(UpdaterSettings());
  auto resp =
      client.Get(base::Context::Background(), srv.URL("/big"), {{"Cache-Control", "no-cache"}});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto got = readAll(*resp, 777);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == body) << "got " << got->size() << " bytes";
  EXPECT_EQ(extra_header, "no-cache");
  // The end stays the end.
  char c;
  auto again = resp->Read(std::span<char>(&c, 1));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

// A sink that takes fewer bytes than it is handed ends the body there without an error, whether
// it stops in the chunk that came with the headers or in a later one, and the client's next
// request gets its own body whole.
TEST(Client, StreamEndsWhereTheSinkStops) {
  const std::string big = payload(2 << 20);
  ztest::HttpServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.Start();
  Client client(UpdaterSettings());
  for (size_t want : {size_t{0}, size_t{10}, size_t{300} << 10, big.size(), big.size() + 1}) {
    SCOPED_TRACE(want);
    auto resp = client.Get(base::Context::Background(), srv.URL("/big"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    std::string got;
    size_t calls_after_stop = 0;
    base::Error err = resp->Stream([&](std::span<const char> chunk) {
      if (got.size() >= want) ++calls_after_stop;
      const size_t take = std::min(chunk.size(), want - std::min(want, got.size()));
      got.append(chunk.data(), take);
      return take;
    });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(got.size(), std::min(want, big.size()));
    EXPECT_TRUE(big.compare(0, got.size(), got) == 0) << "the bytes handed over differ";
    EXPECT_LE(calls_after_stop, 1u) << "the sink was called after it stopped";
  }
  auto resp = client.Get(base::Context::Background(), srv.URL("/big"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto got = streamAll(*resp);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == big) << "got " << got->size() << " bytes";
}

TEST(Client, DecodesGzip) {
  const std::string body = payload(300 << 10);
  const std::string gz = ztest::Gzip("some text");
  struct Case {
    std::string encoding, body, want;  // want: the body, or the error after "GET <url>: "
    bool ok;
  } cases[] = {
      {"gzip", ztest::Gzip(body), body, true},
      {"x-gzip", gz, "some text", true},
      {"GZIP", gz, "some text", true},
      {"identity", "plain", "plain", true},
      // A broken gzip body is a failed read.
      {"gzip", gz.substr(0, gz.size() - 4), "unexpected EOF", false},
      {"gzip", "not gzip at all",
       "Error while processing content unencoding: incorrect header check", false},
      {"gzip", gz + "tail",
       "Error while processing content unencoding: data after the end of the "
       "compressed body",
       false},
  };
  std::string accept_encoding;
  ztest::HttpServer srv;
  srv.server().Get(R"(/gz/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    accept_encoding = req.get_header_value("Accept-Encoding");
    const Case& c = cases[std::stoi(req.matches[1])];
    res.set_header("Content-Encoding", c.encoding);
    res.set_content(c.body, "application/octet-stream");
  });
  srv.Start();

  Client client(UpdaterSettings());
  for (const Reader& read : {Reader{"read", 1000}, Reader{"stream", 0}})
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.encoding + " " + std::to_string(i) + " " + read.name);
      const std::string url = srv.URL("/gz/" + std::to_string(i));
      auto resp = client.Get(base::Context::Background(), url);
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      auto got = read(*resp);
      if (c.ok) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_TRUE(*got == c.want) << "got " << got->size() << " bytes";
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "GET " + url + ": " + c.want);
      }
      EXPECT_EQ(accept_encoding, "gzip");
    }
}

TEST(Client, DecodesAHostileGzipBodyInSmallSteps) {
  // 64 MiB of zeros compress to about 64 KiB: every network read of the body would expand a
  // thousandfold if it were decoded at once instead of as the reader asks.
  const size_t size = 64 << 20;
  const std::string compressed = ztest::Gzip(std::string(size, '\0'));
  ztest::HttpServer srv;
  srv.server().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(compressed, "application/octet-stream");
  });
  srv.Start();
  ASSERT_TRUE(kCurlHeapCounted);

  Client client(UpdaterSettings());
  auto resp = client.Get(base::Context::Background(), srv.URL("/bomb"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  const int64_t before = CurlHeap::in_use;
  CurlHeap::peak = before;
  std::vector<char> buf(256 << 10);
  size_t total = 0;
  bool zeros = true;
  for (;;) {
    auto n = resp->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    zeros = zeros && std::all_of(buf.begin(), buf.begin() + *n, [](char c) { return c == 0; });
    total += *n;
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(zeros);
  EXPECT_LT(CurlHeap::peak - before, 1 << 20) << "libcurl held the decoded body in bulk";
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

TEST(Client, DeadlineMidBody) {
  std::atomic<bool> release{false};
  ztest::HttpServer srv;
  srv.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       std::string part(4096, 'x');
                                       sink.write(part.data(), part.size());
                                       if (offset > 0) {
                                         sink.done();
                                         return true;
                                       }
                                       waitFor(release, 5s);
                                       return true;
                                     });
  });
  srv.Start();

  Client client(UpdaterSettings());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto resp = client.Get(ctx, srv.URL("/stall"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto got = readAll(*resp, 1000);
  release = true;
  ASSERT_FALSE(got.ok()) << "the whole body arrived: the deadline was not kept";
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(got.error().message(), "GET " + srv.URL("/stall") + ": context deadline exceeded");
  // The failure sticks.
  char c;
  auto again = resp->Read(std::span<char>(&c, 1));
  EXPECT_FALSE(again.ok());
}

TEST(Client, CancelFromAnotherThread) {
  std::atomic<bool> release{false};
  ztest::HttpServer srv;
  srv.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    waitFor(release, 5s);
    res.set_content("late", "text/plain");
  });
  srv.Start();

  Client client(UpdaterSettings());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 1h);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto resp = client.Get(ctx, srv.URL("/hang"));
  canceller.join();
  release = true;
  ASSERT_FALSE(resp.ok()) << "the response arrived: the cancellation was not seen";
  EXPECT_TRUE(resp.error().Is(base::ErrCanceled));
  EXPECT_EQ(resp.error().message(), "GET " + srv.URL("/hang") + ": context canceled");

  auto done = client.Get(ctx, srv.URL("/hang"));
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().Is(base::ErrCanceled));
}

TEST(Client, ResponseHeaderTimeout) {
  std::atomic<bool> release{false};
  ztest::HttpServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    waitFor(release, 2s);
    res.set_content("late", "text/plain");
  });
  srv.server().Get("/slowbody", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first ", 6);
        std::this_thread::sleep_for(600ms);
        return true;
      }
      sink.write("second", 6);
      sink.done();
      return true;
    });
  });
  srv.Start();

  Settings settings;
  settings.response_header_timeout = 300ms;
  Client client(settings);
  auto resp = client.Get(base::Context::Background(), srv.URL("/slow"));
  release = true;
  ASSERT_FALSE(resp.ok()) << "the response arrived: the header wait was not limited";
  EXPECT_EQ(resp.error().message(),
            "GET " + srv.URL("/slow") + ": timeout awaiting response headers");
  EXPECT_FALSE(resp.error().Is(base::ErrDeadlineExceeded));

  // The limit covers the whole header block, not only its first line: a server that trickles
  // header lines is cut off too.
  RawServer trickle(
      [](const std::string&) {
        std::string reply = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 8; ++i) reply += "X-Line-" + std::to_string(i) + ": x\r\n";
        return reply + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
      },
      100ms);
  const std::string trickle_url = "http://127.0.0.1:" + std::to_string(trickle.port()) + "/t";
  auto trickled = client.Get(base::Context::Background(), trickle_url);
  ASSERT_FALSE(trickled.ok()) << "the headers took 1 s: the header wait ended too early";
  EXPECT_EQ(trickled.error().message(),
            "GET " + trickle_url + ": timeout awaiting response headers");

  // The limit ends with the headers: a slow body is not cut.
  auto body = client.Get(base::Context::Background(), srv.URL("/slowbody"));
  ASSERT_TRUE(body.ok()) << body.error().message();
  auto got = readAll(*body, 100);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "first second");
}

// A body that stops arriving ends the read after the stall limit, wherever it stops; a body
// that keeps coming, however slowly in total, is read whole.
TEST(Client, StallLimit) {
  std::atomic<bool> release{false};
  ztest::HttpServer srv;
  // "head" is sent at once, then nothing until released.
  srv.server().Get("/stall", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string head = req.get_param_value("head");
    res.set_content_provider(100, "application/octet-stream",
                             [&release, head](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0 && !head.empty()) {
                                 return sink.write(head.data(), head.size());
                               }
                               waitFor(release, 3s);
                               return false;
                             });
  });
  // Ten pieces 120 ms apart: 1.2 s in all, never more than 120 ms without a byte. (Not text:
  // the test server would compress text and send nothing until the end.)
  srv.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= 10) {
                                         sink.done();
                                         return true;
                                       }
                                       if (offset > 0) std::this_thread::sleep_for(120ms);
                                       return sink.write("x", 1);
                                     });
  });
  srv.Start();

  Settings settings;
  settings.stall_timeout = 300ms;
  Client client(settings);
  for (const std::string& url : {srv.URL("/stall?head=abc"), srv.URL("/stall")}) {
    SCOPED_TRACE(url);
    auto resp = client.Get(base::Context::Background(), url);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    auto start = std::chrono::steady_clock::now();
    auto got = readAll(*resp, 1000);
    ASSERT_FALSE(got.ok()) << "the stalled body was read to its end";
    EXPECT_EQ(got.error().message(), "GET " + url + ": 0,3 saniyedir veri gelmedi");
    EXPECT_FALSE(got.error().Is(base::ErrDeadlineExceeded));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  release = true;

  auto slow = client.Get(base::Context::Background(), srv.URL("/slow"));
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  auto body = readAll(*slow, 100);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, std::string(10, 'x'));

  // The players' limits are 30 seconds, said as such.
  EXPECT_EQ(UpdaterSettings().stall_timeout, 30s);
  EXPECT_EQ(DefaultSettings().stall_timeout, 30s);
  EXPECT_EQ(DefaultSettings().response_header_timeout, 30s);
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

// One loopback server for clients that share their connections, reached directly over HTTP/1.1
// and through nginx over HTTP/2. Its bodies are kSize bytes of payload(kSize, n):
// "/p?n=<n>" at once; "/slow?n=<n>" after 100 ms; "/drip?n=<n>" 1 KiB every 20 ms until two
// transfers have failed, then the rest at once; "/hang" 4 KiB, then nothing until two transfers
// have failed or it is released.
class SharedBackend {
 public:
  static constexpr size_t kSize = 256 << 10;

  SharedBackend() {
    srv_.server().set_keep_alive_max_count(1000);
    srv_.server().Get("/p", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(payload(kSize, seed(req)), "application/octet-stream");
    });
    srv_.server().Get("/drip", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      auto body = std::make_shared<std::string>(payload(kSize, seed(req)));
      res.set_content_provider(kSize, "application/octet-stream",
                               [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                 size_t piece = std::min<size_t>(1024, kSize - offset);
                                 if (failures < 2) {
                                   std::this_thread::sleep_for(20ms);
                                 } else {
                                   piece = kSize - offset;
                                 }
                                 return sink.write(body->data() + offset, piece);
                               });
    });
    srv_.server().Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::this_thread::sleep_for(100ms);
      res.set_content(payload(kSize, seed(req)), "application/octet-stream");
    });
    srv_.server().Get("/hang", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content_provider(
          kSize, "application/octet-stream",
          [this](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(std::string(4096, 'h').data(), 4096);
            // Until both failures of the test have come about.
            auto end = std::chrono::steady_clock::now() + 10s;
            while (!release && failures < 2 && std::chrono::steady_clock::now() < end) {
              std::this_thread::sleep_for(5ms);
            }
            return false;
          });
    });
    srv_.Start();
  }
  ~SharedBackend() { release = true; }

  int port() const { return srv_.port(); }
  std::string URL(std::string_view path) const { return srv_.URL(path); }
  // The client ports of the requests so far, which tell the connections apart.
  std::vector<int> ports() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
  }

  std::atomic<int> failures{0};
  std::atomic<bool> release{false};

 private:
  static uint32_t seed(const httplib::Request& req) {
    return static_cast<uint32_t>(std::stoul(req.get_param_value("n")));
  }
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    ports_.push_back(req.remote_port);
  }

  ztest::HttpServer srv_;
  std::mutex mu_;
  std::vector<int> ports_;
};

// The connections nginx logged, each once.
std::set<std::string> connectionsOf(const std::vector<ztest::Http2Server::Logged>& log) {
  std::set<std::string> out;
  for (const auto& l : log) out.insert(l.connection);
  return out;
}

// Eight sibling clients on eight threads, four requests each, every body whole and in order.
// Over HTTP/2 every request is a stream of one connection; over HTTP/1.1 a connection carries
// one request at a time, and the connections are reused.
TEST(SiblingClients, ShareConnections) {
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  SharedBackend backend;
  ztest::Http2Server h2(backend.port());
  ztest::EnvGuard trust("SSL_CERT_FILE", h2.CertFile());
  for (const Reader& read : {Reader{"read", 16 << 10}, Reader{"stream", 0}})
    for (bool over_h2 : {false, true})
      for (bool driven : {false, true}) {
        SCOPED_TRACE(std::string(over_h2 ? "HTTP/2 " : "HTTP/1.1 ") + read.name +
                     (driven ? ", driven" : ""));
        const std::vector<int> ports_before = backend.ports();
        const size_t logged_before = h2.Log(0).size();
        Client first(UpdaterSettings());
        std::vector<std::unique_ptr<Client>> siblings;
        for (int i = 1; i < kThreads; ++i) siblings.push_back(first.NewSibling());
        std::unique_ptr<Client::Driver> driver = driven ? first.Drive() : nullptr;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          Client& client = t == 0 ? first : *siblings[t - 1];
          threads.emplace_back([&, t] {
            for (int j = 0; j < kEach; ++j) {
              const uint32_t n = static_cast<uint32_t>(t * kEach + j);
              const std::string path = "/p?n=" + std::to_string(n);
              const std::string url = over_h2 ? h2.URL(path) : backend.URL(path);
              auto resp = client.Get(base::Context::Background(), url);
              ASSERT_TRUE(resp.ok()) << resp.error().message();
              EXPECT_EQ(resp->status_text(), "200 OK");
              auto got = read(*resp);
              ASSERT_TRUE(got.ok()) << got.error().message();
              EXPECT_TRUE(*got == payload(SharedBackend::kSize, n)) << url << " came wrong";
            }
          });
        }
        for (std::thread& t : threads) t.join();

        if (over_h2) {
          auto log = h2.Log(logged_before + kThreads * kEach);
          log.erase(log.begin(), log.begin() + static_cast<long>(logged_before));
          ASSERT_EQ(log.size(), size_t{kThreads * kEach});
          for (const auto& l : log) EXPECT_EQ(l.protocol, "HTTP/2.0") << l.uri;
          EXPECT_EQ(connectionsOf(log).size(), 1u) << "the streams did not share one connection";
        } else {
          std::vector<int> ports = backend.ports();
          ports.erase(ports.begin(), ports.begin() + static_cast<long>(ports_before.size()));
          ASSERT_EQ(ports.size(), size_t{kThreads * kEach});
          const size_t connections = std::set<int>(ports.begin(), ports.end()).size();
          EXPECT_LE(connections, size_t{kThreads}) << "more connections than requests at once";
          EXPECT_LT(connections, ports.size()) << "no connection was reused";
        }
      }
}

// One transfer cancelled through its context and one stalled fail on their own, while two others
// on the same connections (over HTTP/2, the same connection) go on and arrive whole.
TEST(SiblingClients, OneFailureLeavesTheOthersGoing) {
  SharedBackend backend;
  ztest::Http2Server h2(backend.port());
  ztest::EnvGuard trust("SSL_CERT_FILE", h2.CertFile());
  Settings settings = UpdaterSettings();
  settings.stall_timeout = 300ms;
  for (const Reader& read : {Reader{"read", 1024}, Reader{"stream", 0}})
    for (bool over_h2 : {false, true})
      for (bool driven : {false, true}) {
        SCOPED_TRACE(std::string(over_h2 ? "HTTP/2 " : "HTTP/1.1 ") + read.name +
                     (driven ? ", driven" : ""));
        backend.failures = 0;
        const size_t requests_before = backend.ports().size();
        const size_t logged_before = h2.Log(0).size();
        auto url = [&](const std::string& path) {
          return over_h2 ? h2.URL(path) : backend.URL(path);
        };
        Client first(settings);
        std::vector<std::unique_ptr<Client>> siblings;
        for (int i = 0; i < 3; ++i) siblings.push_back(first.NewSibling());
        std::unique_ptr<Client::Driver> driver = driven ? first.Drive() : nullptr;

        std::vector<std::thread> threads;
        threads.emplace_back([&] {
          const std::string hang = url("/hang?n=0");
          const base::Context ctx = base::Context::WithCancel(base::Context::Background());
          auto resp = first.Get(ctx, hang);
          ASSERT_TRUE(resp.ok()) << resp.error().message();
          // Every request is under way before the first failure, which comes while the body is
          // read.
          std::thread canceller([&] {
            auto until = std::chrono::steady_clock::now() + 10s;
            while (backend.ports().size() < requests_before + 4 &&
                   std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(20ms);
            ctx.Cancel();
          });
          auto got = read(*resp);
          canceller.join();
          ++backend.failures;
          ASSERT_FALSE(got.ok()) << "read on after the cancellation";
          EXPECT_TRUE(got.error().Is(base::ErrCanceled));
          EXPECT_EQ(got.error().message(), "GET " + hang + ": context canceled");
        });
        threads.emplace_back([&] {
          const std::string hang = url("/hang?n=1");
          auto resp = siblings[0]->Get(base::Context::Background(), hang);
          ASSERT_TRUE(resp.ok()) << resp.error().message();
          auto got = read(*resp);
          ++backend.failures;
          ASSERT_FALSE(got.ok()) << "the stalled body was read to its end";
          EXPECT_EQ(got.error().message(), "GET " + hang + ": 0,3 saniyedir veri gelmedi");
        });
        for (uint32_t n : {2u, 3u}) {
          threads.emplace_back([&, n] {
            const std::string drip = url("/drip?n=" + std::to_string(n));
            auto resp = siblings[n - 1]->Get(base::Context::Background(), drip);
            ASSERT_TRUE(resp.ok()) << resp.error().message();
            auto got = read(*resp);
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_TRUE(*got == payload(SharedBackend::kSize, n)) << drip << " came wrong";
            EXPECT_EQ(backend.failures, 2) << "the body was whole before the other two failed";
          });
        }
        for (std::thread& t : threads) t.join();

        if (over_h2) {
          auto log = h2.Log(logged_before + 4);
          log.erase(log.begin(), log.begin() + static_cast<long>(logged_before));
          EXPECT_EQ(log.size(), 4u);
          EXPECT_EQ(connectionsOf(log).size(), 1u) << "the streams did not share one connection";
        }
        // The clients whose transfers failed get whole bodies again: nothing of a stream left
        // halfway comes with them.
        for (Client* c : {&first, siblings[0].get()}) {
          auto resp = c->Get(base::Context::Background(), url("/p?n=4"));
          ASSERT_TRUE(resp.ok()) << resp.error().message();
          auto got = read(*resp);
          ASSERT_TRUE(got.ok()) << got.error().message();
          EXPECT_TRUE(*got == payload(SharedBackend::kSize, 4))
              << (c == &first ? "cancelled" : "stalled") << " client: " << got->size() << " bytes";
        }
      }
}

// HTTP/2 is offered unless the settings say otherwise; a server that speaks both then answers
// over HTTP/1.1.
TEST(Client, OffersHTTP2UnlessTold) {
  SharedBackend backend;
  ztest::Http2Server h2(backend.port());
  ztest::EnvGuard trust("SSL_CERT_FILE", h2.CertFile());
  for (bool offer : {true, false}) {
    SCOPED_TRACE(offer ? "offered" : "not offered");
    const size_t logged_before = h2.Log(0).size();
    Settings settings = UpdaterSettings();
    settings.http2 = offer;
    Client client(settings);
    auto resp = client.Get(base::Context::Background(), h2.URL("/p?n=1"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    auto got = streamAll(*resp);
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto log = h2.Log(logged_before + 1);
    ASSERT_EQ(log.size(), logged_before + 1);
    EXPECT_EQ(log.back().protocol, offer ? "HTTP/2.0" : "HTTP/1.1");
  }
}

// Sixteen siblings asking at once of a server that speaks HTTP/1.1 only open no more than eight
// connections between them; the others' requests wait for one, and every body arrives whole.
TEST(SiblingClients, AtMostEightConnectionsToOneServer) {
  constexpr int kClients = 16;
  SharedBackend backend;
  Client first(UpdaterSettings());
  std::vector<std::unique_ptr<Client>> siblings;
  for (int i = 1; i < kClients; ++i) siblings.push_back(first.NewSibling());
  std::unique_ptr<Client::Driver> driver = first.Drive();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    Client& client = t == 0 ? first : *siblings[t - 1];
    threads.emplace_back([&, t] {
      const std::string url = backend.URL("/slow?n=" + std::to_string(t));
      auto resp = client.Get(base::Context::Background(), url);
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      auto got = streamAll(*resp);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got == payload(SharedBackend::kSize, static_cast<uint32_t>(t))) << url;
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<int> ports = backend.ports();
  ASSERT_EQ(ports.size(), size_t{kClients});
  const size_t connections = std::set<int>(ports.begin(), ports.end()).size();
  EXPECT_LE(connections, 8u);
  EXPECT_GE(connections, 2u) << "the requests did not run side by side";
}

}  // namespace
}  // namespace http
