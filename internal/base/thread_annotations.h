// Locking rules that clang checks at compile time (-Wthread-safety), and the small types that
// carry them: a mutex, its scoped lock, a condition variable that waits on it, and a thread role.
// The macros expand to nothing for other compilers, which then build the same code unchecked.
//
// A member marked GUARDED_BY(mu) is touched only with mu held; a function marked REQUIRES(mu) is
// called with it held, EXCLUDES(mu) without. A ThreadRole is a capability held by a thread rather
// than a lock: a member GUARDED_BY(role) is touched only by the thread that plays the role, and
// Assert() both tells the analysis so and checks it at run time, in every build.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define ZELKA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELKA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZELKA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZELKA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZELKA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZELKA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZELKA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELKA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZELKA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELKA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZELKA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZELKA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZELKA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// std::mutex with the capability attributes that libstdc++'s lacks.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable for a Mutex held by the caller: it is let go during the wait and held
// again when the wait returns.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when the time ran out.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_for(lk, d) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A job that one thread at a time does, such as using a library that is not thread-safe. The
// thread takes the role (Take) and gives it back (Give). Take stops the program with the role's
// name when a thread holds the role already, and Assert when another thread, or no thread,
// holds it, so that a second player of the role or a call from the wrong thread fails at once
// instead of racing or deadlocking.
class CAPABILITY("role") ThreadRole {
 public:
  explicit ThreadRole(const char* name) : name_(name) {}
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  void Take() ACQUIRE() {
    std::thread::id holder;
    if (!holder_.compare_exchange_strong(holder, std::this_thread::get_id(),
                                         std::memory_order_acquire, std::memory_order_relaxed)) {
      Fail(holder == std::this_thread::get_id() ? "taken again by the thread that already is"
                                                : "taken while another thread is");
    }
  }
  void Give() RELEASE() { holder_.store(std::thread::id(), std::memory_order_release); }
  void Assert() const ASSERT_CAPABILITY(this) {
    if (!HeldHere()) Fail("called on a thread that is not");
  }
  // Stops the program when this thread holds the role: for calls that would wait for the role's
  // holder, which then waits for itself.
  void AssertNotHere() const {
    if (HeldHere()) Fail("would wait for itself: called on the thread that is");
  }
  bool HeldHere() const {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    std::fprintf(stderr, "fatal: %s %s\n", what, name_);
    std::abort();
  }

  const char* name_;
  std::atomic<std::thread::id> holder_{};
};

// Holds a ThreadRole for its scope.
class SCOPED_CAPABILITY RoleScope {
 public:
  explicit RoleScope(ThreadRole& role) ACQUIRE(role) : role_(role) { role_.Take(); }
  ~RoleScope() RELEASE() { role_.Give(); }
  RoleScope(const RoleScope&) = delete;
  RoleScope& operator=(const RoleScope&) = delete;

 private:
  ThreadRole& role_;
};

}  // namespace base
