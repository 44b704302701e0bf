// The pool's multi handle and the thread that owns it once the pool is shared.
#include "internal/http/pool.h"

#include <system_error>
#include <utility>

#include "internal/http/http_internal.h"
#include "internal/http/transport.h"

namespace http::internal {

std::atomic<bool> refuse_pool_threads{false};

namespace {

// The most connections a pool keeps open to one server at once.
constexpr long kMaxHostConnections = 8;
// The owner thread's longest wait in curl_multi_poll: work posted to it wakes it at once, and
// libcurl's own timers shorten the wait as they need.
constexpr int kOwnerPollMs = 1000;

}  // namespace

bool globalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

CURLM* Pool::newMulti() {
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

Pool::Pool() : multi_(globalInit() ? newMulti() : nullptr), ok_(multi_ != nullptr) {}

Pool::~Pool() {
  bool shared = false;
  {
    base::MutexLock lock(mu);
    shared = shared_;
    stop_ = true;
    if (wake_ != nullptr) curl_multi_wakeup(wake_);
    changed_.SignalAll();
  }
  if (shared) owner_.join();
  base::RoleScope role(driver);
  multi_.reset();
}

bool Pool::Share() {
  driver.AssertNotHere();
  base::MutexLock lock(mu);
  if (shared_) return true;
  if (refuse_pool_threads) return false;
  // A caller that drives the pool at the moment (the client's own response, read on another
  // thread) finishes its step first.
  while (driving_) changed_.Wait(mu);
  CURLM* m = nullptr;
  {
    base::RoleScope role(driver);
    m = multi_.get();
  }
  try {
    owner_ = std::thread([this] {
      base::RoleScope role(driver);
      run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  shared_ = true;
  wake_ = m;
  return true;
}

bool Pool::Shared() {
  base::MutexLock lock(mu);
  return shared_;
}

bool Pool::DriveHere(const Work& drive) {
  // A callback of this pool (a sink) would call libcurl again from inside it.
  driver.AssertNotHere();
  {
    base::MutexLock lock(mu);
    if (shared_) return false;
    while (driving_) changed_.Wait(mu);
    driving_ = true;
  }
  {
    base::RoleScope role(driver);
    drive();
  }
  base::MutexLock lock(mu);
  driving_ = false;
  changed_.SignalAll();
  return true;
}

void Pool::enqueue(Item item, bool wake) {
  queue_.push_back(std::move(item));
  // The one libcurl call meant for other threads: it ends the owner's curl_multi_poll.
  if (wake && wake_ != nullptr) curl_multi_wakeup(wake_);
  changed_.SignalAll();
}

void Pool::Call(const Work& work) {
  if (DriveHere(work)) return;
  base::CondVar cv;
  bool done = false;
  base::MutexLock lock(mu);
  enqueue(Item{work, &done, &cv}, /*wake=*/true);
  while (!done) cv.Wait(mu);
}

void Pool::Post(Work work, bool wake) {
  if (DriveHere(work)) return;
  base::MutexLock lock(mu);
  enqueue(Item{std::move(work)}, wake);
}

CURLMcode Pool::Perform() {
  if (!multi_) return CURLM_OK;
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_.get(), &running);
  if (mc != CURLM_OK) return mc;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* owner = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
    if (owner != nullptr) reinterpret_cast<Transport*>(owner)->Finish(msg->data.result);
  }
  return CURLM_OK;
}

CURLMcode Pool::Poll(std::chrono::milliseconds wait) {
  if (!multi_) return CURLM_OK;
  return curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

void Pool::ResetMulti() { multi_.reset(newMulti()); }

void Pool::run() {
  std::deque<Item> batch;
  for (;;) {
    {
      base::MutexLock lock(mu);
      // Without a multi handle there is nothing to poll: the owner waits for work instead.
      while (!multi_ && queue_.empty() && !stop_) changed_.Wait(mu);
      if (queue_.empty() && stop_) return;
      batch.swap(queue_);
    }
    for (Item& item : batch) {
      item.work();
      if (item.done == nullptr) continue;
      base::MutexLock lock(mu);
      *item.done = true;
      item.cv->Signal();
    }
    batch.clear();
    // A failure of the multi handle itself is met again by every transfer's own limits.
    (void)Perform();
    {
      base::MutexLock lock(mu);
      if (!queue_.empty() || stop_) continue;
    }
    (void)Poll(std::chrono::milliseconds(kOwnerPollMs));
  }
}

}  // namespace http::internal
