// The HTTP client over libcurl's multi interface.
//
// Each Client owns one easy handle and shares a pool: one multi handle, which holds the
// connection cache, so requests made one after another reuse an open connection. A Client made
// with its constructor has a pool of its own; NewSibling adds a client to an existing pool, and
// the pool's clients may then be used from different threads at once. Their transfers run in the
// one multi handle: multiplexed over one HTTP/2 connection where the server offers it, on
// connections of their own otherwise (see Pool for who drives the multi handle when).
//
// The caller sees the status before any of the body is read, and then pulls the body or has it
// pushed. Pulled (Response::Read), the write callback parks one chunk of body bytes in a small
// buffer and pauses the transfer while that chunk is unread, and the transfer moves on only when
// the caller asks for more. Pushed (Response::Stream), the write callback hands every chunk to
// the caller's sink as it arrives, so the transfer never waits for its reader, which matters
// when it shares an HTTP/2 connection with others. Either way memory does not grow with the
// number of transfers in a pool.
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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/strings.h"

namespace http {

namespace {

using Clock = base::Context::Clock;

constexpr int kMaxRedirects = 10;
// The body of a redirect is read up to this many bytes so that its connection can be reused;
// a longer one is abandoned together with its connection.
constexpr size_t kRedirectDrainLimit = 2048;
// The most connections a pool keeps open to one server at once.
constexpr long kMaxHostConnections = 8;
// The chunk in which Response::Stream hands on a body that is inflated as it is read.
constexpr size_t kStreamChunk = 64 * 1024;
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
  kEnd,      // the end of the transfer, its body handed to the sink as it comes
};

class Transport;

// One libcurl multi handle, hence one connection cache, and the turn to use it. The transports
// of every client that shares the pool add their transfers to it, from their own threads.
//
// libcurl lets one thread at a time use a multi handle and the easy handles in it, so the turn
// is a flag under the mutex: whoever holds it may call libcurl on them. A reader that needs its
// transfer to move takes the turn when it is free and drives every transfer of the pool
// (curl_multi_perform, whose callbacks fill the buffers of the others' transfers or call their
// sinks, and wake their readers); it lets the mutex go inside curl_multi_poll and
// curl_multi_perform, still holding the turn, and each callback takes the mutex for itself. The
// other readers wait on their own condition variable until their transfer has what they want,
// or until the turn is handed to them: a reader that stops driving hands it to the reader that
// has waited longest. A reader that finds the turn taken leaves its short work to the driver,
// which does it before its next poll: starting a request (waking it out of the poll with
// curl_multi_wakeup), taking a finished transfer out, resuming a transfer whose buffer it has
// emptied. What cannot wait (taking out a transfer that is still running, whose callbacks would
// go on) waits for the turn instead and goes first.
// With a driver thread (Client::Driver), that thread holds the turn and readers never take it;
// it gives the turn up only to work that waits for it.
// A client used alone always finds the turn free and drives itself, as with a multi handle of
// its own.
struct Pool {
  Pool() {
    if (!globalInit()) return;
    multi.reset(newMulti());
  }

  static CURLM* newMulti() {
    CURLM* m = curl_multi_init();
    // Requests to a server that speaks HTTP/2 go as streams of one connection.
    if (m != nullptr) {
      curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      // To a server that speaks HTTP/1.1 only, every request under way takes a connection: more
      // requests than that wait for one to be done, rather than each player opening dozens.
      curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
    }
    return m;
  }

  // Ends the wait of the holder of the turn in curl_multi_poll, if it waits there. Under the
  // mutex.
  void wakePoller() {
    if (polling && !woken) {
      curl_multi_wakeup(multi.get());
      woken = true;
    }
  }

  // Waits for the turn and takes it.
  void acquire(std::unique_lock<std::mutex>& lk) {
    ++waiting_turn;
    while (busy) {
      wakePoller();
      turn.wait(lk);
    }
    --waiting_turn;
    busy = true;
  }

  // Gives the turn up: to a short operation first, else to the reader that waited longest.
  void release();

  // Passes the turn on when whoever holds it is not a reader that drives.
  void handOn();

  // One round of work for every transfer: the resumes left to the driver, then
  // curl_multi_perform and the transfers that ended. Needs the turn. The mutex is let go while
  // libcurl moves the transfers, so that readers are not kept waiting for it meanwhile; each
  // callback takes it for itself.
  CURLMcode perform(std::unique_lock<std::mutex>& lk);

  // Waits for network activity, at most wait, with the mutex let go. Needs the turn. Work left
  // meanwhile (while curl_multi_perform ran without the mutex, nobody could wake the holder)
  // is not kept waiting: the next perform does it at once.
  CURLMcode poll(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds wait) {
    if (!ops.empty() || !resumes.empty()) return CURLM_OK;
    CURLM* m = multi.get();
    polling = true;
    lk.unlock();
    CURLMcode mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    lk.lock();
    polling = false;
    woken = false;
    return mc;
  }

  std::mutex mu;
  // Everything below, and the transfer state of every transport of the pool, is under mu.
  MultiPtr multi;
  bool busy = false;     // someone holds the turn
  bool polling = false;  // the holder is in curl_multi_poll, without the mutex
  bool woken = false;    // a curl_multi_wakeup is on its way to it
  // The holder is in curl_multi_perform, without the mutex: its callbacks take it. Set and read
  // by the holder's thread alone.
  bool performing = false;
  int waiting_turn = 0;  // short operations waiting for the turn
  std::condition_variable turn;
  std::vector<Transport*> readers;  // readers waiting for their transfer, longest first
  std::vector<Transport*> resumes;  // transfers for the driver to resume
  std::vector<Transport*> ops;      // transports with work for the driver (Transport::applyOps)
  int members = 0;                  // transports of the pool
  // A thread of its own moves the transfers (Client::Driver): readers leave the turn to it.
  bool driver = false;
  bool driver_waiting = false;  // it waits for the turn to come back
  bool driver_stop = false;     // it is told to stop

  // The loop of Client::Driver's thread: holds the turn and moves every transfer, giving the
  // turn up only for short operations that need it, until told to stop.
  void drive();
};

// The easy handle of one Client and the state of its transfer in progress. Shared by the Client
// and its open Response, so either may go first. Its transfer state is under its pool's mutex:
// the callbacks run in whichever thread drives the pool.
class Transport {
 public:
  Transport(const Settings& settings, std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)), settings_(settings) {
    {
      std::lock_guard<std::mutex> lock(pool_->mu);
      ++pool_->members;
    }
    if (!globalInit()) return;
    // A tunnel through a proxy is asked for without libcurl's "Proxy-Connection: Keep-Alive".
    proxy_headers_.reset(curl_slist_append(nullptr, "Proxy-Connection:"));
    if (proxy_headers_) easy_ = newEasy();
  }

  // An easy handle with the options every request of the transport shares; null when one
  // cannot be set up.
  EasyPtr newEasy() {
    EasyPtr easy(curl_easy_init());
    if (!easy) return easy;
    CURL* e = easy.get();
    const Settings& settings = settings_;
    bool ok = curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buf_) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PRIVATE, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOPROXY, "") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transport::onHeader) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transport::onBody) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transport::onSocket) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxy_headers_.get()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                               settings.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1) ==
                  CURLE_OK;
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
    if (!ok) easy.reset();
    return easy;
  }

  ~Transport() {
    std::unique_lock<std::mutex> lk(pool_->mu);
    std::erase(pool_->resumes, this);
    std::erase(pool_->ops, this);
    --pool_->members;
    // The handle goes while nobody else uses libcurl: it may be in the multi handle still, and
    // its connection in the cache.
    pool_->acquire(lk);
    if (attached_) curl_multi_remove_handle(pool_->multi.get(), easy_.get());
    easy_.reset();
    pool_->release();
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Settings& settings() const { return settings_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }

  bool ready() const {
    std::lock_guard<std::mutex> lock(pool_->mu);
    return easy_ && pool_->multi;
  }

  // Starts one hop: a GET for url with the headers, through the proxy chosen for it.
  // When another thread holds the turn, the request is left to it, to be started before it next
  // waits; a failure to start it then ends the transfer, and pump returns the error.
  base::Error start(const base::Context& ctx, const ParsedURL& url, curl_slist* headers) {
    Request req{url.url, proxyFor(url), headers, url.scheme == "https", false};
    std::unique_lock<std::mutex> lk(pool_->mu);
    Pool& p = *pool_;
    hop_ = Hop{};
    hop_.ctx = ctx;
    error_buf_[0] = '\0';
    hop_.proxied = !req.proxy.empty();
    req.fresh = fresh_;
    fresh_ = false;
    queued_start_ = std::move(req);
    if (p.busy) {
      queueOp(/*urgent=*/true);
      return base::Error();
    }
    p.busy = true;
    applyOps();
    p.release();
    return hop_.start_error;
  }

  // The work left to the holder of the turn: a finished transfer to take out of the multi
  // handle, a request to start.
  void applyOps() {
    std::erase(pool_->ops, this);
    if (queued_removal_) {
      queued_removal_ = false;
      curl_multi_remove_handle(pool_->multi.get(), easy_.get());
      attached_ = false;
    }
    if (!queued_start_) return;
    Request req = std::move(*queued_start_);
    queued_start_.reset();
    CURL* e = easy_.get();
    if (curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_PROXY, req.proxy.c_str()) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, req.headers) != CURLE_OK ||
        // An HTTPS request made while the pool's first connection to its server is in its TLS
        // handshake waits to learn whether the server speaks HTTP/2 (ALPN) and the request can
        // go over that connection, rather than opening another. Plain HTTP is HTTP/1.1, and a
        // request there would wait for the whole head of the first response instead.
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, req.pipewait ? 1L : 0L) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, req.fresh ? 1L : 0L) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 0L) != CURLE_OK) {
      failStart(base::Error::New("cannot set up the request"));
      return;
    }
    CURLMcode mc = curl_multi_add_handle(pool_->multi.get(), e);
    if (mc != CURLM_OK) {
      failStart(base::Error::New(curl_multi_strerror(mc)));
      return;
    }
    attached_ = true;
  }

  // Drives the transfer until goal is reached or the transfer has ended. The error is the
  // bare cause (the context's error, the header wait, libcurl's message); callers prefix it.
  //
  // The context is looked at here, before every step and at least every kPollSlice, and a
  // transfer whose context has ended is then taken out of the multi handle by its caller.
  // libcurl is not asked to stop it from a progress callback: over HTTP/2, libcurl (7.88) can
  // keep bytes of a stream stopped that way in its handle and hand them to the handle's next
  // transfer as if they were that one's.
  base::Error pump(Goal goal) {
    Pool& p = *pool_;
    std::unique_lock<std::mutex> lk(p.mu);
    // Body bytes are asked for only when the buffer is empty, so the stall limit runs from here
    // to the first byte that arrives.
    const auto since = Clock::now();
    bool driving = false;
    // However the wait ends, the turn goes on to another reader.
    struct HandOn {
      Pool& p;
      bool& driving;
      ~HandOn() {
        if (driving) {
          p.release();
        } else {
          p.handOn();
        }
      }
    } hand_on{p, driving};
    for (;;) {
      if (!driving && !p.busy && p.waiting_turn == 0 && !p.driver) driving = p.busy = true;
      if (driving) {
        CURLMcode mc = p.perform(lk);
        if (mc != CURLM_OK) return base::Error::New(curl_multi_strerror(mc));
      }
      if (base::Error err = hop_.ctx.Err()) return err;
      if (reached(goal)) return base::Error();
      if (hop_.done) return transferErrorLocked();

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
      if ((goal == Goal::kBody || goal == Goal::kEnd) && settings_.stall_timeout.count() > 0) {
        auto limit = std::max(since, hop_.last_byte) + settings_.stall_timeout;
        if (now >= limit) return base::Error::New(stallText(settings_.stall_timeout));
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(limit - now));
      }
      wait = std::max(wait, std::chrono::milliseconds(0));
      if (driving && p.waiting_turn > 0) {
        driving = false;
        p.release();
      }
      if (driving) {
        CURLMcode mc = p.poll(lk, wait);
        if (mc != CURLM_OK) return base::Error::New(curl_multi_strerror(mc));
        continue;
      }
      // Another thread drives, and this transfer with the others.
      p.readers.push_back(this);
      cv_.wait_for(lk, wait);
      std::erase(p.readers, this);
    }
  }

  // Takes the easy handle out of the multi handle. An unfinished transfer closes its
  // connection, unless other transfers go over it as well; a finished one leaves it in the
  // cache.
  void detach() {
    std::unique_lock<std::mutex> lk(pool_->mu);
    // A finished transfer runs no callback any more: when another thread holds the turn, it is
    // left to that one to take out.
    if (attached_ && hop_.done && !hop_.paused && pool_->busy) {
      // Nothing waits for it: it is done when the holder of the turn next moves the transfers.
      queued_removal_ = true;
      queueOp(/*urgent=*/false);
      return;
    }
    detachLocked(lk);
  }

  // Detaches and keeps the connections that took part in a failure from being used again. A
  // client alone in its pool drops every cached connection; a client that shares them closes
  // the connection of its transfer (unless other transfers still go over it: those see for
  // themselves whether it still works) and opens a new one for its next request.
  void dropConnections() {
    std::unique_lock<std::mutex> lk(pool_->mu);
    Pool& p = *pool_;
    if (p.members > 1) {
      fresh_ = true;
      detachLocked(lk, /*forbid_reuse=*/true);
      return;
    }
    detachLocked(lk);
    p.acquire(lk);
    p.multi.reset(Pool::newMulti());
    p.release();
  }

  // Copies unread body bytes into buf and returns true; else returns false, with ended telling
  // whether the transfer is over. Both are looked at together: another thread may deliver the
  // last chunk and end the transfer in between.
  bool take(std::span<char> buf, size_t& n, bool& ended) {
    std::lock_guard<std::mutex> lock(pool_->mu);
    ended = false;
    if (hop_.pos >= hop_.body.size()) {
      ended = hop_.done;
      return false;
    }
    n = std::min(buf.size(), hop_.body.size() - hop_.pos);
    std::memcpy(buf.data(), hop_.body.data() + hop_.pos, n);
    hop_.pos += n;
    return true;
  }

  // Lets a transfer paused by a full buffer go on; its parked data may arrive at once. When
  // another thread holds the turn, that one resumes it before it next waits.
  base::Error resume() {
    std::lock_guard<std::mutex> lock(pool_->mu);
    Pool& p = *pool_;
    if (!hop_.paused) return base::Error();
    if (p.busy) {
      if (std::find(p.resumes.begin(), p.resumes.end(), this) == p.resumes.end()) {
        p.resumes.push_back(this);
      }
      p.wakePoller();
      return base::Error();
    }
    p.busy = true;
    CURLcode rc = unpause();
    p.release();
    if (rc != CURLE_OK) return base::Error::New(curl_easy_strerror(rc));
    return base::Error();
  }
  // Hands the rest of the body to sink: first the chunk parked in the buffer, then every chunk
  // as the callback receives it, until the transfer ends. The error is the bare cause.
  base::Error stream(const Response::Sink& sink) {
    {
      std::lock_guard<std::mutex> lock(pool_->mu);
      if (hop_.pos < hop_.body.size()) {
        const size_t rest = hop_.body.size() - hop_.pos;
        const size_t took = sink(std::span<const char>(hop_.body.data() + hop_.pos, rest));
        hop_.pos = hop_.body.size();
        if (took < rest) return base::Error();
      }
      if (hop_.done) return transferErrorLocked();
      hop_.sink = &sink;
    }
    // The sink goes before this returns, whatever ends the wait: callbacks run under the pool's
    // mutex, so none is running once it is taken. A chunk that comes later waits in the buffer
    // for the response to be closed.
    struct Unset {
      Transport& t;
      ~Unset() {
        std::lock_guard<std::mutex> lock(t.pool_->mu);
        t.hop_.sink = nullptr;
      }
    } unset{*this};
    if (base::Error err = resume()) return err;
    return pump(Goal::kEnd);
  }

  // The error that ended the transfer; empty while it runs and after a clean end.
  base::Error transferError() const {
    std::lock_guard<std::mutex> lock(pool_->mu);
    return transferErrorLocked();
  }

  // What the final response's head said, once pump(Goal::kHeaders) has returned.
  struct Head {
    long code = 0;
    std::string protocol;     // "HTTP/1.1", "HTTP/2"
    std::string status_rest;  // the status line after the protocol, "404 Not Found"
    std::string location;     // of a redirect, else empty
    std::vector<std::pair<std::string, std::string>> fields;
    bool gzipped = false;
    std::chrono::microseconds wait{0};  // from the request going out to the answer's first byte
  };
  Head head() const {
    std::lock_guard<std::mutex> lock(pool_->mu);
    Head h;
    h.code = hop_.code;
    h.protocol = hop_.protocol;
    h.status_rest = hop_.status_rest;
    if (hop_.redirect) h.location = hop_.location;
    h.fields = hop_.fields;
    h.gzipped = hop_.content_encoding == "gzip" || hop_.content_encoding == "x-gzip";
    h.wait = hop_.wait;
    return h;
  }

  // The transfer ended with result; called by whichever thread drives the pool.
  void finish(CURLcode result) {
    hop_.done = true;
    hop_.result = result;
    hop_.cause = usualCause();
    cv_.notify_one();
  }

  // Lets the transfer go on after a pause; called by the driver for a reader.
  void resumeForReader() {
    if (hop_.paused && unpause() != CURLE_OK && !hop_.done) finish(CURLE_RECV_ERROR);
  }

  // Wakes the transport's reader, if it waits.
  void wake() { cv_.notify_one(); }

  // The request headers of the transfer; libcurl reads the list while it is attached.
  SlistPtr headers;
  // True while a Response of this transport is open.
  bool open_response = false;

 private:
  // The state of one request and response, reset for every hop.
  struct Hop {
    base::Context ctx = base::Context::Background();
    std::string protocol;
    std::string status_rest;
    std::string location;
    // The header fields of the latest response, names in lower case.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string content_encoding;       // lower case
    long code = 0;                      // the status of the final response, once its headers are in
    std::chrono::microseconds wait{0};  // how long it took to begin (Head::wait)
    bool headers_done = false;          // the final response's header block has ended
    bool redirect = false;              // a redirect status with a Location: its body is dropped
    std::optional<Clock::time_point> sent_at;
    bool response_seen = false;  // a status line of this hop's own response has arrived
    std::string body;            // the parked chunk of body bytes
    size_t pos = 0;              // how much of it has been read
    bool paused = false;         // libcurl holds a chunk that the buffer had no room for
    bool dropping = false;       // body bytes are taken and dropped: the transfer is left
    // Where body bytes go as they arrive instead of the buffer, while Response::Stream runs.
    const Response::Sink* sink = nullptr;
    bool sink_stopped = false;  // the sink wanted no more, so the transfer was ended
    Clock::time_point last_byte;
    size_t discarded = 0;
    bool done = false;
    CURLcode result = CURLE_OK;
    const base::Error* cause = nullptr;  // the usual cause of a failed transfer
    bool proxied = false;                // the hop goes through a proxy
    base::Error start_error;             // the request could not be started
  };

  // What start() sets up for the holder of the turn.
  struct Request {
    std::string url;
    std::string proxy;
    curl_slist* headers = nullptr;
    bool pipewait = false;
    bool fresh = false;
  };

  // Leaves work to the holder of the turn; urgent work wakes it out of its wait.
  void queueOp(bool urgent) {
    Pool& p = *pool_;
    if (std::find(p.ops.begin(), p.ops.end(), this) == p.ops.end()) p.ops.push_back(this);
    if (urgent) p.wakePoller();
  }

  void failStart(base::Error err) {
    hop_.start_error = std::move(err);
    hop_.done = true;
    cv_.notify_one();
  }

  // Takes the transfer out of the multi handle; with forbid_reuse, its connection is closed
  // unless other transfers still go over it.
  //
  // What libcurl holds for a paused transfer is dropped first, while the transfer still runs:
  // libcurl (7.88) frees it when a transfer ends only if no other transfer uses the connection,
  // so over a shared HTTP/2 connection those bytes would stay in the handle and come with its
  // next transfer, in the middle of that one's body. A transfer that ended while paused cannot
  // be resumed to give them back: its handle is replaced.
  void detachLocked(std::unique_lock<std::mutex>& lk, bool forbid_reuse = false) {
    std::erase(pool_->resumes, this);
    std::erase(pool_->ops, this);
    queued_start_.reset();
    queued_removal_ = false;
    if (!attached_) return;
    pool_->acquire(lk);
    if (forbid_reuse) curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
    if (hop_.paused && !hop_.done) {
      hop_.dropping = true;
      (void)unpause();
    }
    curl_multi_remove_handle(pool_->multi.get(), easy_.get());
    if (hop_.paused) easy_ = newEasy();
    pool_->release();
    attached_ = false;
  }

  // curl_easy_pause(CURLPAUSE_CONT), for the holder of the turn; the held chunk may come at
  // once, and the transfer may pause again on it.
  CURLcode unpause() {
    hop_.paused = false;
    CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    if (rc != CURLE_OK) hop_.paused = true;
    return rc;
  }

  base::Error transferErrorLocked() const {
    if (hop_.start_error) return hop_.start_error;
    if (!hop_.done || hop_.result == CURLE_OK) return base::Error();
    if (hop_.sink_stopped && hop_.result == CURLE_WRITE_ERROR) return base::Error();
    std::string text = error_buf_[0] != '\0' ? error_buf_ : curl_easy_strerror(hop_.result);
    if (hop_.cause != nullptr) return base::Error::WrapText(text, *hop_.cause);
    return base::Error::New(std::move(text));
  }

  // The sentinel for a failed transfer whose cause a player can usually mend, or null. Asks
  // libcurl, so it is called by the holder of the turn.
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
      case Goal::kEnd: return false;  // the end is hop_.done, with its error
    }
    return true;
  }

  // The callbacks run inside libcurl's calls, made by the holder of the turn, with the pool's
  // mutex held: taken by the callback itself inside curl_multi_perform.
  std::unique_lock<std::mutex> callbackLock() {
    return pool_->performing ? std::unique_lock<std::mutex>(pool_->mu)
                             : std::unique_lock<std::mutex>();
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    Transport& t = *static_cast<Transport*>(self);
    auto lock = t.callbackLock();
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
        t.cv_.notify_one();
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
    Transport& t = *static_cast<Transport*>(self);
    auto lock = t.callbackLock();
    Hop& h = t.hop_;
    size_t len = size * count;
    if (h.dropping) return len;
    if (h.redirect) {
      h.discarded += len;
      if (h.discarded > kRedirectDrainLimit) t.cv_.notify_one();
      return len;
    }
    if (h.sink != nullptr) {
      h.last_byte = Clock::now();
      const size_t took = (*h.sink)(std::span<const char>(data, len));
      if (took >= len) return len;
      // A short count makes libcurl end the transfer, which is what the sink asked for.
      h.sink_stopped = true;
      return 0;
    }
    if (h.pos < h.body.size()) {
      h.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    h.body.assign(data, len);
    h.pos = 0;
    t.cv_.notify_one();
    return len;
  }

  // The connections are the launcher's own: a program it starts (the game client, a new
  // launcher build) must not inherit them.
  static int onSocket(void*, curl_socket_t fd, curlsocktype) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
  }

  // The wait runs from the request's last header line to the end of the final response's
  // header block, interim 1xx responses included. A proxy's answer to CONNECT (whose lines
  // reach only this callback) ends it, so that the TLS handshake through the tunnel is not
  // counted; the request inside the tunnel starts it again.
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    Transport& t = *static_cast<Transport*>(self);
    auto lock = t.callbackLock();
    Hop& h = t.hop_;
    if (type == CURLINFO_HEADER_OUT) {
      h.sent_at = Clock::now();
    } else if (type == CURLINFO_HEADER_IN && !h.response_seen &&
               std::string_view(data, size).find_first_not_of("\r\n") == std::string_view::npos) {
      h.sent_at.reset();
    }
    return 0;
  }

  std::shared_ptr<Pool> pool_;
  Settings settings_;
  SlistPtr proxy_headers_;
  EasyPtr easy_;
  bool attached_ = false;
  bool fresh_ = false;  // the next request opens a connection of its own
  // Left to the holder of the turn (Pool::ops).
  std::optional<Request> queued_start_;
  bool queued_removal_ = false;
  char error_buf_[CURL_ERROR_SIZE] = {};
  Hop hop_;
  std::condition_variable cv_;  // the transfer moved, or the turn is handed to this reader
};

void Pool::release() {
  busy = false;
  handOn();
}

void Pool::handOn() {
  if (busy) return;
  if (driver_waiting) {
    // The driver takes the turn once the short operations are done.
    turn.notify_all();
  } else if (waiting_turn > 0) {
    turn.notify_one();
  } else if (!readers.empty()) {
    readers.front()->wake();
  }
}

void Pool::drive() {
  std::unique_lock<std::mutex> lk(mu);
  auto take = [&] {
    driver_waiting = true;
    turn.wait(lk, [&] { return driver_stop || (!busy && waiting_turn == 0); });
    driver_waiting = false;
    if (driver_stop) return false;
    busy = true;
    return true;
  };
  bool holding = take();
  while (holding && !driver_stop) {
    if (perform(lk) != CURLM_OK) break;
    if (waiting_turn == 0 && poll(lk, kPollSlice) != CURLM_OK) break;
    if (waiting_turn > 0) {
      release();
      holding = take();
    }
  }
  // The readers move their transfers themselves again.
  driver = false;
  if (holding) {
    release();
  } else {
    handOn();
  }
}

CURLMcode Pool::perform(std::unique_lock<std::mutex>& lk) {
  // applyOps takes each transport off the list.
  while (!ops.empty()) ops.front()->applyOps();
  for (Transport* t : resumes) t->resumeForReader();
  resumes.clear();
  int running = 0;
  CURLM* m = multi.get();
  performing = true;
  lk.unlock();
  CURLMcode mc = curl_multi_perform(m, &running);
  lk.lock();
  performing = false;
  if (mc != CURLM_OK) return mc;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* owner = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
    if (owner != nullptr) reinterpret_cast<Transport*>(owner)->finish(msg->data.result);
  }
  return CURLM_OK;
}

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
  std::chrono::microseconds last_wait{0};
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
      bool ended = false;
      if (t.take(buf, n, ended)) return n;
      if (ended) {
        if (base::Error err = t.transferError()) return err;
        return size_t{0};
      }
      if (base::Error err = t.resume()) return err;
      if (t.take(buf, n, ended)) return n;
      if (ended) continue;
      if (base::Error err = t.pump(Goal::kBody)) return err;
    }
  }
};

Client::Client(Settings settings)
    : impl_(std::make_unique<Impl>(
          Impl{std::make_shared<Transport>(settings, std::make_shared<Pool>())})) {}

Client::Client(const Client& other, SharedConnections)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Transport>(
          other.impl_->transport->settings(), other.impl_->transport->pool())})) {}

struct Client::Driver::State {
  std::shared_ptr<Pool> pool;
  std::thread thread;
};

Client::Driver::Driver(std::unique_ptr<State> state) : state_(std::move(state)) {
  Pool& p = *state_->pool;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.driver = true;
    p.driver_stop = false;
  }
  try {
    state_->thread = std::thread([&p] { p.drive(); });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(p.mu);
    p.driver = false;  // the readers go on moving their transfers themselves
  }
}

Client::Driver::~Driver() {
  if (!state_->thread.joinable()) return;
  Pool& p = *state_->pool;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.driver_stop = true;
    p.wakePoller();
    p.turn.notify_all();
  }
  state_->thread.join();
}

std::unique_ptr<Client::Driver> Client::Drive() const {
  return std::unique_ptr<Driver>(
      new Driver(std::make_unique<Driver::State>(Driver::State{impl_->transport->pool(), {}})));
}

std::unique_ptr<Client> Client::NewSibling() const {
  return std::unique_ptr<Client>(new Client(*this, SharedConnections{}));
}

Client::~Client() = default;

const Settings& Client::settings() const { return impl_->transport->settings(); }

std::chrono::microseconds Client::LastWait() const { return impl_->last_wait; }

base::Result<Response> Client::Get(
    const base::Context& ctx, std::string_view url,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  Transport& t = *impl_->transport;
  std::string current(url);
  auto fail = [&current](const base::Error& cause) {
    return cause.Wrap("GET " + RedactURL(current));
  };
  if (!t.ready()) return fail(base::Error::New("cannot set up libcurl"));
  if (t.open_response)
    return fail(base::Error::New("an earlier response of this client is still open"));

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
  Transport::Head head;
  for (int redirects = 0;; ++redirects) {
    if (base::Error err = t.start(ctx, *parsed, t.headers.get())) {
      t.dropConnections();
      return fail(err);
    }
    if (base::Error err = t.pump(Goal::kHeaders)) {
      t.dropConnections();
      return fail(err);
    }
    head = t.head();
    impl_->last_wait = head.wait;
    if (head.location.empty()) break;

    if (redirects == kMaxRedirects) {
      t.detach();
      return fail(base::Error::New("stopped after 10 redirects"));
    }
    auto next = parseURL(current, head.location);
    if (!next.ok()) {
      t.detach();
      return fail(base::Error::New("failed to parse Location header " + base::Quote(head.location) +
                                   ": " + next.error().message()));
    }
    // The redirect's body is read a little so its connection can serve the next hop; what
    // goes wrong on the way shows again, if it matters, when the next hop is sent.
    (void)t.pump(Goal::kDrained);
    t.detach();
    parsed = std::move(next);
    current = parsed->url;
    if (base::Error err = checkScheme(*parsed)) return fail(err);
  }

  auto state = std::make_unique<Response::State>();
  state->transport = impl_->transport;
  state->status = static_cast<int>(head.code);
  state->status_text = statusText(head.code, head.protocol, head.status_rest);
  state->url = current;
  state->headers = std::move(head.fields);
  if (head.gzipped) state->gunzip = std::make_unique<Gunzip>();
  t.open_response = true;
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
  state_->transport->open_response = false;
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

base::Error Response::Stream(const Sink& sink) {
  if (!state_) return base::Error::New("read from a closed response");
  State& s = *state_;
  if (s.err) return s.err;
  if (s.gunzip) {
    // A compressed body is inflated as it is read, so it is read here and handed on.
    std::unique_ptr<char[]> buf(new char[kStreamChunk]);
    for (;;) {
      base::Result<size_t> n = Read(std::span<char>(buf.get(), kStreamChunk));
      if (!n.ok()) return n.error();
      if (*n == 0 || sink(std::span<const char>(buf.get(), *n)) < *n) return base::Error();
    }
  }
  base::Error err = s.transport->stream(sink);
  if (!err) return err;
  s.transport->dropConnections();
  s.err = err.Wrap("GET " + RedactURL(s.url));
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
