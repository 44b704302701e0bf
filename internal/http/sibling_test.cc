// Clients that share their connections, and the thread that moves their transfers.
#include "internal/http/http_internal.h"
#include "internal/http/http_testing.h"
#include "internal/http/transport.h"

namespace http {
namespace {

using namespace htest;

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
    for (bool over_h2 : {false, true}) {
      SCOPED_TRACE(std::string(over_h2 ? "HTTP/2 " : "HTTP/1.1 ") + read.name);
      const std::vector<int> ports_before = backend.ports();
      const size_t logged_before = h2.Log(0).size();
      Client first(UpdaterSettings());
      std::vector<std::unique_ptr<Client>> siblings;
      for (int i = 1; i < kThreads; ++i) siblings.push_back(first.NewSibling());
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
    for (bool over_h2 : {false, true}) {
      SCOPED_TRACE(std::string(over_h2 ? "HTTP/2 " : "HTTP/1.1 ") + read.name);
      backend.failures = 0;
      const size_t requests_before = backend.ports().size();
      const size_t logged_before = h2.Log(0).size();
      auto url = [&](const std::string& path) {
        return over_h2 ? h2.URL(path) : backend.URL(path);
      };
      Client first(settings);
      std::vector<std::unique_ptr<Client>> siblings;
      for (int i = 0; i < 3; ++i) siblings.push_back(first.NewSibling());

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
      // nginx logs a request once it is done with it, which may be after its client has the
      // whole body: the next round counts its own requests only once these two are in.
      if (over_h2) (void)h2.Log(logged_before + 6);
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

// The threads that run the sinks: for a client alone, the caller's own; for siblings, one thread
// of the pool's, the same for all of them and none of the callers'.
TEST(SiblingClients, OneThreadMovesTheTransfersOfAPool) {
  SharedBackend backend;
  ztest::Http2Server h2(backend.port());
  ztest::EnvGuard trust("SSL_CERT_FILE", h2.CertFile());
  auto sinkThreads = [](Client& client, const std::string& url) {
    std::set<std::thread::id> seen;
    auto resp = client.Get(base::Context::Background(), url);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    if (!resp.ok()) return seen;
    std::string got;
    base::Error err = resp->Stream([&](std::span<const char> chunk) {
      seen.insert(std::this_thread::get_id());
      got.append(chunk.data(), chunk.size());
      return chunk.size();
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got.size(), SharedBackend::kSize);
    return seen;
  };

  Client alone(UpdaterSettings());
  EXPECT_EQ(sinkThreads(alone, h2.URL("/p?n=1")),
            std::set<std::thread::id>{std::this_thread::get_id()});

  Client first(UpdaterSettings());
  std::unique_ptr<Client> second = first.NewSibling();
  std::set<std::thread::id> seen_first;
  std::set<std::thread::id> seen_second;
  std::thread other([&] { seen_second = sinkThreads(*second, h2.URL("/p?n=2")); });
  seen_first = sinkThreads(first, h2.URL("/p?n=3"));
  const std::thread::id other_id = other.get_id();
  other.join();
  ASSERT_EQ(seen_first.size(), 1u);
  EXPECT_EQ(seen_first, seen_second);
  EXPECT_NE(*seen_first.begin(), std::this_thread::get_id());
  EXPECT_NE(*seen_first.begin(), other_id);
}

// Stream keeps its promise by itself: once it has returned, the pool's thread calls the sink no
// more, while the response stays open and the server goes on sending. The sink stops in the
// chunk that was held while the transfer was paused (handed over as Stream resumes it), in a
// later one, or the context ends the transfer; the client's next body is whole all the same.
TEST(SiblingClients, NoSinkCallAfterStreamReturns) {
  SharedBackend backend;
  ztest::Http2Server h2(backend.port());
  ztest::EnvGuard trust("SSL_CERT_FILE", h2.CertFile());
  struct Case {
    const char* name;
    size_t stop_at;  // the sink takes nothing of its call with this number (from 1)
    bool cancel;     // the context is cancelled after the sink's second call instead
    bool paused;     // Stream begins once the transfer has paused with a chunk held
  } cases[] = {
      {"stops at the held chunk", 2, false, true},
      {"stops at a later chunk", 3, false, false},
      {"cancelled", 0, true, false},
  };
  for (bool over_h2 : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(over_h2 ? "HTTP/2 " : "HTTP/1.1 ") + c.name);
      Client first(UpdaterSettings());
      std::unique_ptr<Client> second = first.NewSibling();
      const auto url = [&](const std::string& path) {
        return over_h2 ? h2.URL(path) : backend.URL(path);
      };
      {
        const base::Context ctx = base::Context::WithCancel(base::Context::Background());
        auto resp = second->Get(ctx, url("/drip?n=7"));
        ASSERT_TRUE(resp.ok()) << resp.error().message();
        // A piece comes every 20 ms: the first is parked and the second held by then.
        if (c.paused) std::this_thread::sleep_for(100ms);
        std::atomic<bool> returned{false};
        std::atomic<int> calls{0};
        std::atomic<int> late{0};
        const Response::Sink sink = [&](std::span<const char> chunk) -> size_t {
          if (returned) ++late;
          const int n = ++calls;
          if (c.cancel && n == 2) ctx.Cancel();
          return static_cast<size_t>(n) == c.stop_at ? 0 : chunk.size();
        };
        base::Error err = resp->Stream(sink);
        returned = true;
        EXPECT_EQ(err.Is(base::ErrCanceled), c.cancel) << err.message();
        EXPECT_GE(calls, 2);
        // The body goes on coming for a while; the response and the sink stay.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(late, 0) << "the sink was called after Stream returned";
      }
      // The client's next body comes whole, nothing of the one left behind with it.
      auto resp = second->Get(base::Context::Background(), url("/p?n=8"));
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      auto got = streamAll(*resp);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got == payload(SharedBackend::kSize, 8)) << got->size() << " bytes";
    }
  backend.failures = 2;  // the drips still under way end at once
}

// The transport's Stream keeps the promise without its caller's help: when the context or the
// stall limit ends it while the transfer goes on, the driver has let go of the sink by the time
// it returns, though the caller neither takes the transfer out nor drops its connection.
TEST(Transport, StreamLetsGoOfTheSinkWhileTheTransferGoesOn) {
  SharedBackend backend;
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stall limit" : "context");
    Settings settings = UpdaterSettings();
    if (stall) settings.stall_timeout = 10ms;  // the drip's pieces come 20 ms apart
    auto pool = std::make_shared<internal::Pool>();
    ASSERT_TRUE(pool->Share());
    internal::Transport t(settings, pool);
    auto url = internal::parseURL("", backend.URL("/drip?n=9"));
    ASSERT_TRUE(url.ok());
    const base::Context ctx = base::Context::WithCancel(base::Context::Background());
    t.Start(ctx, *url, nullptr, Encoding::kIdentity);
    ASSERT_FALSE(t.Pump(internal::Goal::kHeaders));
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
    const Response::Sink sink = [&](std::span<const char> chunk) {
      if (returned) ++late;
      if (!stall) ctx.Cancel();
      return chunk.size();
    };
    base::Error err = t.Stream(sink);
    returned = true;
    EXPECT_TRUE(stall ? err.message() == "0,01 saniyedir veri gelmedi" : err.Is(base::ErrCanceled))
        << err.message();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(late, 0) << "the sink was called after Stream returned";
  }
  backend.failures = 2;
}

// A response outlives every client of its pool, and the pool's thread with it: it is read to
// its end after they are gone.
TEST(SiblingClients, AResponseOutlivesItsPool) {
  SharedBackend backend;
  for (const Reader& read : {Reader{"read", 4096}, Reader{"stream", 0}}) {
    SCOPED_TRACE(read.name);
    auto first = std::make_unique<Client>(UpdaterSettings());
    std::unique_ptr<Client> second = first->NewSibling();
    auto resp = second->Get(base::Context::Background(), backend.URL("/slow?n=5"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    second.reset();
    first.reset();
    auto got = read(*resp);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == payload(SharedBackend::kSize, 5));
  }
}

// When the system refuses the pool its thread, siblings are clients of their own: each works,
// over a connection of its own.
TEST(SiblingClients, WithoutAThreadSiblingsStandAlone) {
  SharedBackend backend;
  ztest::Http2Server h2(backend.port());
  ztest::EnvGuard trust("SSL_CERT_FILE", h2.CertFile());
  const size_t logged_before = h2.Log(0).size();
  internal::refuse_pool_threads = true;
  Client first(UpdaterSettings());
  std::unique_ptr<Client> second = first.NewSibling();
  internal::refuse_pool_threads = false;
  std::vector<std::thread> threads;
  for (Client* c : {&first, second.get()}) {
    threads.emplace_back([&h2, c] {
      auto resp = c->Get(base::Context::Background(), h2.URL("/p?n=6"));
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      auto got = streamAll(*resp);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got == payload(SharedBackend::kSize, 6));
    });
  }
  for (std::thread& t : threads) t.join();
  auto log = h2.Log(logged_before + 2);
  log.erase(log.begin(), log.begin() + static_cast<long>(logged_before));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(connectionsOf(log).size(), 2u) << "the siblings shared a pool without its thread";
}

// A sink that calls back into the http package for a client of its own pool would wait for
// itself: the program stops with a message instead, alone or with siblings.
TEST(SiblingClientsDeathTest, ASinkMustNotCallBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedBackend backend;
  EXPECT_DEATH(
      {
        Client alone(UpdaterSettings());
        auto resp = alone.Get(base::Context::Background(), backend.URL("/p?n=1"));
        if (!resp.ok()) return;
        (void)resp->Stream([&resp](std::span<const char> chunk) {
          char buf[16];
          (void)resp->Read(buf);
          return chunk.size();
        });
      },
      "would wait for itself");
  EXPECT_DEATH(
      {
        Client first(UpdaterSettings());
        std::unique_ptr<Client> second = first.NewSibling();
        auto resp = first.Get(base::Context::Background(), backend.URL("/p?n=1"));
        if (!resp.ok()) return;
        (void)resp->Stream([&second, &backend](std::span<const char> chunk) {
          (void)second->Get(base::Context::Background(), backend.URL("/p?n=2"));
          return chunk.size();
        });
      },
      "would wait for itself");
}

}  // namespace
}  // namespace http
