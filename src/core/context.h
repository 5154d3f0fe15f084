// Cancellation, deadlines and request-scoped values. A Context is a cheap
// copyable handle to shared, thread-safe state; every call that waits or
// does I/O takes one.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10));
//   auto wake = ctx.OnDone([&] { curl_multi_wakeup(multi); });
//   ...
//   cancel();
//
// A child is cancelled together with its parent and with the parent's error;
// cancelling a child leaves the parent alone; a child's deadline is never
// later than its parent's. Cancelling is idempotent and the first error
// stays. Deadlines are fired by one process-wide timer thread, started the
// first time a deadline in the future is set.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace velmor::core {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// A key for WithValue and Value. Keys compare by identity (their address),
// not by name, so two modules can never read each other's values by
// accident; declare one per value at namespace scope:
//   inline constexpr ContextKey kChannelKey{"channel"};
// The name is for diagnostics only.
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

namespace detail {
struct CancelState;
struct ContextNode;
struct ContextAccess;
}  // namespace detail

// The registration of an OnDone callback. Destroying or resetting it
// unregisters: a callback that has not started never runs, and one running
// on another thread is waited for, so the callback may safely use objects
// that die right after the registration. Move-only.
class [[nodiscard]] DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  void Reset();
  // True while a callback is registered and has not been unregistered.
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct detail::ContextAccess;
  DoneRegistration(std::shared_ptr<detail::CancelState> state, uint64_t id);
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

// Cancels the context it came with (ErrCanceled); safe to call any number
// of times, from any thread, also after the context is gone.
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The background context: never done, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // True once the context is cancelled or its deadline has fired.
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded (or a parent's error) once done.
  std::optional<Error> Err() const;
  // The earliest deadline along the chain, if any.
  std::optional<TimePoint> Deadline() const;

  // The value stored under key by the nearest WithValue, or an empty any.
  std::any Value(const ContextKey& key) const;
  // The value under key when it holds a T, otherwise nullopt.
  template <class T>
  std::optional<T> ValueAs(const ContextKey& key) const {
    std::any v = Value(key);
    if (const T* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }

  // Runs fn once when the context is done: on the thread that cancels it
  // (the timer thread for a deadline), or right here when it is already
  // done. Never runs for the background context. fn runs without any lock
  // of the context held, so it may use the context; it must not throw and
  // should be quick (wake a waiter, not do the work).
  DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend struct detail::ContextAccess;
  std::shared_ptr<const detail::ContextNode> node_;
};

// A child cancelled by the returned function or together with parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled with ErrDeadlineExceeded at deadline (or
// at once when it has passed); a later deadline than the parent's is
// ignored.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout);
// A child that carries value under key, shadowing the key higher up.
Context WithValue(const Context& parent, const ContextKey& key, std::any value);

// Sleeps for d unless ctx is done first; returns ctx's error in that case.
Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);

namespace detail {
// A non-owning view of the predicate of WaitUntil.
struct PredRef {
  bool (*call)(void*);
  void* obj;
  bool operator()() const { return call(obj); }
};
Status WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, PredRef pred);
}  // namespace detail

// cv.wait(lock, pred) that also returns when ctx is done: OK once pred
// holds (checked first), ctx's error when ctx is done before that. lock must
// own its mutex; pred is evaluated with it held. Cancellation wakes the
// waiter through a callback that locks the mutex and then notifies cv, so a
// cancel can never fall between the waiter's check and its wait. The
// consequence: never cancel ctx (or its ancestors) while holding this mutex.
// The mutex is released briefly before returning after a registration.
template <class Pred>
Status WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, Pred pred) {
  detail::PredRef ref{[](void* p) { return static_cast<bool>((*static_cast<Pred*>(p))()); },
                      &pred};
  return detail::WaitUntil(ctx, lock, cv, ref);
}

}  // namespace velmor::core
