// The transport: one client's easy handle and the state of its transfer in progress.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/http/http.h"
#include "internal/http/http_internal.h"
#include "internal/http/pool.h"

namespace http::internal {

using Clock = base::Context::Clock;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The body of a redirect is read up to this many bytes so that its connection can be reused;
// a longer one is abandoned together with its connection.
constexpr size_t kRedirectDrainLimit = 2048;

// What a transfer is moved towards.
enum class Goal {
  kHeaders,  // the final response's status line and headers
  kBody,     // unread body bytes in the buffer, or the end of the transfer
  kDrained,  // the end of a redirect's body, or enough of it to give up on its connection
  kEnd,      // the end of the transfer, its body handed to the sink as it comes
};

// The easy handle of one Client and its transfer. Shared by the Client and its open Response,
// so either may go first; used by one thread at a time (the client's), while its callbacks run on
// the pool's driver. Its state is in two parts: what only the driver touches (the easy handle,
// the sink) and what the driver and the client's thread share, under the pool's mutex (the hop).
class Transport {
 public:
  Transport(const Settings& settings, std::shared_ptr<Pool> pool);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Settings& settings() const { return settings_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }
  // Whether libcurl could be set up for it.
  bool ready() const { return ready_ && pool_->ok(); }

  // Starts one hop: a GET for url with the headers, asking for the encoding accept, through the
  // proxy chosen for it. A failure to start it ends the transfer, and Pump returns the error.
  void Start(const base::Context& ctx, const ParsedURL& url, curl_slist* headers, Encoding accept)
      EXCLUDES(p_.mu);

  // Moves the transfer (or waits for the owner thread to) until goal is reached or the
  // transfer has ended. The error is the bare cause (the context's error, the header wait,
  // libcurl's message); callers prefix it.
  base::Error Pump(Goal goal) EXCLUDES(p_.mu);

  // Takes the easy handle out of the multi handle. An unfinished transfer closes its
  // connection, unless other transfers go over it as well; a finished one leaves it in the
  // cache.
  void Detach() EXCLUDES(p_.mu);

  // Detaches and keeps the connections that took part in a failure from being used again. A
  // client alone in its pool drops every cached connection; a client that shares them closes
  // the connection of its transfer (unless other transfers still go over it: those see for
  // themselves whether it still works) and opens a new one for its next request.
  void DropConnections() EXCLUDES(p_.mu);

  // Copies unread body bytes into buf and returns true; else returns false, with ended telling
  // whether the transfer is over. Both are looked at together: the driver may deliver the last
  // chunk and end the transfer in between.
  bool Take(std::span<char> buf, size_t& n, bool& ended) EXCLUDES(p_.mu);

  // Lets a transfer paused by a full buffer go on; its parked data may arrive at once.
  base::Error Resume() EXCLUDES(p_.mu);

  // Hands the rest of the body to sink on the driver: first the chunk parked in the buffer,
  // then every chunk as it arrives, until the transfer ends. The error is the bare cause. When
  // it returns, no callback calls the sink any more, whatever the caller does next: the sink may
  // go at once, while the transfer may still run (one the context ended) until it is taken out.
  base::Error Stream(const Response::Sink& sink) EXCLUDES(p_.mu);

  // The error that ended the transfer; empty while it runs and after a clean end.
  base::Error TransferError() EXCLUDES(p_.mu);

  // What the final response's head said, once Pump(Goal::kHeaders) has returned.
  struct Head {
    long code = 0;
    std::string protocol;     // "HTTP/1.1", "HTTP/2"
    std::string status_rest;  // the status line after the protocol, "404 Not Found"
    std::string location;     // of a redirect, else empty
    std::vector<std::pair<std::string, std::string>> fields;
    bool gzipped = false;
    std::chrono::microseconds wait{0};  // from the request going out to the answer's first byte
  };
  Head GetHead() EXCLUDES(p_.mu);

  // The transfer ended with result; called by the driver (Pool::Perform).
  void Finish(CURLcode result) EXCLUDES(p_.mu);

  // The request headers of the transfer, set by the client's thread before Start; libcurl reads
  // the list while the transfer runs.
  SlistPtr headers;
  // True while a Response of this transport is open.
  std::atomic<bool> open_response{false};

 private:
  struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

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
    bool resume_posted = false;  // a resume is on its way to the driver
    bool streaming = false;      // the driver hands the body to the sink (Stream)
    bool sink_held = false;      // the driver holds the sink (sink_ is set)
    bool sink_stopped = false;   // the sink wanted no more, so the transfer was ended
    Clock::time_point last_byte;
    size_t discarded = 0;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string error_text;              // libcurl's message for a failed transfer
    const base::Error* cause = nullptr;  // the usual cause of a failed transfer
    bool proxied = false;                // the hop goes through a proxy
    base::Error start_error;             // the request could not be started
  };

  // What Start sets up for the driver.
  struct Request {
    std::string url;
    std::string proxy;
    curl_slist* headers = nullptr;
    const char* accept_encoding = nullptr;  // the Accept-Encoding value
    bool pipewait = false;
    bool fresh = false;
  };

  // Work for the driver.
  EasyPtr newEasy() REQUIRES(p_.driver);
  void startNow(const Request& req) REQUIRES(p_.driver) EXCLUDES(p_.mu);
  void resumeNow() REQUIRES(p_.driver) EXCLUDES(p_.mu);
  void beginStream(const Response::Sink* sink) REQUIRES(p_.driver) EXCLUDES(p_.mu);
  void dropSink() REQUIRES(p_.driver) EXCLUDES(p_.mu);
  void takeOut(bool forbid_reuse) REQUIRES(p_.driver) EXCLUDES(p_.mu);
  void failNow(CURLcode rc, base::Error start_error) REQUIRES(p_.driver) EXCLUDES(p_.mu);
  const base::Error* usualCause(CURLcode result, bool proxied) REQUIRES(p_.driver);

  // The caller's side.
  // Whether Pump is done: the goal reached, the transfer ended, a limit passed. Else wait is
  // how long to wait at most before looking again.
  std::optional<base::Error> settled(Goal goal, Clock::time_point since,
                                     std::chrono::milliseconds& wait) REQUIRES(p_.mu);
  bool reached(Goal goal) const REQUIRES(p_.mu);
  base::Error transferErrorLocked() const REQUIRES(p_.mu);

  // The callbacks, run by the driver inside libcurl's calls, without the mutex.
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onSocket(void*, curl_socket_t fd, curlsocktype);
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);

  const std::shared_ptr<Pool> pool_;
  Pool& p_;
  const Settings settings_;
  SlistPtr proxy_headers_;
  bool ready_ = false;  // set by the constructor

  EasyPtr easy_ GUARDED_BY(p_.driver);
  bool attached_ GUARDED_BY(p_.driver) = false;
  bool dropping_ GUARDED_BY(p_.driver) = false;  // body bytes are dropped: the transfer is left
  // Where body bytes go as they arrive instead of the buffer, while Stream runs. Set only by
  // beginStream; every step that sets it back clears hop_.sink_held with it, so the client's
  // thread can tell whether a callback may still call the sink.
  const Response::Sink* sink_ GUARDED_BY(p_.driver) = nullptr;
  char error_buf_[CURL_ERROR_SIZE] GUARDED_BY(p_.driver) = {};

  bool fresh_ GUARDED_BY(p_.mu) = false;  // the next request opens a connection of its own
  Hop hop_ GUARDED_BY(p_.mu);
  base::CondVar cv_;  // the transfer moved
};

}  // namespace http::internal
