#include "internal/testing/badserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "internal/testing/testing.h"

namespace ztest {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Sends all of data unless the peer has gone; false when it has.
bool sendAll(int conn, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The bytes "bytes=<first>-" or "bytes=<first>-<last>" asks for, when the Range header reads so;
// last is -1 when open.
std::optional<std::pair<int64_t, int64_t>> rangeAsked(const std::string& range) {
  if (range.rfind("bytes=", 0) != 0) return std::nullopt;
  size_t dash = range.find('-');
  if (dash == std::string::npos || dash == 6) return std::nullopt;
  try {
    const int64_t first = std::stoll(range.substr(6, dash - 6));
    const int64_t last = dash + 1 < range.size() ? std::stoll(range.substr(dash + 1)) : -1;
    if (last >= 0 && last < first) return std::nullopt;
    return std::make_pair(first, last);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

BadServer::BadServer() {
  fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

BadServer::~BadServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void BadServer::Put(const std::string& path, std::string content, std::string etag,
                    std::string last_modified) {
  std::lock_guard<std::mutex> lock(mu_);
  resources_[path] = Resource{std::move(content), std::move(etag), std::move(last_modified)};
}

void BadServer::SetETag(const std::string& path, std::string etag) {
  std::lock_guard<std::mutex> lock(mu_);
  resources_[path].etag = std::move(etag);
}

void BadServer::SetRangeMode(RangeMode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  range_mode_ = mode;
}

void BadServer::SetCompression(Compression compression) {
  std::lock_guard<std::mutex> lock(mu_);
  compression_ = compression;
}

void BadServer::CutNext(std::vector<Cut> cuts) {
  std::lock_guard<std::mutex> lock(mu_);
  cuts_.assign(cuts.begin(), cuts.end());
}

void BadServer::DropEvery(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  drop_every_ = n;
}

std::string BadServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> BadServer::Heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

std::string BadServer::HeaderOf(const std::string& head, std::string_view name) {
  const std::string want = lower(name) + ":";
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (lower(line).rfind(want, 0) == 0) {
      std::string value = line.substr(want.size());
      size_t first = value.find_first_not_of(' ');
      return first == std::string::npos ? "" : value.substr(first);
    }
    pos = end < head.size() ? end : std::string::npos;
  }
  return "";
}

void BadServer::serve() {
  while (!stop_) {
    int conn = AcceptSoon(fd_);
    if (conn < 0) continue;
    handle(conn);
    ::close(conn);
  }
}

void BadServer::handle(int conn) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{conn, POLLIN, 0};
    if (stop_) return;
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  head.resize(head.find("\r\n\r\n") + 2);
  const std::string target =
      head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);

  Resource res;
  bool found = false;
  RangeMode mode;
  Compression compression;
  std::optional<Cut> cut;
  int64_t drop_every = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    heads_.push_back(head);
    if (auto it = resources_.find(target); it != resources_.end()) {
      res = it->second;
      found = true;
    }
    mode = range_mode_;
    compression = compression_;
    drop_every = drop_every_;
    if (found && !cuts_.empty()) {
      cut = cuts_.front();
      cuts_.pop_front();
    }
  }
  if (!found) {
    (void)sendAll(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }

  int64_t size = static_cast<int64_t>(res.content.size());
  const int64_t whole = size;
  int64_t start = 0;
  std::optional<std::pair<int64_t, int64_t>> asked = rangeAsked(HeaderOf(head, "Range"));
  std::optional<int64_t> first;
  if (asked) first = asked->first;
  const std::string if_range = HeaderOf(head, "If-Range");
  const bool same = if_range.empty() || (!res.etag.empty() && if_range == res.etag) ||
                    (!res.last_modified.empty() && if_range == res.last_modified);
  const bool gzipped = compression == Compression::kAlways ||
                       (compression == Compression::kWhenAccepted &&
                        lower(HeaderOf(head, "Accept-Encoding")).find("gzip") != std::string::npos);
  if (compression == Compression::kWhenAccepted && gzipped) first.reset();
  std::string reply;
  if (first && same && mode != RangeMode::kIgnore) {
    if (*first >= size) {
      (void)sendAll(conn, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                              std::to_string(size) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    start = *first;
    // A closed range ends the body early: size is then one past its last byte.
    if (asked->second >= 0) size = std::min(size, asked->second + 1);
    const int64_t shown = mode == RangeMode::kWrongStart ? 0 : start;
    reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(shown) + "-" +
            std::to_string(size - 1) + "/" + std::to_string(whole) + "\r\n";
  } else {
    reply = "HTTP/1.1 200 OK\r\n";
  }
  if (gzipped) {
    const std::string body =
        Gzip(std::string_view(res.content)
                 .substr(static_cast<size_t>(start), static_cast<size_t>(size - start)));
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Encoding: gzip\r\n";
    // nginx weakens the ETag of what it compresses; a compressing proxy may well not.
    if (!res.etag.empty()) {
      const bool weak = compression == Compression::kWhenAccepted && !res.etag.starts_with("W/");
      reply += "ETag: " + std::string(weak ? "W/" : "") + res.etag + "\r\n";
    }
    reply += "Connection: close\r\n\r\n";
    body_bytes_ += static_cast<int64_t>(body.size());
    (void)sendAll(conn, reply + body);
    return;
  }
  reply += "Content-Length: " + std::to_string(size - start) + "\r\nAccept-Ranges: bytes\r\n";
  if (!res.etag.empty()) reply += "ETag: " + res.etag + "\r\n";
  if (!res.last_modified.empty()) reply += "Last-Modified: " + res.last_modified + "\r\n";
  reply += "Connection: close\r\n\r\n";
  if (!sendAll(conn, reply)) return;

  int64_t end = cut ? std::clamp<int64_t>(cut->at, start, size) : size;
  if (drop_every > 0) end = std::min(end, start + drop_every);
  for (int64_t off = start; off < end && !stop_;) {
    const int64_t n = std::min<int64_t>(end - off, 64 * 1024);
    // Counted before it goes, so that a client that has read it all never sees a count without
    // it; taken back when the send fails.
    body_bytes_ += n;
    if (!sendAll(conn, std::string_view(res.content)
                           .substr(static_cast<size_t>(off), static_cast<size_t>(n)))) {
      body_bytes_ -= n;
      return;
    }
    off += n;
  }
  if (cut && cut->stall) {
    // Silent until the client hangs up (or the server ends).
    while (!stop_) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(conn, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

}  // namespace ztest
