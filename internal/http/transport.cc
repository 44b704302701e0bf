// The transport: the easy handle of one client, its requests and its transfer's state.
#include "internal/http/transport.h"

#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"

namespace http::internal {

namespace {

// Cancel may come from another thread without waking the wait, so no single wait is longer.
constexpr std::chrono::milliseconds kPollSlice{100};
// OpenSSL's verify results (X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED), as
// libcurl reports them; OpenSSL's headers stay out of this package.
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;

}  // namespace

Transport::Transport(const Settings& settings, std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)), p_(*pool_), settings_(settings) {
  if (!globalInit()) return;
  // A tunnel through a proxy is asked for without libcurl's "Proxy-Connection: Keep-Alive".
  proxy_headers_.reset(curl_slist_append(nullptr, "Proxy-Connection:"));
  if (!proxy_headers_) return;
  // The driver sets the handle up, as it makes every later libcurl call on it.
  p_.Call([this] {
    p_.driver.Assert();
    easy_ = newEasy();
    ready_ = easy_ != nullptr;
  });
}

Transport::~Transport() {
  // The handle goes on the driver: it may be in the multi handle still, and its connection in
  // the cache.
  p_.Call([this] {
    p_.driver.Assert();
    if (attached_) curl_multi_remove_handle(p_.multi(), easy_.get());
    attached_ = false;
    easy_.reset();
  });
}

Transport::EasyPtr Transport::newEasy() {
  EasyPtr easy(curl_easy_init());
  if (!easy) return easy;
  CURL* e = easy.get();
  const Settings& settings = settings_;
  bool ok =
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buf_) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PRIVATE, this) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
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
                       settings.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1) == CURLE_OK;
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

void Transport::Start(const base::Context& ctx, const ParsedURL& url, curl_slist* headers,
                      Encoding accept) {
  Request req{url.url,
              proxyFor(url),
              headers,
              accept == Encoding::kIdentity ? "identity" : "gzip",
              url.scheme == "https",
              false};
  {
    base::MutexLock lock(p_.mu);
    hop_ = Hop{};
    hop_.ctx = ctx;
    hop_.proxied = !req.proxy.empty();
    req.fresh = fresh_;
    fresh_ = false;
  }
  p_.Post([this, req = std::move(req)] {
    p_.driver.Assert();
    startNow(req);
  });
}

void Transport::startNow(const Request& req) {
  error_buf_[0] = '\0';
  sink_ = nullptr;
  dropping_ = false;
  CURL* e = easy_.get();
  if (e == nullptr || p_.multi() == nullptr) {
    failNow(CURLE_OK, base::Error::New("cannot set up libcurl"));
    return;
  }
  if (curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_PROXY, req.proxy.c_str()) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, req.headers) != CURLE_OK ||
      // The handle serves the client's next request too, which may ask for another encoding.
      // libcurl only names it; the body is decoded here (CURLOPT_HTTP_CONTENT_DECODING is off).
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, req.accept_encoding) != CURLE_OK ||
      // An HTTPS request made while the pool's first connection to its server is in its TLS
      // handshake waits to learn whether the server speaks HTTP/2 (ALPN) and the request can
      // go over that connection, rather than opening another. Plain HTTP is HTTP/1.1, and a
      // request there would wait for the whole head of the first response instead.
      curl_easy_setopt(e, CURLOPT_PIPEWAIT, req.pipewait ? 1L : 0L) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, req.fresh ? 1L : 0L) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 0L) != CURLE_OK) {
    failNow(CURLE_OK, base::Error::New("cannot set up the request"));
    return;
  }
  CURLMcode mc = curl_multi_add_handle(p_.multi(), e);
  if (mc != CURLM_OK) {
    failNow(CURLE_OK, base::Error::New(curl_multi_strerror(mc)));
    return;
  }
  attached_ = true;
}

void Transport::failNow(CURLcode rc, base::Error start_error) {
  base::MutexLock lock(p_.mu);
  if (hop_.done) return;
  hop_.done = true;
  hop_.result = rc;
  hop_.error_text = curl_easy_strerror(rc);
  hop_.start_error = std::move(start_error);
  cv_.Signal();
}

void Transport::Finish(CURLcode result) {
  p_.driver.Assert();
  bool proxied = false;
  {
    base::MutexLock lock(p_.mu);
    proxied = hop_.proxied;
  }
  const base::Error* cause = usualCause(result, proxied);
  // An ended transfer calls back no more; the sink is let go all the same.
  sink_ = nullptr;
  base::MutexLock lock(p_.mu);
  hop_.sink_held = false;
  hop_.done = true;
  hop_.result = result;
  hop_.error_text = error_buf_[0] != '\0' ? error_buf_ : curl_easy_strerror(result);
  hop_.cause = cause;
  cv_.Signal();
}

std::optional<base::Error> Transport::settled(Goal goal, Clock::time_point since,
                                              std::chrono::milliseconds& wait) {
  if (base::Error err = hop_.ctx.Err()) return err;
  if (reached(goal)) return goal == Goal::kEnd ? transferErrorLocked() : base::Error();
  if (hop_.done && (goal != Goal::kEnd || hop_.start_error)) return transferErrorLocked();

  auto now = Clock::now();
  wait = kPollSlice;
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
  return std::nullopt;
}

// The context is looked at here, before every step and at least every kPollSlice, and a
// transfer whose context has ended is then taken out of the multi handle by its caller.
// libcurl is not asked to stop it from a progress callback: over HTTP/2, libcurl (7.88) can
// keep bytes of a stream stopped that way in its handle and hand them to the handle's next
// transfer as if they were that one's.
base::Error Transport::Pump(Goal goal) {
  // Body bytes are asked for only when the buffer is empty, so the stall limit runs from here
  // to the first byte that arrives.
  const auto since = Clock::now();
  std::optional<base::Error> out;
  // A client alone moves its transfer itself, on its caller's thread.
  bool alone = p_.DriveHere([&] {
    p_.driver.Assert();
    for (;;) {
      if (CURLMcode mc = p_.Perform(); mc != CURLM_OK) {
        out = base::Error::New(curl_multi_strerror(mc));
        return;
      }
      std::chrono::milliseconds wait{0};
      {
        base::MutexLock lock(p_.mu);
        out = settled(goal, since, wait);
        if (out) return;
      }
      if (CURLMcode mc = p_.Poll(wait); mc != CURLM_OK) {
        out = base::Error::New(curl_multi_strerror(mc));
        return;
      }
    }
  });
  if (alone) return std::move(*out);
  // The owner thread moves it: this one waits for it, and would wait for itself there.
  p_.driver.AssertNotHere();
  base::MutexLock lock(p_.mu);
  for (;;) {
    std::chrono::milliseconds wait{0};
    if (std::optional<base::Error> done = settled(goal, since, wait)) return std::move(*done);
    cv_.WaitFor(p_.mu, wait);
  }
}

void Transport::Detach() {
  bool quick = false;
  {
    base::MutexLock lock(p_.mu);
    // A finished transfer runs no callback any more: nothing waits for it to be taken out. Its
    // removal may then run after the next hop's Start has reset the hop, which looks the same
    // to takeOut (neither paused nor running).
    quick = hop_.done && !hop_.paused;
  }
  auto work = [this] {
    p_.driver.Assert();
    takeOut(/*forbid_reuse=*/false);
  };
  if (quick) {
    p_.Post(work, /*wake=*/false);
  } else {
    p_.Call(work);
  }
}

void Transport::DropConnections() {
  if (p_.Shared()) {
    {
      base::MutexLock lock(p_.mu);
      fresh_ = true;
    }
    p_.Call([this] {
      p_.driver.Assert();
      takeOut(/*forbid_reuse=*/true);
    });
    return;
  }
  p_.Call([this] {
    p_.driver.Assert();
    takeOut(/*forbid_reuse=*/false);
    p_.ResetMulti();
  });
}

// The one place of libcurl 7.88's paused-transfer habits. What libcurl holds for a paused
// transfer is dropped first, while the transfer still runs: libcurl frees it when a transfer
// ends only if no other transfer uses the connection, so over a shared HTTP/2 connection those
// bytes would stay in the handle and come with its next transfer, in the middle of that one's
// body. A transfer that ended while paused cannot be resumed to give them back: its handle is
// replaced.
void Transport::takeOut(bool forbid_reuse) {
  dropSink();
  if (!attached_) return;
  bool paused = false;
  bool done = false;
  {
    base::MutexLock lock(p_.mu);
    paused = hop_.paused;
    done = hop_.done;
    hop_.paused = false;
  }
  if (forbid_reuse) curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
  if (paused && !done) {
    dropping_ = true;
    (void)curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }
  curl_multi_remove_handle(p_.multi(), easy_.get());
  attached_ = false;
  dropping_ = false;
  if (paused) easy_ = newEasy();
}

bool Transport::Take(std::span<char> buf, size_t& n, bool& ended) {
  base::MutexLock lock(p_.mu);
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

base::Error Transport::Resume() {
  {
    base::MutexLock lock(p_.mu);
    if (!hop_.paused || hop_.resume_posted) return base::Error();
    hop_.resume_posted = true;
  }
  p_.Post([this] {
    p_.driver.Assert();
    resumeNow();
  });
  // A failure ends the transfer, with its error.
  return base::Error();
}

void Transport::resumeNow() {
  {
    base::MutexLock lock(p_.mu);
    hop_.resume_posted = false;
    if (!hop_.paused || !attached_) return;
    hop_.paused = false;
  }
  // The held chunk may come at once, through the callback, and the transfer may pause again.
  // A failure here (a sink that wanted no more of that chunk, for one) ends the transfer in our
  // eyes only: libcurl would read on and call back with the rest, so the transfer is taken out.
  CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  if (rc != CURLE_OK) {
    takeOut(/*forbid_reuse=*/false);
    failNow(rc, base::Error());
  }
}

base::Error Transport::Stream(const Response::Sink& sink) {
  {
    base::MutexLock lock(p_.mu);
    if (hop_.pos >= hop_.body.size() && hop_.done) return transferErrorLocked();
  }
  // Handed over with Call, so that the driver holds the sink (or has let go of it already) when
  // Pump begins: a hand-over still on its way when Pump returns early would be made too late.
  p_.Call([this, &sink] {
    p_.driver.Assert();
    beginStream(&sink);
  });
  base::Error err = Pump(Goal::kEnd);
  // The driver lets go of the sink itself when the transfer ends or the sink stops it, which is
  // how a transfer usually comes here; otherwise (the context, the stall limit) it is taken
  // from the driver now. Either way no callback calls the sink once this returns.
  bool held = false;
  {
    base::MutexLock lock(p_.mu);
    held = hop_.sink_held;
  }
  if (held) {
    p_.Call([this] {
      p_.driver.Assert();
      dropSink();
    });
  }
  return err;
}

void Transport::dropSink() {
  sink_ = nullptr;
  base::MutexLock lock(p_.mu);
  hop_.sink_held = false;
}

void Transport::beginStream(const Response::Sink* sink) {
  std::string parked;
  {
    base::MutexLock lock(p_.mu);
    parked = hop_.body.substr(hop_.pos);
    hop_.body.clear();
    hop_.pos = 0;
  }
  const bool more = parked.empty() || (*sink)(std::span<const char>(parked)) >= parked.size();
  bool resume = false;
  {
    base::MutexLock lock(p_.mu);
    hop_.streaming = true;
    if (!more) {
      hop_.sink_stopped = true;
    } else if (!hop_.done) {
      sink_ = sink;
      hop_.sink_held = true;
      resume = hop_.paused;
      if (resume) hop_.resume_posted = true;
    }
    cv_.Signal();
  }
  if (resume) resumeNow();
}

base::Error Transport::TransferError() {
  base::MutexLock lock(p_.mu);
  return transferErrorLocked();
}

base::Error Transport::transferErrorLocked() const {
  if (hop_.start_error) return hop_.start_error;
  if (!hop_.done || hop_.result == CURLE_OK) return base::Error();
  if (hop_.sink_stopped && hop_.result == CURLE_WRITE_ERROR) return base::Error();
  if (hop_.cause != nullptr) return base::Error::WrapText(hop_.error_text, *hop_.cause);
  return base::Error::New(hop_.error_text);
}

Transport::Head Transport::GetHead() {
  base::MutexLock lock(p_.mu);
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

// The sentinel for a failed transfer whose cause a player can usually mend, or null.
const base::Error* Transport::usualCause(CURLcode result, bool proxied) {
  CURL* e = easy_.get();
  switch (result) {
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
  if (!proxied) return nullptr;
  // Through a proxy, a refused connection is the proxy's; so is a tunnel it would not open.
  if (result == CURLE_COULDNT_CONNECT) return &ErrProxyRefused;
  long connect_code = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  return connect_code != 0 && connect_code / 100 != 2 ? &ErrProxyRefused : nullptr;
}

bool Transport::reached(Goal goal) const {
  switch (goal) {
    case Goal::kHeaders: return hop_.headers_done;
    case Goal::kBody: return hop_.pos < hop_.body.size();
    case Goal::kDrained: return hop_.discarded > kRedirectDrainLimit;
    case Goal::kEnd: return hop_.streaming && (hop_.done || hop_.sink_stopped);
  }
  return true;
}

}  // namespace http::internal
