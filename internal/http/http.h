// HTTP GET over libcurl, for http:// and https:// URLs alike.
//
// A Client keeps a connection cache, so requests made one after another reuse an open
// connection. Clients made with NewSibling share one cache and may be used from different threads
// at once: over HTTPS to a server that speaks HTTP/2, their requests go as streams of one
// connection; to an HTTP/1.1 server, each request under way has a connection of its own, and
// one that is done leaves it for the next. After a transport failure, a client alone drops the
// cached connections; one that shares them drops the connection of its failed request (unless
// other requests still go over it) and opens a new one for its next request. Every request:
// - is bound to a Context: its deadline or cancellation ends the request at any point, with an
//   error that wraps base::ErrDeadlineExceeded or base::ErrCanceled;
// - takes its proxy from the environment (HTTPS_PROXY / https_proxy for https, HTTP_PROXY /
//   http_proxy for http, NO_PROXY / no_proxy exceptions, upper case first), never proxying
//   localhost or loopback addresses, chosen again for every redirect hop;
// - sends the URL as given: dot segments stay, a space (or another byte a URL cannot hold) is
//   percent-encoded; a redirect's Location is resolved against the URL it came from;
// - follows redirects at most 10 times, and the 11th is refused with an error;
// - asks for "Accept-Encoding: gzip" (or, when the caller says so, "identity": the bytes as the
//   server stores them, which is what a range must be of) and decodes a gzip body as it is
//   read, so the body read is the decoded body and decoding holds no more than one compressed
//   chunk; a body in another encoding is read as it came;
// - carries no header but Host, the settings' User-Agent (when set; also on a CONNECT to a
//   proxy), Accept-Encoding and the caller's (no Accept, no Proxy-Connection);
// - gives up, when the settings say so, on headers that take too long and on a body that stops
//   coming;
// - trusts the system's roots (or SSL_CERT_FILE / SSL_CERT_DIR when set).
// A transport failure whose cause is a usual one on a player's computer wraps one of the
// sentinels below, its text unchanged, so a caller can name the cause.
// A request is not sent until Get is called and its response is read through Response::Read;
// only one response of a client may be open at a time (Get fails while one is), and a response
// may outlive its client. A response that is not read on holds up, once its one chunk is
// parked, the other requests of its connection: read the responses of sibling clients as they
// come (or have them pushed, Response::Stream), or close them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace http {

struct Settings {
  // Limit on the wait for the response headers after the request has been written, up to the
  // empty line that ends them, for each hop; zero means none.
  std::chrono::milliseconds response_header_timeout{0};
  // Limit on a wait for body bytes once the headers are in: a read that sees no byte of body
  // for this long fails with "GET <url>: <N> saniyedir veri gelmedi"; zero means none.
  std::chrono::milliseconds stall_timeout{0};
  // Limits on connecting and on the TLS handshake; zero means none.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds tls_handshake_timeout{0};
  // The User-Agent header of every request; empty: none at all.
  std::string user_agent;
  // Whether HTTPS requests offer HTTP/2 (by ALPN), so that sibling clients' requests can go as
  // streams of one connection. A client whose requests have a connection of their own gains
  // nothing from it but HTTP/2's framing, which costs CPU: it may ask for HTTP/1.1 only.
  bool http2 = true;
};

// Wrapped by a transport error when the server's certificate (or one of its chain) is not yet
// valid or has expired: usually the computer's clock is wrong.
extern const base::Error ErrCertificateTime;  // "certificate not yet valid or expired"
// Wrapped when a host name could not be resolved: usually there is no network connection.
extern const base::Error ErrNameResolution;  // "host name not resolved"
// Wrapped when the proxy could not be resolved or reached, or refused the tunnel (CONNECT
// answered with another status than 2xx, such as 407).
extern const base::Error ErrProxyRefused;  // "proxy refused the connection"

// The updater's settings: 30 seconds for the response headers and 30 seconds without body
// bytes, nothing else.
Settings UpdaterSettings();
// The shared default client's settings: 30 seconds to connect, 10 for the TLS handshake, and
// the same header wait and stall limit as the updater's.
Settings DefaultSettings();

class Response;

// The encoding a request asks the server for (Accept-Encoding).
enum class Encoding {
  kGzip,      // gzip, decoded as it is read: what a whole body may travel as
  kIdentity,  // the stored bytes as they are: what a Range request must get pieces of
};

class Client {
 public:
  explicit Client(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // What the client was made with; another client made with the same settings behaves alike.
  const Settings& settings() const;

  // How long the latest response this client received took to begin: from its request going
  // out to the first byte of the answer, which is a round trip and the server's own time. Zero
  // before the first response.
  std::chrono::microseconds LastWait() const;

  // A new client with the same settings that shares this one's connections (and those of its
  // other siblings). Each client is used by one thread at a time; siblings may be used by
  // different threads at once, and any of them may outlive the others. From the first sibling
  // on, one thread of the pool's own moves the transfers of them all, until the last of them
  // (and of their responses) is gone; should the system refuse that thread, the new client has
  // connections of its own instead.
  std::unique_ptr<Client> NewSibling() const;

  // Sends a GET for url with the extra headers, asking for accept as its encoding (on every
  // hop), and returns once the final response's status line and headers have arrived. A
  // transport failure (name resolution, connection, TLS, the header wait, too many redirects,
  // the context ending) is returned as an error whose text is "GET <url>: <cause>", the URL
  // shown without its password. A server may send another encoding than the one asked for: the
  // response's Content-Encoding says which.
  base::Result<Response> Get(const base::Context& ctx, std::string_view url,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             Encoding accept = Encoding::kGzip);

 private:
  friend class Response;
  struct SharedConnections {};
  Client(const Client& other, SharedConnections);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An open response. Move-only; closing it (destruction) abandons whatever of the body is unread.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // Code and reason phrase as an HTTP/1 server sent them ("404 Not Found", or "404" without
  // a phrase); over HTTP/2, which has no phrase, the code and its standard phrase.
  const std::string& status_text() const;
  // The URL of the final response, after redirects.
  const std::string& url() const;
  // The value of the final response's first header field of that name (any letter case),
  // without surrounding white space; empty when there is none.
  std::string Header(std::string_view name) const;

  // Reads up to buf.size() bytes of the decoded body; 0 at its end. Transfer failures and the
  // context ending are errors in the same form as Client::Get's.
  base::Result<size_t> Read(std::span<char> buf);

  // Takes what the sink gives back: how many of the bytes it was handed it took. Fewer than it
  // was handed means that it wants no more.
  using Sink = std::function<size_t(std::span<const char>)>;

  // Hands the rest of the decoded body to sink as it arrives, chunk by chunk, until the body
  // ends, the sink wants no more, or the transfer fails (errors as Read's; a sink that stops is
  // no error). Nothing waits to be read meanwhile, so a transfer that streams never holds up the
  // others of its connection. The sink is called one chunk at a time and never after Stream has
  // returned. The response is done with afterwards.
  //
  // The sink runs on the thread that moves the transfers: the caller's own for a client whose
  // connections were never shared (no NewSibling), the pool's thread once they are (a gzip
  // body, which is inflated as it is read: always the caller's). It is called under no lock of this
  // package. While it runs, every transfer of the pool waits, so it does short work only (a file
  // write, a digest). It must never call into this package for a client of the same pool: no Get,
  // Read, Stream or NewSibling, no closing of a response or client; such a call stops the program
  // with a message rather than wait for itself.
  base::Error Stream(const Sink& sink);

 private:
  friend class Client;
  struct State;
  explicit Response(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// url with a userinfo password replaced by "xxxxx" (user:xxxxx@host), the rest unchanged.
std::string RedactURL(std::string_view url);

// A query parameter that no cache can have seen: "zelka-nocache=<16 hex digits>", from the clock
// to the nanosecond mixed with random bits where the system offers them. A request with it
// reaches the origin whatever a cache in between keeps.
std::string NoCacheParam();
// url with param added to its query (after "&" when it has one, else after "?"), before any
// fragment.
std::string WithParam(std::string_view url, std::string_view param);

// The proxy that a request for url goes through, from the environment as it is now; empty for
// a direct connection. A proxy named without "scheme://" is an http:// one. NO_PROXY holds
// comma-separated entries: "*" for every host, IP addresses and CIDR ranges, and domains, which
// also cover their subdomains ("." in front: only the subdomains); any entry may end in ":port".
// localhost and loopback addresses never go through a proxy.
std::string ProxyFromEnvironment(std::string_view url);

}  // namespace http
