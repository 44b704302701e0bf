// Bodies: pulled and pushed, gzip, and the limits that end a transfer midway.
#include "internal/http/http_testing.h"

namespace http {
namespace {

using namespace htest;

// libcurl's own heap, counted: the memory functions below are installed before main, ahead of
// every other use of libcurl in this binary, so libcurl allocates only through them.
struct CurlHeap {
  static constexpr size_t kHeader = 16;  // keeps malloc's alignment; holds the block's size
  // Bytes libcurl asked for and has not freed; the headers are not counted. Atomic because libcurl
  // may allocate on more than one thread.
  static inline std::atomic<int64_t> in_use{0};
  static inline std::atomic<int64_t> peak{0};

  // Stores the size in the header, counts it and returns the address kHeader bytes further on, the
  // only one libcurl sees. A failed allocation passes through uncounted.
  static void* take(size_t size, void* block) {
    if (block == nullptr) return nullptr;
    *static_cast<size_t*>(block) = size;
    int64_t now = in_use += static_cast<int64_t>(size);
    // Raises the peak to now unless it is higher already. A failed exchange reloads p, so with now
    // 120 and another thread storing 150 meanwhile, 120 > 150 ends the loop and 150 stays.
    for (int64_t p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    return static_cast<char*>(block) + kHeader;
  }
  // Maps null to null, which lets Free take a null pointer: it subtracts 0 and hands null to
  // std::free.
  static void* start(void* p) { return p ? static_cast<char*>(p) - kHeader : nullptr; }
  static size_t sizeOf(void* p) { return p ? *static_cast<size_t*>(start(p)) : 0; }

  static void* Malloc(size_t size) { return take(size, std::malloc(size + kHeader)); }
  static void Free(void* p) {
    // The size sits inside the block, so it is read before the block is freed.
    in_use -= static_cast<int64_t>(sizeOf(p));
    std::free(start(p));
  }
  static void* Realloc(void* p, size_t size) {
    if (p == nullptr) return Malloc(size);
    size_t old = sizeOf(p);
    void* block = std::realloc(start(p), size + kHeader);
    // On failure the old block stays valid and stays counted.
    if (block == nullptr) return nullptr;
    // Taken off before take adds the new size; the other way round, growing 100 bytes to 150 would
    // show a peak of 250.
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
// The initializer runs before main. The test of the highly compressed body asserts the flag before
// it relies on the counters.
const bool kCurlHeapCounted =
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, CurlHeap::Malloc, CurlHeap::Free, CurlHeap::Realloc,
                         CurlHeap::Strdup, CurlHeap::Calloc) == CURLE_OK;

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
  // 777 does not divide the 1048576 bytes (1349 * 777 = 1048173), so reads that fill the buffer
  // still end on a shorter one.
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
  // The last two take each chunk whole: the body ends exactly at the limit, or one byte before it.
  // The others stop at the first call, after 10 bytes and after 307200.
  for (size_t want : {size_t{0}, size_t{10}, size_t{300} << 10, big.size(), big.size() + 1}) {
    SCOPED_TRACE(want);
    auto resp = client.Get(base::Context::Background(), srv.URL("/big"));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    std::string got;
    size_t calls_after_stop = 0;
    base::Error err = resp->Stream([&](std::span<const char> chunk) {
      // One such call is legitimate: for want 0 the first call is already at the limit, and a
      // chunk that ends exactly at want is taken whole, so the sink can refuse only the next one.
      if (got.size() >= want) ++calls_after_stop;
      // Takes what is left up to want: with want 10 and a first chunk of 4000 bytes it takes 10.
      // The inner min keeps the unsigned subtraction from wrapping.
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
  // One row cuts off its last 4 bytes, the length field that ends a gzip trailer: the text itself
  // is complete, yet the read has to fail.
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
  // Each row runs through both ways of taking a body, and a broken one has to give the same error
  // text in both.
  for (const Reader& read : {Reader{"read", 1000}, Reader{"stream", 0}})
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.encoding + " " + std::to_string(i) + " " + read.name);
      const std::string url = srv.URL("/gz/" + std::to_string(i));
      auto resp = client.Get(base::Context::Background(), url);
      // Succeeds for the broken rows too: the fault shows up only when the body is read.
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
  // Without this check the limit below could pass for nothing: if the counters were never used,
  // peak minus before would be 0.
  ASSERT_TRUE(kCurlHeapCounted);

  Client client(UpdaterSettings());
  auto resp = client.Get(base::Context::Background(), srv.URL("/bomb"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // Taken after the headers arrived, so only growth while reading the body counts. Lowering peak
  // to the same value discards the highs of earlier tests.
  const int64_t before = CurlHeap::in_use;
  CurlHeap::peak = before;
  // This buffer comes from the test's own heap and is not in libcurl's count. At 256 KiB a read,
  // 64 MiB takes at least 256 reads.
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
  // The limit of 1 MiB leaves room for the compressed body and working buffers, but not for a
  // sizeable part of the 64 MiB.
  EXPECT_LT(CurlHeap::peak - before, 1 << 20) << "libcurl held the decoded body in bulk";
}

TEST(Client, DeadlineMidBody) {
  // Declared ahead of the server, so it is destroyed after it; the handler holds a reference.
  std::atomic<bool> release{false};
  ztest::HttpServer srv;
  srv.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       std::string part(4096, 'x');
                                       sink.write(part.data(), part.size());
                                       // The first call, at offset 0, sends 4096 bytes and waits;
                                       // the second sends as many again and ends the body. Were
                                       // the deadline ignored, all 8192 bytes would arrive once
                                       // the wait is over.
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
  // The context is passed to Get alone, so the response has to keep applying the deadline while
  // its body is read.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto resp = client.Get(ctx, srv.URL("/stall"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto got = readAll(*resp, 1000);
  // Set before the assertions, since a failing one returns from the test and would leave the
  // handler waiting.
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
  // The thread holds its own copy of ctx; cancelling that copy has to reach the one Get waits on.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto resp = client.Get(ctx, srv.URL("/hang"));
  // Joined before an assertion can return: destroying a std::thread that is still joinable ends
  // the process.
  canceller.join();
  release = true;
  ASSERT_FALSE(resp.ok()) << "the response arrived: the cancellation was not seen";
  EXPECT_TRUE(resp.error().Is(base::ErrCanceled));
  EXPECT_EQ(resp.error().message(), "GET " + srv.URL("/hang") + ": context canceled");

  // The handler would answer at once now that release is set, so only the earlier cancellation can
  // make this request fail.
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
        // Twice the header limit, but after the headers and the first bytes are out.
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
        // The status line, eight X-Line headers and the two closing ones make eleven lines; 100 ms
        // apart they take about 1 s against a limit of 300 ms.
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
    // Announces 100 bytes but sends at most the few in head, so the client keeps expecting more.
    res.set_content_provider(100, "application/octet-stream",
                             [&release, head](size_t offset, size_t, httplib::DataSink& sink) {
                               // With "abc" the first call sends 3 bytes and the next, at offset
                               // 3, waits. With no head the first call waits already.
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
                                       // One byte a piece makes the offset the number of pieces
                                       // sent, so offset 10 is the end.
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
  // Above the 120 ms between pieces of /slow and below its total time, so a limit on the whole
  // transfer would cut it off and this one must not.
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
    // Shorter than the handler's 3 s wait, so the client ended the read itself and not the server
    // closing the connection.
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

}  // namespace
}  // namespace http
