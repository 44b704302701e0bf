#include "internal/base/context.h"

#include <algorithm>
#include <thread>

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

Context Context::Background() { return Context(std::make_shared<const State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = deadline;
  return Context(std::move(s));
}

void Context::Cancel() const { state_->cancelled.store(true, std::memory_order_relaxed); }

Error Context::Err() const {
  // A cancellation anywhere up the chain wins over a deadline, as it was asked for explicitly.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_relaxed)) return ErrCanceled;
  }
  if (auto d = Deadline(); d && Clock::now() >= *d) return ErrDeadlineExceeded;
  return Error();
}

void Sleep(const Context& ctx, Context::Clock::duration d) {
  constexpr std::chrono::milliseconds kLook{20};
  const auto until = Context::Clock::now() + d;
  while (!ctx.Done()) {
    const auto left = until - Context::Clock::now();
    if (left <= Context::Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Context::Clock::duration>(left, kLook));
  }
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

}  // namespace base
