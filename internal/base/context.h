// The cancellation context: a deadline and a cancel flag shared by every copy.
//
// Every network operation takes a Context and stops once it is done. A child made with
// WithDeadline ends at its own deadline, at its parent's, or when either is cancelled; one made
// with WithCancel when it or its parent is cancelled, or at its parent's deadline.
// Cancel may be called from another thread; everything else is read-only after creation.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace base {

// Err() of a context that was cancelled: "context canceled".
extern const Error ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and cannot be cancelled.
  static Context Background();

  // A child of parent that can be cancelled on its own, without its parent.
  static Context WithCancel(const Context& parent);

  // A child of parent that also ends at deadline (the earlier of the two deadlines holds).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  // Ends this context and its children. Safe to call more than once and from any thread.
  void Cancel() const;

  // Empty while the context is live; otherwise ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  bool Done() const { return !Err().ok(); }

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::optional<Clock::time_point> deadline;
    mutable std::atomic<bool> cancelled{false};
  };
  explicit Context(std::shared_ptr<const State> s) : state_(std::move(s)) {}

  std::shared_ptr<const State> state_;
};

// Waits for d, or until ctx ends if that comes first (it is looked at every 20 ms).
void Sleep(const Context& ctx, Context::Clock::duration d);

// Cancels a context when the scope ends, on every way out.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { ctx_.Cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context ctx_;
};

}  // namespace base
