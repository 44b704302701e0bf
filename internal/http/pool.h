// The pool: one libcurl multi handle, hence one connection cache, and the one thread at a time
// that may call libcurl on it. See docs/design.md, "Shared connections", for the rules.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/thread_annotations.h"

namespace http::internal {

class Transport;

// curl_global_init, once for the process; false when it failed.
bool globalInit();

// libcurl lets one thread at a time use a multi handle and the easy handles in it: that thread
// plays the pool's driver role, and every libcurl call on the pool, every callback too, is made
// by it. A pool of one client (never shared) has no thread of its own: its client's caller takes
// the role for the length of each call (DriveHere) and moves the transfer itself. A pool that has
// been shared (Share, from the first NewSibling on) has an owner thread that holds the role
// until the pool goes; the others post short work to it (Post, Call) and wait for their
// transfers on their own condition variables.
class Pool {
 public:
  using Work = std::function<void()>;

  Pool();
  // Stops the owner thread and waits for it. Every transport of the pool is gone by then.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Whether the multi handle could be set up.
  bool ok() const { return ok_; }

  // Gives the pool an owner thread, once; false when the thread cannot be started (the pool is
  // then not to be shared).
  bool Share() EXCLUDES(mu);
  // Whether the pool has an owner thread.
  bool Shared() EXCLUDES(mu);

  // For a pool without an owner thread: runs drive on this thread as the pool's driver and
  // returns true. Returns false, running nothing, when the pool has an owner thread.
  bool DriveHere(const Work& drive) EXCLUDES(mu);

  // Runs work as the driver and returns when it is done: here and now without an owner thread,
  // else on the owner thread, which is woken for it.
  void Call(const Work& work) EXCLUDES(mu);
  // Runs work as the driver without waiting for it when the pool has an owner thread; posted
  // work runs in the order it was posted, and before any later Call. Work that can wait for the
  // owner's next round (wake false) does not end its wait in curl_multi_poll.
  void Post(Work work, bool wake = true) EXCLUDES(mu);

  // The driver's libcurl calls on the multi handle. Perform moves every transfer and ends
  // those that are over (Transport::Finish); Poll waits for network activity, at most wait.
  CURLMcode Perform() REQUIRES(driver);
  CURLMcode Poll(std::chrono::milliseconds wait) REQUIRES(driver);
  CURLM* multi() REQUIRES(driver) { return multi_.get(); }
  // Drops every cached connection, with a new multi handle. Only without an owner thread.
  void ResetMulti() REQUIRES(driver);

  base::Mutex mu;
  base::ThreadRole driver{
      "the driver of an http pool (a sink or callback calling back into the "
      "http package?)"};

 private:
  struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
  };
  struct Item {
    Work work;
    bool* done = nullptr;         // for Call: set once the work is done
    base::CondVar* cv = nullptr;  // and signalled then
  };

  static CURLM* newMulti();
  void run() REQUIRES(driver);  // the owner thread's loop
  void enqueue(Item item, bool wake) REQUIRES(mu);

  std::unique_ptr<CURLM, MultiDeleter> multi_ GUARDED_BY(driver);
  const bool ok_;
  // Set once by Share, under mu; read without it by the thread that set it and by ~Pool.
  std::thread owner_;
  bool shared_ GUARDED_BY(mu) = false;
  bool stop_ GUARDED_BY(mu) = false;
  bool driving_ GUARDED_BY(mu) = false;   // a caller drives the pool (DriveHere)
  CURLM* wake_ GUARDED_BY(mu) = nullptr;  // the owner's multi handle, for curl_multi_wakeup
  std::deque<Item> queue_ GUARDED_BY(mu);
  base::CondVar changed_;  // driving_ ended, or (without a multi handle) work was queued
};

}  // namespace http::internal
