// The HTTP client over libcurl's multi interface: Client, Response and the settings.
//
// Each Client owns one transport (an easy handle) and shares a pool (a multi handle, which
// holds the connection cache, so requests made one after another reuse an open connection). A
// Client made with its constructor has a pool of its own and moves its transfers itself; from
// the first NewSibling on, the pool has a thread of its own that moves the transfers of every
// client in it (pool.h).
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
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/http/http.h"
#include "internal/http/transport.h"

namespace http {

namespace {

using internal::Goal;
using internal::SlistPtr;
using internal::Transport;

constexpr int kMaxRedirects = 10;
// The chunk in which Response::Stream hands on a body that is inflated as it is read.
constexpr size_t kStreamChunk = 64 * 1024;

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

struct Response::State {
  std::shared_ptr<Transport> transport;
  int status = 0;
  std::string status_text;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::unique_ptr<internal::Gunzip> gunzip;                  // set for a gzip-encoded body
  base::Error err;  // once a read has failed, every later read fails the same way

  // Reads the body as it came over the wire. The error is the bare cause.
  base::Result<size_t> readRaw(std::span<char> buf) {
    Transport& t = *transport;
    for (;;) {
      size_t n = 0;
      bool ended = false;
      if (t.Take(buf, n, ended)) return n;
      if (ended) {
        if (base::Error err = t.TransferError()) return err;
        return size_t{0};
      }
      if (base::Error err = t.Resume()) return err;
      if (t.Take(buf, n, ended)) return n;
      if (ended) continue;
      if (base::Error err = t.Pump(Goal::kBody)) return err;
    }
  }
};

Client::Client(Settings settings)
    : impl_(std::make_unique<Impl>(
          Impl{std::make_shared<Transport>(settings, std::make_shared<internal::Pool>())})) {}

Client::Client(const Client& other, SharedConnections)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Transport>(
          other.impl_->transport->settings(), other.impl_->transport->pool())})) {}

std::unique_ptr<Client> Client::NewSibling() const {
  // Without a thread to own the pool, the sibling is a client of its own.
  if (!impl_->transport->pool()->Share()) return std::make_unique<Client>(settings());
  return std::unique_ptr<Client>(new Client(*this, SharedConnections{}));
}

Client::~Client() = default;

const Settings& Client::settings() const { return impl_->transport->settings(); }

std::chrono::microseconds Client::LastWait() const { return impl_->last_wait; }

base::Result<Response> Client::Get(const base::Context& ctx, std::string_view url,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   Encoding accept) {
  Transport& t = *impl_->transport;
  std::string current(url);
  auto fail = [&current](const base::Error& cause) {
    return cause.Wrap("GET " + RedactURL(current));
  };
  if (!t.ready()) return fail(base::Error::New("cannot set up libcurl"));
  if (t.open_response.load())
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
    bool named = std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
      return internal::toLower(h.first) == internal::toLower(unwanted);
    });
    if (!named && !append(std::string(unwanted) + ":")) {
      return fail(base::Error::New("out of memory"));
    }
  }
  t.headers = std::move(list);

  auto parsed = internal::parseURL("", current);
  if (!parsed.ok()) return fail(parsed.error());
  if (base::Error err = internal::checkScheme(*parsed)) return fail(err);
  Transport::Head head;
  for (int redirects = 0;; ++redirects) {
    t.Start(ctx, *parsed, t.headers.get(), accept);
    if (base::Error err = t.Pump(Goal::kHeaders)) {
      t.DropConnections();
      return fail(err);
    }
    head = t.GetHead();
    impl_->last_wait = head.wait;
    if (head.location.empty()) break;

    if (redirects == kMaxRedirects) {
      t.Detach();
      return fail(base::Error::New("stopped after 10 redirects"));
    }
    auto next = internal::parseURL(current, head.location);
    if (!next.ok()) {
      t.Detach();
      return fail(base::Error::New("failed to parse Location header " + base::Quote(head.location) +
                                   ": " + next.error().message()));
    }
    // The redirect's body is read a little so its connection can serve the next hop; what
    // goes wrong on the way shows again, if it matters, when the next hop is sent.
    (void)t.Pump(Goal::kDrained);
    t.Detach();
    parsed = std::move(next);
    current = parsed->url;
    if (base::Error err = internal::checkScheme(*parsed)) return fail(err);
  }

  auto state = std::make_unique<Response::State>();
  state->transport = impl_->transport;
  state->status = static_cast<int>(head.code);
  state->status_text = internal::statusText(head.code, head.protocol, head.status_rest);
  state->url = current;
  state->headers = std::move(head.fields);
  if (head.gzipped) state->gunzip = std::make_unique<internal::Gunzip>();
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
  state_->transport->Detach();
  state_->transport->open_response = false;
}

int Response::status() const { return state_->status; }
const std::string& Response::status_text() const { return state_->status_text; }
const std::string& Response::url() const { return state_->url; }

std::string Response::Header(std::string_view name) const {
  const std::string want = internal::toLower(name);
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
  s.transport->DropConnections();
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
  base::Error err = s.transport->Stream(sink);
  if (!err) return err;
  s.transport->DropConnections();
  s.err = err.Wrap("GET " + RedactURL(s.url));
  return s.err;
}

}  // namespace http
