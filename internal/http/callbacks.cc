// The transport's libcurl callbacks. libcurl calls them from inside its own calls, which the
// pool's driver makes without the pool's mutex: each callback takes the mutex for the transfer
// state it touches, and calls a sink without it.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/http/transport.h"
#include "internal/platform/process.h"

namespace http::internal {

size_t Transport::onHeader(char* data, size_t size, size_t count, void* self) {
  Transport& t = *static_cast<Transport*>(self);
  t.p_.driver.Assert();
  base::MutexLock lock(t.p_.mu);
  Hop& h = t.hop_;
  size_t len = size * count;
  if (h.headers_done) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins: an interim 1xx one may come before the final one.
    h.response_seen = true;
    size_t space = line.find(' ');
    h.protocol = std::string(line.substr(0, space));
    h.status_rest = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
    h.location.clear();
    h.fields.clear();
    h.content_encoding.clear();
  } else if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t.easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      h.code = code;
      h.headers_done = true;
      // From the request's start to its first byte, less what came before the request was
      // sent (resolving, connecting, the TLS handshake).
      curl_off_t first_byte = 0;
      curl_off_t sent = 0;
      if (curl_easy_getinfo(t.easy_.get(), CURLINFO_STARTTRANSFER_TIME_T, &first_byte) ==
              CURLE_OK &&
          curl_easy_getinfo(t.easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK) {
        h.wait = std::chrono::microseconds(std::max<curl_off_t>(first_byte - sent, 0));
      }
      h.redirect = isRedirect(code) && !h.location.empty();
      t.cv_.Signal();
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = toLower(line.substr(0, colon));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (name == "location" && h.location.empty()) h.location = value;
    if (name == "content-encoding") h.content_encoding = toLower(value);
    h.fields.emplace_back(std::move(name), std::move(value));
  }
  return len;
}

size_t Transport::onBody(char* data, size_t size, size_t count, void* self) {
  Transport& t = *static_cast<Transport*>(self);
  t.p_.driver.Assert();
  const size_t len = size * count;
  if (t.dropping_) return len;
  if (t.sink_ != nullptr) {
    {
      base::MutexLock lock(t.p_.mu);
      t.hop_.last_byte = Clock::now();
    }
    // The sink runs here, on the driver, without the mutex: it may take its time (a file
    // write), and the clients' threads are not kept from their own state meanwhile.
    if ((*t.sink_)(std::span<const char>(data, len)) >= len) return len;
    // A short count makes libcurl end the transfer, which is what the sink asked for; the sink
    // is let go at once, so that Stream can return without a step on the driver.
    t.sink_ = nullptr;
    base::MutexLock lock(t.p_.mu);
    t.hop_.sink_held = false;
    t.hop_.sink_stopped = true;
    return 0;
  }
  base::MutexLock lock(t.p_.mu);
  Hop& h = t.hop_;
  if (h.redirect) {
    h.discarded += len;
    if (h.discarded > kRedirectDrainLimit) t.cv_.Signal();
    return len;
  }
  if (h.pos < h.body.size()) {
    h.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  h.body.assign(data, len);
  h.pos = 0;
  t.cv_.Signal();
  return len;
}

// The connections are the launcher's own: a program it starts (the game client, a new
// launcher build) must not inherit them. Should the flag not take, the connection is still
// used: children are started with their standard streams only, whatever else is open.
int Transport::onSocket(void*, curl_socket_t fd, curlsocktype) {
  (void)platform::process::KeepFromChildren(fd);
  return CURL_SOCKOPT_OK;
}

// The wait runs from the request's last header line to the end of the final response's
// header block, interim 1xx responses included. A proxy's answer to CONNECT (whose lines
// reach only this callback) ends it, so that the TLS handshake through the tunnel is not
// counted; the request inside the tunnel starts it again.
int Transport::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
  Transport& t = *static_cast<Transport*>(self);
  t.p_.driver.Assert();
  base::MutexLock lock(t.p_.mu);
  Hop& h = t.hop_;
  if (type == CURLINFO_HEADER_OUT) {
    h.sent_at = Clock::now();
  } else if (type == CURLINFO_HEADER_IN && !h.response_seen &&
             std::string_view(data, size).find_first_not_of("\r\n") == std::string_view::npos) {
    h.sent_at.reset();
  }
  return 0;
}

}  // namespace http::internal
