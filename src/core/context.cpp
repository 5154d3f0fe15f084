#include "core/context.h"

#include <atomic>
#include <map>
#include <stop_token>
#include <thread>
#include <vector>

namespace velmor::core {

namespace detail {

using TimePoint = Context::TimePoint;
using Callback = std::function<void(const Error&)>;
// Deadline entries are ordered by time, ties by insertion.
using TimerKey = std::pair<TimePoint, uint64_t>;

void RemoveTimer(const TimerKey& key);

// The cancellation state shared by a cancellable context, its copies and
// the value contexts below it.
struct CancelState {
  std::optional<TimePoint> deadline;  // effective; fixed at creation

  std::mutex mu;
  std::atomic<bool> done{false};
  std::optional<Error> err;  // written once under mu, before done is set
  std::map<uint64_t, Callback> callbacks;
  uint64_t next_id = 1;
  // The callback being run by Cancel, so Unregister can wait for it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable running_cv;
  // Keeps this state registered with the parent until it is cancelled on
  // its own or destroyed.
  DoneRegistration parent_link;
  std::optional<TimerKey> timer_key;

  ~CancelState() {
    if (timer_key) RemoveTimer(*timer_key);
  }

  // Sets err, runs the callbacks on this thread. detach: cancelled on its
  // own (not by the parent), so stop listening to the parent.
  void Cancel(const Error& e, bool detach);

  // Adds cb and returns its id, or 0 when already done (cb not run).
  uint64_t Register(Callback cb);
  void Unregister(uint64_t id);
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable, or null
  const ContextKey* key = nullptr;      // set on value nodes
  std::any value;
};

struct ContextAccess {
  static const std::shared_ptr<CancelState>& State(const Context& ctx) {
    static const std::shared_ptr<CancelState> kNone;
    return ctx.node_ ? ctx.node_->cancel : kNone;
  }
  static Context Make(std::shared_ptr<const ContextNode> node) {
    Context ctx;
    ctx.node_ = std::move(node);
    return ctx;
  }
  static const std::shared_ptr<const ContextNode>& NodePtr(const Context& ctx) {
    return ctx.node_;
  }
  static DoneRegistration Registration(std::shared_ptr<CancelState> state,
                                       uint64_t id) {
    return DoneRegistration(std::move(state), id);
  }
};

// Registers cb on state unless it is already done (empty registration).
DoneRegistration RegisterIfPending(const std::shared_ptr<CancelState>& state,
                                   Callback cb) {
  if (!state) return {};
  const uint64_t id = state->Register(std::move(cb));
  if (id == 0) return {};
  return ContextAccess::Registration(state, id);
}

namespace {

void RunCallback(Callback& cb, const Error& e) noexcept { cb(e); }

}  // namespace

void CancelState::Cancel(const Error& e, bool detach) {
  DoneRegistration link;
  std::optional<TimerKey> key;
  {
    std::unique_lock lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = e;
    done.store(true, std::memory_order_release);
    if (detach) link = std::move(parent_link);
    key = std::exchange(timer_key, std::nullopt);
    const Error& stored = *err;  // fixed from here on
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      // The callback moves to this stack frame, so unregistering it while
      // it runs (even from inside it) destroys nothing in use.
      Callback cb = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lock.unlock();
      RunCallback(cb, stored);
      cb = nullptr;
      lock.lock();
      running_id = 0;
      running_cv.notify_all();
    }
  }
  if (key) RemoveTimer(*key);
  // Unregistering from the parent waits if the parent is running our link
  // on another thread; that link finds us done and returns at once.
  link.Reset();
}

uint64_t CancelState::Register(Callback cb) {
  std::lock_guard lock(mu);
  if (done.load(std::memory_order_relaxed)) return 0;
  const uint64_t id = next_id++;
  callbacks.emplace(id, std::move(cb));
  return id;
}

void CancelState::Unregister(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  // Running on this thread means we are inside the callback itself:
  // waiting would never end.
  if (running_id == id && running_thread != std::this_thread::get_id()) {
    running_cv.wait(lock, [&] { return running_id != id; });
  }
}

// ---- The deadline timer ----------------------------------------------------

// One thread for the whole process that sleeps until the earliest deadline
// and cancels what is due. Created on first use; its destructor (at process
// exit) stops and joins the thread.
class DeadlineTimer {
 public:
  DeadlineTimer() : thread_([this](std::stop_token st) { Run(st); }) {
    g_instance.store(this, std::memory_order_release);
  }
  ~DeadlineTimer() {
    g_instance.store(nullptr, std::memory_order_release);
    thread_.request_stop();
    thread_.join();
  }

  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  // The timer if it has been started and not yet destroyed.
  static DeadlineTimer* IfRunning() {
    return g_instance.load(std::memory_order_acquire);
  }

  TimerKey Add(TimePoint when, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    const TimerKey key{when, next_++};
    entries_.emplace(key, std::move(state));
    cv_.notify_all();
    return key;
  }

  void Remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      const TimePoint first = entries_.begin()->first.first;
      if (Clock::now() < first) {
        // Wake early when an earlier deadline arrives.
        cv_.wait_until(lock, st, first, [&] {
          return entries_.empty() || entries_.begin()->first.first < first;
        });
        continue;
      }
      std::vector<std::weak_ptr<CancelState>> due;
      const TimePoint now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (auto& weak : due) {
        if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded, true);
      }
      due.clear();  // may destroy states, which call Remove
      lock.lock();
    }
  }

  using Clock = Context::Clock;
  static inline std::atomic<DeadlineTimer*> g_instance{nullptr};

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<TimerKey, std::weak_ptr<CancelState>> entries_;
  uint64_t next_ = 0;
  std::jthread thread_;  // last: starts after the members above exist
};

void RemoveTimer(const TimerKey& key) {
  // A key exists only once the timer runs; after process-exit teardown of
  // the timer there is nothing left to remove from.
  if (DeadlineTimer* timer = DeadlineTimer::IfRunning()) timer->Remove(key);
}

}  // namespace detail

using detail::CancelState;
using detail::ContextAccess;
using detail::ContextNode;

// ---- DoneRegistration ------------------------------------------------------

DoneRegistration::DoneRegistration(std::shared_ptr<detail::CancelState> state,
                                   uint64_t id)
    : state_(std::move(state)), id_(id) {}

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (!state_) return;
  auto state = std::move(state_);
  state->Unregister(std::exchange(id_, 0));
}

// ---- Context ---------------------------------------------------------------

bool Context::Done() const {
  const auto& state = ContextAccess::State(*this);
  return state && state->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  const auto& state = ContextAccess::State(*this);
  if (!state || !state->done.load(std::memory_order_acquire)) return std::nullopt;
  return state->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  const auto& state = ContextAccess::State(*this);
  if (!state) return std::nullopt;
  return state->deadline;
}

std::any Context::Value(const ContextKey& key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) return n->value;
  }
  return {};
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  const auto& state = ContextAccess::State(*this);
  if (!state) return {};
  // Shared so that the already-done path below can still run fn after the
  // (then unused) wrapper has been handed to Register.
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  DoneRegistration reg =
      detail::RegisterIfPending(state, [shared](const Error&) { (*shared)(); });
  if (!reg) (*shared)();
  return reg;
}

namespace {

// A new cancellable child of parent; deadline is already the effective one.
std::pair<Context, std::shared_ptr<CancelState>> NewCancelChild(
    const Context& parent, std::optional<Context::TimePoint> deadline) {
  auto state = std::make_shared<CancelState>();
  state->deadline = deadline;
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::NodePtr(parent);
  node->cancel = state;

  if (const auto& parent_state = ContextAccess::State(parent)) {
    std::weak_ptr<CancelState> weak = state;
    DoneRegistration link = detail::RegisterIfPending(
        parent_state, [weak](const Error& e) {
          if (auto child = weak.lock()) child->Cancel(e, false);
        });
    if (!link) {
      state->Cancel(*parent_state->err, false);
    } else {
      std::lock_guard lock(state->mu);
      state->parent_link = std::move(link);
    }
  }
  return {ContextAccess::Make(std::move(node)), std::move(state)};
}

CancelFunc MakeCancelFunc(const std::shared_ptr<CancelState>& state) {
  return [weak = std::weak_ptr<CancelState>(state)] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled, true);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, state] = NewCancelChild(parent, parent.Deadline());
  return {std::move(ctx), MakeCancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::TimePoint deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) {
    return WithCancel(parent);
  }
  auto [ctx, state] = NewCancelChild(parent, deadline);
  CancelFunc cancel = MakeCancelFunc(state);
  if (state->done.load(std::memory_order_acquire)) return {std::move(ctx), cancel};
  if (Context::Clock::now() >= deadline) {
    state->Cancel(ErrDeadlineExceeded, true);
    return {std::move(ctx), cancel};
  }
  const detail::TimerKey key =
      detail::DeadlineTimer::Get().Add(deadline, std::weak_ptr<CancelState>(state));
  bool already_done;
  {
    std::lock_guard lock(state->mu);
    already_done = state->done.load(std::memory_order_relaxed);
    if (!already_done) state->timer_key = key;
  }
  // Cancelled meanwhile (by the parent or the timer): drop the entry.
  if (already_done) detail::RemoveTimer(key);
  return {std::move(ctx), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  const auto now = Context::Clock::now();
  const auto room = Context::TimePoint::max() - now;
  const auto until =
      timeout >= room
          ? Context::TimePoint::max()
          : now + std::chrono::duration_cast<Context::Clock::duration>(timeout);
  return WithDeadline(parent, until);
}

Context WithValue(const Context& parent, const ContextKey& key, std::any value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::NodePtr(parent);
  node->cancel = ContextAccess::State(parent);
  node->key = &key;
  node->value = std::move(value);
  return ContextAccess::Make(std::move(node));
}

// ---- Waiting ---------------------------------------------------------------

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (d <= std::chrono::nanoseconds::zero()) return {};
  const auto now = Context::Clock::now();
  const auto room = Context::TimePoint::max() - now;
  const auto until = d >= room ? Context::TimePoint::max()
                               : now + std::chrono::duration_cast<Context::Clock::duration>(d);

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  DoneRegistration reg = detail::RegisterIfPending(
      ContextAccess::State(ctx), [&](const Error&) {
        std::lock_guard lock(mu);
        cancelled = true;
        cv.notify_all();
      });
  if (!reg && ctx.Done()) return Fail(*ctx.Err());
  {
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [&] { return cancelled; });
  }
  reg.Reset();  // waits for a running callback before mu and cv go away
  if (cancelled) return Fail(*ctx.Err());
  return {};
}

Status detail::WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock,
                         std::condition_variable& cv, PredRef pred) {
  if (pred()) return {};
  if (auto err = ctx.Err()) return Fail(*err);
  std::mutex* mu = lock.mutex();
  // Taking the waiter's mutex before notifying means the cancel lands either
  // before the waiter checks Done (it sees it) or while it waits (it wakes).
  DoneRegistration reg = RegisterIfPending(ContextAccess::State(ctx),
                                           [mu, &cv](const Error&) {
                                             { std::lock_guard g(*mu); }
                                             cv.notify_all();
                                           });
  Status result;
  while (!pred()) {
    if (auto err = ctx.Err()) {
      result = Fail(*err);
      break;
    }
    cv.wait(lock);
  }
  if (reg) {
    // The callback may be blocked on our mutex; unregister without it.
    lock.unlock();
    reg.Reset();
    lock.lock();
  }
  return result;
}

}  // namespace velmor::core
