// What the files of the http package share and nobody else uses: URL parsing (url.cc), the
// proxy choice (proxy.cc), status and stall texts (status.cc), the gzip decoder (gunzip.cc).
// The pool and the transport have headers of their own (pool.h, transport.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace http::internal {

// ---- url.cc ------------------------------------------------------------------------------

std::string toLower(std::string_view s);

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
base::Result<ParsedURL> parseURL(std::string_view base, std::string_view ref);

// An error unless the scheme is http or https.
base::Error checkScheme(const ParsedURL& u);

// ---- proxy.cc ----------------------------------------------------------------------------

// The variable's value, empty when it is not set.
std::string getenvString(const char* name);

// The proxy for a request to u, from the environment as it is now; empty for none.
std::string proxyFor(const ParsedURL& u);

// ---- status.cc ---------------------------------------------------------------------------

// The status text: what an HTTP/1 server sent after the protocol ("404 Not Found", or "404"
// alone), or for HTTP/2 and later, which carry no reason phrase, the code with its standard
// phrase.
std::string statusText(long code, std::string_view protocol, std::string_view rest);

// "30 saniyedir veri gelmedi": the stall limit in seconds, with a decimal comma when it is not
// a whole number of them.
std::string stallText(std::chrono::milliseconds limit);

bool isRedirect(long code);

// ---- gunzip.cc ---------------------------------------------------------------------------

// The decoder of a gzip body. libcurl hands over the body as it came over the wire, and it is
// inflated here only as far as the reader asks: libcurl's own decoding inflates each network
// read whole, which a hostile body of zeros turns into megabytes held while the transfer is
// paused. Here only one compressed chunk and zlib's window are held.
class Gunzip {
 public:
  using ReadRaw = std::function<base::Result<size_t>(std::span<char>)>;

  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Fills out from the compressed body, which read_raw reads further when more is needed.
  base::Result<size_t> Read(std::span<char> out, const ReadRaw& read_raw);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- pool.cc -----------------------------------------------------------------------------

// For tests: while set, a pool that is to be shared cannot start its thread, as when the system
// refuses one, and NewSibling makes clients of their own.
extern std::atomic<bool> refuse_pool_threads;

}  // namespace http::internal
