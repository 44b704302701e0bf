// The HTTP client over libcurl's multi interface.
//
// Each Client owns one easy handle and one multi handle; the multi handle holds the connection
// cache, so requests made one after another reuse an open connection. The body is pulled, not
// pushed: the write callback parks one chunk of body bytes in a small buffer and pauses the
// transfer while that chunk is unread, and Response::Read drives the transfer forward only when
// the caller asks for more. The caller therefore sees the status before any of the body is
// read, and reads the body through its own byte bound.
//
// Redirects and proxies are handled here rather than by libcurl, so that the proxy is chosen
// from the environment for every hop with the same rules (libcurl ignores upper-case
// HTTP_PROXY, for one) and the redirect limit and its error are ours.
#include "internal/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/strings.h"

namespace http {

namespace {

using Clock = base::Context::Clock;

constexpr int kMaxRedirects = 10;
// The body of a redirect is read up to this many bytes so that its connection can be reused;
// a longer one is abandoned together with its connection.
constexpr size_t kRedirectDrainLimit = 2048;
// Cancel may come from another thread without waking the poll, so no single wait is longer.
constexpr std::chrono::milliseconds kPollSlice{100};
// OpenSSL's verify results (X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED), as
// libcurl reports them; OpenSSL's headers stay out of this package.
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;

bool globalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first of the variables that is set to a non-empty value.
std::string firstEnv(const char* upper, const char* lower) {
  std::string v = getenvString(upper);
  return v.empty() ? getenvString(lower) : v;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// The parts of an absolute http or https URL that the client looks at.
struct ParsedURL {
  std::string url;     // the whole URL as libcurl writes it
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 literals without brackets
  std::string port;    // the scheme's default when the URL names none
};

// Parses ref, resolved against base when base is not empty. A URL is sent as it was given:
// a space or another byte that a URL cannot hold is percent-encoded rather than refused, and
// dot segments stay. Only a reference resolved against a base (a redirect's Location) has its
// dot segments removed, as resolution does.
base::Result<ParsedURL> parseURL(std::string_view base, std::string_view ref) {
  constexpr unsigned kAsGiven = CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  // libcurl takes C strings: a NUL byte would cut the URL short instead of failing it.
  if (base.find('\0') != std::string_view::npos || ref.find('\0') != std::string_view::npos) {
    return base::Error::New(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  UrlPtr u(curl_url());
  if (!u) return base::Error::New("out of memory");
  unsigned flags = kAsGiven | CURLU_PATH_AS_IS;
  if (!base.empty()) {
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), flags);
    if (rc != CURLUE_OK) return base::Error::New(curl_url_strerror(rc));
    flags = kAsGiven;
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(ref).c_str(), flags);
  if (rc != CURLUE_OK) return base::Error::New(curl_url_strerror(rc));
  ParsedURL p;
  p.url = urlPart(u.get(), CURLUPART_URL);
  p.scheme = toLower(urlPart(u.get(), CURLUPART_SCHEME));
  p.host = toLower(urlPart(u.get(), CURLUPART_HOST));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  p.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

base::Error checkScheme(const ParsedURL& u) {
  if (u.scheme == "http" || u.scheme == "https") return base::Error();
  return base::Error::New("unsupported protocol scheme " + base::Quote(u.scheme));
}

// An IP address; IPv4-mapped IPv6 addresses count as IPv4.
struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
};

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a6, 16);
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    ip.v4 = true;
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
  }
  return ip;
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static const std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

// True when ip lies in the range of the first bits bits of net (same address family only).
bool inPrefix(const IP& ip, const IP& net, int bits) {
  if (ip.v4 != net.v4) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Whether a NO_PROXY list exempts host:port from the proxy. Entries are separated by commas:
// "*" exempts everything; an IP address (with an optional port) or a CIDR range exempts the
// addresses it names; a domain exempts itself and its subdomains, and with a leading "." (or
// "*.") only its subdomains; a domain may carry a port too.
bool exempted(std::string_view no_proxy, const std::string& host, const std::string& port) {
  std::optional<IP> host_ip = parseIP(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = toLower(base::TrimSpace(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<IP> net = parseIP(entry.substr(0, slash));
      std::string bits_text = entry.substr(slash + 1);
      if (!net || bits_text.empty() || bits_text.size() > 3 ||
          bits_text.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      int bits = std::stoi(bits_text);
      if (bits > (net->v4 ? 32 : 128)) continue;
      if (host_ip && inPrefix(*host_ip, *net, bits)) return true;
      continue;
    }

    std::string entry_host = entry;
    std::string entry_port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      entry_host = entry.substr(1, close - 1);
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':') continue;
        entry_port = entry.substr(close + 2);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entry_host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    if (entry_host.empty()) continue;
    bool port_ok = entry_port.empty() || entry_port == port;

    if (std::optional<IP> ip = parseIP(entry_host)) {
      if (host_ip && host_ip->v4 == ip->v4 && host_ip->bytes == ip->bytes && port_ok) return true;
      continue;
    }

    if (entry_host.rfind("*.", 0) == 0) entry_host.erase(0, 1);
    bool match_self = entry_host.front() != '.';
    std::string suffix = match_self ? "." + entry_host : entry_host;
    bool match = (host.size() > suffix.size() &&
                  host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) ||
                 (match_self && host == entry_host);
    if (match && port_ok) return true;
  }
  return false;
}

std::string proxyFor(const ParsedURL& u) {
  if (u.host == "localhost") return "";
  if (std::optional<IP> ip = parseIP(u.host); ip && isLoopback(*ip)) return "";
  std::string proxy = u.scheme == "https" ? firstEnv("HTTPS_PROXY", "https_proxy")
                                          : firstEnv("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (exempted(firstEnv("NO_PROXY", "no_proxy"), u.host, u.port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

const char* reasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// The status text: what an HTTP/1 server sent after the protocol ("404 Not Found", or "404"
// alone), or for HTTP/2 and later, which carry no reason phrase, the code with its standard
// phrase.
std::string statusText(long code, std::string_view protocol, std::string_view rest) {
  if (protocol.rfind("HTTP/1.", 0) == 0) return std::string(base::TrimSpace(rest));
  std::string text = std::to_string(code);
  if (const char* phrase = reasonPhrase(code); *phrase != '\0') text.append(" ").append(phrase);
  return text;
}

// "30 saniyedir veri gelmedi": the stall limit in seconds, with a decimal comma when it is not
// a whole number of them.
std::string stallText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  std::string secs = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = base::Format("%03lld", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    secs += "," + frac;
  }
  return secs + " saniyedir veri gelmedi";
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// What the transfer is driven towards.
enum class Goal {
  kHeaders,  // the final response's status line and headers
  kBody,     // unread body bytes in the buffer, or the end of the transfer
  kDrained,  // the end of a redirect's body, or enough of it to give up on its connection
};

// The libcurl handles of one Client and the state of its transfer in progress. Shared by the
// Client and its open Response, so either may go first.
class Transport {
 public:
  explicit Transport(const Settings& settings) : settings_(settings) {
    if (!globalInit()) return;
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) return;
    CURL* e = easy_.get();
    error_buf_[0] = '\0';
    bool ok = curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buf_) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              // Every request under way has a connection of its own (several at once take
              // several clients), so HTTP/2 would add its framing and flow control without a
              // second stream to share the connection with: a 10,000-file install took a
              // quarter more CPU over it. The macOS build's libcurl speaks HTTP/1.1 only.
              curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOPROXY, "") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transport::onHeader) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transport::onBody) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transport::onProgress) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transport::onSocket) == CURLE_OK;
    // A tunnel through a proxy is asked for without libcurl's "Proxy-Connection: Keep-Alive".
    proxy_headers_.reset(curl_slist_append(nullptr, "Proxy-Connection:"));
    ok = ok && proxy_headers_ &&
         curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxy_headers_.get()) == CURLE_OK;
    // libcurl has no limit of its own for the TLS handshake; its connect phase includes the
    // handshake, so the handshake's allowance is added to the connect limit.
    if (ok && settings.connect_timeout.count() > 0) {
      long ms =
          static_cast<long>((settings.connect_timeout + settings.tls_handshake_timeout).count());
      ok = curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms) == CURLE_OK;
    }
    // The wait for the response headers is measured from the moment the request has been
    // written, which only the debug callback reports.
    if (ok && settings.response_header_timeout.count() > 0) {
      ok = curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Transport::onDebug) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_DEBUGDATA, this) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_VERBOSE, 1L) == CURLE_OK;
    }
    if (ok && !settings.user_agent.empty()) {
      ok = curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str()) == CURLE_OK;
    }
    if (std::string file = getenvString("SSL_CERT_FILE"); ok && !file.empty()) {
      ok = curl_easy_setopt(e, CURLOPT_CAINFO, file.c_str()) == CURLE_OK;
    }
    if (std::string dir = getenvString("SSL_CERT_DIR"); ok && !dir.empty()) {
      ok = curl_easy_setopt(e, CURLOPT_CAPATH, dir.c_str()) == CURLE_OK;
    }
    if (!ok) easy_.reset();
  }

  const Settings& settings() const { return settings_; }

  ~Transport() { detach(); }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool ready() const { return easy_ && multi_; }

  // Starts one hop: a GET for url with the headers, through the proxy chosen for it.
  base::Error start(const base::Context& ctx, const ParsedURL& url, curl_slist* headers) {
    hop_ = Hop{};
    hop_.ctx = ctx;
    error_buf_[0] = '\0';
    std::string proxy = proxyFor(url);
    hop_.proxied = !proxy.empty();
    CURL* e = easy_.get();
    if (curl_easy_setopt(e, CURLOPT_URL, url.url.c_str()) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) != CURLE_OK) {
      return base::Error::New("cannot set up the request");
    }
    CURLMcode mc = curl_multi_add_handle(multi_.get(), e);
    if (mc != CURLM_OK) return base::Error::New(curl_multi_strerror(mc));
    attached_ = true;
    return base::Error();
  }

  // Drives the transfer until goal is reached or the transfer has ended. The error is the
  // bare cause (the context's error, the header wait, libcurl's message); callers prefix it.
  base::Error pump(Goal goal) {
    // Body bytes are asked for only when the buffer is empty, so the stall limit runs from here
    // to the first byte that arrives.
    const auto since = Clock::now();
    for (;;) {
      if (base::Error err = hop_.ctx.Err()) return err;
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      if (mc != CURLM_OK) return base::Error::New(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
          hop_.done = true;
          hop_.result = msg->data.result;
        }
      }
      if (reached(goal)) return base::Error();
      if (hop_.done) return transferError();

      auto now = Clock::now();
      std::chrono::milliseconds wait = kPollSlice;
      if (auto deadline = hop_.ctx.Deadline()) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      if (hop_.sent_at && !hop_.headers_done && settings_.response_header_timeout.count() > 0) {
        auto limit = *hop_.sent_at + settings_.response_header_timeout;
        if (now >= limit) return base::Error::New("timeout awaiting response headers");
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(limit - now));
      }
      if (goal == Goal::kBody && settings_.stall_timeout.count() > 0) {
        auto limit = since + settings_.stall_timeout;
        if (now >= limit) return base::Error::New(stallText(settings_.stall_timeout));
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(limit - now));
      }
      wait = std::max(wait, std::chrono::milliseconds(0));
      mc = curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) return base::Error::New(curl_multi_strerror(mc));
    }
  }

  // Takes the easy handle out of the multi handle. An unfinished transfer closes its
  // connection; a finished one leaves it in the cache.
  void detach() {
    if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
  }

  // Detaches and drops every cached connection, so that none that took part in a failure is
  // used again.
  void dropConnections() {
    detach();
    multi_.reset(curl_multi_init());
  }

  // Copies unread body bytes into buf; false when there are none.
  bool take(std::span<char> buf, size_t& n) {
    if (hop_.pos >= hop_.body.size()) return false;
    n = std::min(buf.size(), hop_.body.size() - hop_.pos);
    std::memcpy(buf.data(), hop_.body.data() + hop_.pos, n);
    hop_.pos += n;
    return true;
  }

  // Lets a transfer paused by a full buffer go on; its parked data may arrive at once.
  base::Error resume() {
    if (!hop_.paused) return base::Error();
    hop_.paused = false;
    CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    if (rc != CURLE_OK) return base::Error::New(curl_easy_strerror(rc));
    return base::Error();
  }

  bool done() const { return hop_.done; }
  // The error that ended the transfer; empty while it runs and after a clean end.
  base::Error transferError() const {
    if (!hop_.done || hop_.result == CURLE_OK) return base::Error();
    if (hop_.result == CURLE_ABORTED_BY_CALLBACK) {
      if (base::Error err = hop_.ctx.Err()) return err;
    }
    std::string text = error_buf_[0] != '\0' ? error_buf_ : curl_easy_strerror(hop_.result);
    if (const base::Error* usual = usualCause()) return base::Error::WrapText(text, *usual);
    return base::Error::New(std::move(text));
  }
  bool redirecting() const { return hop_.redirect; }
  const std::string& location() const { return hop_.location; }
  const std::vector<std::pair<std::string, std::string>>& responseHeaders() const {
    return hop_.fields;
  }
  bool gzipped() const {
    return hop_.content_encoding == "gzip" || hop_.content_encoding == "x-gzip";
  }
  const std::string& protocol() const { return hop_.protocol; }
  const std::string& statusRest() const { return hop_.status_rest; }
  long responseCode() const {
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // The request headers of the transfer; libcurl reads the list while it is attached.
  SlistPtr headers;
  // True while a Response of this transport is open.
  bool busy = false;

 private:
  // The state of one request and response, reset for every hop.
  struct Hop {
    base::Context ctx = base::Context::Background();
    std::string protocol;     // "HTTP/1.1", "HTTP/2"
    std::string status_rest;  // the status line after the protocol, "404 Not Found"
    std::string location;
    // The header fields of the latest response, names in lower case.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string content_encoding;  // lower case
    bool headers_done = false;     // the final response's header block has ended
    bool redirect = false;         // a redirect status with a Location: its body is dropped
    std::optional<Clock::time_point> sent_at;
    bool response_seen = false;  // a status line of this hop's own response has arrived
    std::string body;            // the parked chunk of body bytes
    size_t pos = 0;              // how much of it has been read
    bool paused = false;
    size_t discarded = 0;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool proxied = false;  // the hop goes through a proxy
  };

  // The sentinel for a failed transfer whose cause a player can usually mend, or null.
  const base::Error* usualCause() const {
    CURL* e = easy_.get();
    switch (hop_.result) {
      case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = 0;
        if (curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify) != CURLE_OK) return nullptr;
        return verify == kCertNotYetValid || verify == kCertHasExpired ? &ErrCertificateTime
                                                                       : nullptr;
      }
      case CURLE_COULDNT_RESOLVE_HOST: return &ErrNameResolution;
      case CURLE_COULDNT_RESOLVE_PROXY: return &ErrProxyRefused;
      default: break;
    }
    if (!hop_.proxied) return nullptr;
    // Through a proxy, a refused connection is the proxy's; so is a tunnel it would not open.
    if (hop_.result == CURLE_COULDNT_CONNECT) return &ErrProxyRefused;
    long connect_code = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    return connect_code != 0 && connect_code / 100 != 2 ? &ErrProxyRefused : nullptr;
  }

  bool reached(Goal goal) const {
    switch (goal) {
      case Goal::kHeaders: return hop_.headers_done;
      case Goal::kBody: return hop_.pos < hop_.body.size();
      case Goal::kDrained: return hop_.discarded > kRedirectDrainLimit;
    }
    return true;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    Hop& h = static_cast<Transport*>(self)->hop_;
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
      long code = static_cast<Transport*>(self)->responseCode();
      if (code >= 200) {
        h.headers_done = true;
        h.redirect = isRedirect(code) && !h.location.empty();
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

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    Hop& h = static_cast<Transport*>(self)->hop_;
    size_t len = size * count;
    if (h.redirect) {
      h.discarded += len;
      return len;
    }
    if (h.pos < h.body.size()) {
      h.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    h.body.assign(data, len);
    h.pos = 0;
    return len;
  }

  // The connections are the launcher's own: a program it starts (the game client, a new
  // launcher build) must not inherit them.
  static int onSocket(void*, curl_socket_t fd, curlsocktype) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transport*>(self)->hop_.ctx.Done() ? 1 : 0;
  }

  // The wait runs from the request's last header line to the end of the final response's
  // header block, interim 1xx responses included. A proxy's answer to CONNECT (whose lines
  // reach only this callback) ends it, so that the TLS handshake through the tunnel is not
  // counted; the request inside the tunnel starts it again.
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    Hop& h = static_cast<Transport*>(self)->hop_;
    if (type == CURLINFO_HEADER_OUT) {
      h.sent_at = Clock::now();
    } else if (type == CURLINFO_HEADER_IN && !h.response_seen &&
               std::string_view(data, size).find_first_not_of("\r\n") == std::string_view::npos) {
      h.sent_at.reset();
    }
    return 0;
  }

  Settings settings_;
  SlistPtr proxy_headers_;
  EasyPtr easy_;
  MultiPtr multi_;
  bool attached_ = false;
  char error_buf_[CURL_ERROR_SIZE] = {};
  Hop hop_;
};

}  // namespace

const base::Error ErrCertificateTime = base::Error::New("certificate not yet valid or expired");
const base::Error ErrNameResolution = base::Error::New("host name not resolved");
const base::Error ErrProxyRefused = base::Error::New("proxy refused the connection");

Settings UpdaterSettings() {
  Settings s;
  s.response_header_timeout = std::chrono::seconds(30);
  s.stall_timeout = std::chrono::seconds(30);
  return s;
}

Settings DefaultSettings() {
  Settings s;
  s.connect_timeout = std::chrono::seconds(30);
  s.tls_handshake_timeout = std::chrono::seconds(10);
  s.response_header_timeout = std::chrono::seconds(30);
  s.stall_timeout = std::chrono::seconds(30);
  return s;
}

struct Client::Impl {
  std::shared_ptr<Transport> transport;
};

// The decoder of a gzip body. libcurl hands over the body as it came over the wire, and it is
// inflated here only as far as the reader asks: libcurl's own decoding inflates each network
// read whole, which a hostile body of zeros turns into megabytes held while the transfer is
// paused. Here only one compressed chunk and zlib's window are held.
class Gunzip {
 public:
  Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() {
    if (ok_) inflateEnd(&z_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Fills out from the compressed body, which read_raw reads further when more is needed.
  template <typename ReadRaw>
  base::Result<size_t> Read(std::span<char> out, ReadRaw&& read_raw) {
    if (!ok_) return base::Error::New("cannot set up the gzip decoder");
    for (;;) {
      if (z_.avail_in == 0 && !raw_end_) {
        base::Result<size_t> n = read_raw(std::span<char>(in_.data(), in_.size()));
        if (!n.ok()) return n.error();
        if (*n == 0) raw_end_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      if (stream_end_) {
        if (z_.avail_in > 0) return decodeError("data after the end of the compressed body");
        return size_t{0};
      }
      if (z_.avail_in == 0 && raw_end_) return base::Error::New("unexpected EOF");
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
      const uInt offered = z_.avail_out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return decodeError(z_.msg ? z_.msg : "invalid data");
      }
      size_t produced = offered - z_.avail_out;
      if (produced > 0) return produced;
    }
  }

 private:
  static base::Error decodeError(const std::string& cause) {
    return base::Error::New("Error while processing content unencoding: " + cause);
  }

  z_stream z_{};
  bool ok_ = false;
  std::vector<char> in_ = std::vector<char>(CURL_MAX_WRITE_SIZE);
  bool raw_end_ = false;
  bool stream_end_ = false;
};

struct Response::State {
  std::shared_ptr<Transport> transport;
  int status = 0;
  std::string status_text;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::unique_ptr<Gunzip> gunzip;                            // set for a gzip-encoded body
  base::Error err;  // once a read has failed, every later read fails the same way

  // Reads the body as it came over the wire. The error is the bare cause.
  base::Result<size_t> readRaw(std::span<char> buf) {
    Transport& t = *transport;
    for (;;) {
      size_t n = 0;
      if (t.take(buf, n)) return n;
      if (t.done()) {
        if (base::Error err = t.transferError()) return err;
        return size_t{0};
      }
      if (base::Error err = t.resume()) return err;
      if (t.take(buf, n)) return n;
      if (base::Error err = t.pump(Goal::kBody)) return err;
    }
  }
};

Client::Client(Settings settings)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Transport>(settings)})) {}

Client::~Client() = default;

const Settings& Client::settings() const { return impl_->transport->settings(); }

base::Result<Response> Client::Get(
    const base::Context& ctx, std::string_view url,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  Transport& t = *impl_->transport;
  std::string current(url);
  auto fail = [&current](const base::Error& cause) {
    return cause.Wrap("GET " + RedactURL(current));
  };
  if (!t.ready()) return fail(base::Error::New("cannot set up libcurl"));
  if (t.busy) return fail(base::Error::New("an earlier response of this client is still open"));

  SlistPtr list;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(base::Error::New("out of memory"));
    }
  }
  // libcurl adds these of its own accord unless a bare "Name:" removes them; a request carries
  // only the headers its caller names and those that HTTP itself needs.
  for (const char* unwanted : {"Accept", "Proxy-Connection"}) {
    bool named = std::any_of(headers.begin(), headers.end(),
                             [&](const auto& h) { return toLower(h.first) == toLower(unwanted); });
    if (!named && !append(std::string(unwanted) + ":")) {
      return fail(base::Error::New("out of memory"));
    }
  }
  t.headers = std::move(list);

  auto parsed = parseURL("", current);
  if (!parsed.ok()) return fail(parsed.error());
  if (base::Error err = checkScheme(*parsed)) return fail(err);
  for (int redirects = 0;; ++redirects) {
    if (base::Error err = t.start(ctx, *parsed, t.headers.get())) {
      t.dropConnections();
      return fail(err);
    }
    if (base::Error err = t.pump(Goal::kHeaders)) {
      t.dropConnections();
      return fail(err);
    }
    if (!t.redirecting()) break;

    if (redirects == kMaxRedirects) {
      t.detach();
      return fail(base::Error::New("stopped after 10 redirects"));
    }
    auto next = parseURL(current, t.location());
    if (!next.ok()) {
      t.detach();
      return fail(base::Error::New("failed to parse Location header " + base::Quote(t.location()) +
                                   ": " + next.error().message()));
    }
    // The redirect's body is read a little so its connection can serve the next hop; what
    // goes wrong on the way shows again, if it matters, when the next hop is sent.
    if (!t.done()) (void)t.pump(Goal::kDrained);
    t.detach();
    parsed = std::move(next);
    current = parsed->url;
    if (base::Error err = checkScheme(*parsed)) return fail(err);
  }

  auto state = std::make_unique<Response::State>();
  state->transport = impl_->transport;
  state->status = static_cast<int>(t.responseCode());
  state->status_text = statusText(state->status, t.protocol(), t.statusRest());
  state->url = current;
  state->headers = t.responseHeaders();
  if (t.gzipped()) state->gunzip = std::make_unique<Gunzip>();
  t.busy = true;
  return Response(std::move(state));
}

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Response::~Response() {
  if (!state_) return;
  state_->transport->detach();
  state_->transport->busy = false;
}

int Response::status() const { return state_->status; }
const std::string& Response::status_text() const { return state_->status_text; }
const std::string& Response::url() const { return state_->url; }

std::string Response::Header(std::string_view name) const {
  const std::string want = toLower(name);
  for (const auto& [field, value] : state_->headers) {
    if (field == want) return value;
  }
  return "";
}

base::Result<size_t> Response::Read(std::span<char> buf) {
  if (!state_) return base::Error::New("read from a closed response");
  State& s = *state_;
  if (s.err) return s.err;
  if (buf.empty()) return size_t{0};
  base::Result<size_t> n =
      s.gunzip ? s.gunzip->Read(buf, [&s](std::span<char> raw) { return s.readRaw(raw); })
               : s.readRaw(buf);
  if (n.ok()) return n;
  s.transport->dropConnections();
  s.err = n.error().Wrap("GET " + RedactURL(s.url));
  return s.err;
}

std::string ProxyFromEnvironment(std::string_view url) {
  auto parsed = parseURL("", url);
  if (!parsed.ok() || checkScheme(*parsed)) return "";
  return proxyFor(*parsed);
}

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(auth_start + at));
  return out;
}

}  // namespace http
