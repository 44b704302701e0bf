// A test HTTP/1.1 server on 127.0.0.1 that misbehaves on purpose, the way home Wi-Fi and mobile
// links do: it cuts a body at a chosen offset (dropping the connection or going silent), answers
// a Range request ("bytes=<first>-", or with a last byte) with 206, with a whole 200, or with
// a range that starts elsewhere, sends a few bytes of every response and closes (a trickle, or
// a line that drops every so often), compresses what it should not, and changes a file's ETag
// between requests. It serves one
// connection at a time, one request each
// ("Connection: close"), and counts every body byte it sends. Linked into test binaries only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ztest {

class BadServer {
 public:
  enum class RangeMode {
    kHonour,      // 206 with the rest, when If-Range (if sent) names the current ETag or date
    kIgnore,      // always 200 with the whole body
    kWrongStart,  // 206 with a Content-Range that starts at 0
  };
  enum class Compression {
    kNone,
    // A request that accepts gzip gets 200 and the whole body gzipped, Range or not: nginx with
    // `gzip_types *` does so (its gzip filter drops ranges).
    kWhenAccepted,
    // Every body goes gzipped, whatever the request accepts, and ranges stay: a 206 carries the
    // range's bytes gzipped, as a server or proxy that compresses each answer on its own does.
    kAlways,
  };
  // Where one response stops: after the body byte at file offset `at` (bytes before it sent),
  // then the connection is closed, or with stall kept open without a byte more until the client
  // gives up or the server ends.
  struct Cut {
    int64_t at = 0;
    bool stall = false;
  };

  BadServer();
  ~BadServer();
  BadServer(const BadServer&) = delete;
  BadServer& operator=(const BadServer&) = delete;

  // Serves content at path, with these validators when not empty; other paths are 404.
  void Put(const std::string& path, std::string content, std::string etag = "",
           std::string last_modified = "");
  void SetETag(const std::string& path, std::string etag);
  void SetRangeMode(RangeMode mode);
  // A compressed body is sent whole: cuts and DropEvery leave it alone.
  void SetCompression(Compression compression);
  // The next responses with a body stop as these say, one each, in order; later ones are whole.
  void CutNext(std::vector<Cut> cuts);
  // From now on every response sends at most n bytes of its body and then closes the connection
  // (n = 1: a server that answers each request with a byte; 0: whole bodies again). Applies
  // after any cut of CutNext.
  void DropEvery(int64_t n);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string URL(std::string_view path) const;
  // Body bytes sent so far, over all responses.
  int64_t BodyBytesSent() const { return body_bytes_.load(); }
  // The request heads received, in order.
  std::vector<std::string> Heads() const;
  // The value of a request header in head ("" when absent; name in any letter case).
  static std::string HeaderOf(const std::string& head, std::string_view name);

 private:
  struct Resource {
    std::string content;
    std::string etag;
    std::string last_modified;
  };
  void serve();
  void handle(int conn);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> body_bytes_{0};
  mutable std::mutex mu_;
  std::map<std::string, Resource> resources_;
  RangeMode range_mode_ = RangeMode::kHonour;
  Compression compression_ = Compression::kNone;
  std::deque<Cut> cuts_;
  int64_t drop_every_ = 0;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace ztest
