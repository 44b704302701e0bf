// Helpers of the http package's tests: a bare HTTP server to record requests, environment
// guards, and the bodies the tests send and read.
#pragma once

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

#include "internal/http/http.h"

namespace http::htest {

using namespace std::chrono_literals;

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
inline int closedPort() {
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
inline void waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
}

// Bytes that do not repeat in a short period, so a lost or doubled chunk shows; another seed
// gives other bytes.
inline std::string payload(size_t size, uint32_t seed = 12345) {
  std::string out(size, '\0');
  uint32_t x = seed;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Reads the whole body in chunks of chunk bytes.
inline base::Result<std::string> readAll(Response& resp, size_t chunk) {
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
inline base::Result<std::string> streamAll(Response& resp) {
  std::string out;
  if (base::Error err = resp.Stream([&out](std::span<const char> chunk) {
        out.append(chunk.data(), chunk.size());
        return chunk.size();
      })) {
    return err;
  }
  return out;
}

// The header lines of a recorded request head, without the request line.
inline std::vector<std::string> headerLines(const std::string& head) {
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

// How a test reads a body: pulled through Read in chunks of that size, or pushed by Stream.
struct Reader {
  const char* name;
  size_t chunk;  // 0: Stream
  base::Result<std::string> operator()(Response& resp) const {
    return chunk == 0 ? streamAll(resp) : readAll(resp, chunk);
  }
};

}  // namespace http::htest
