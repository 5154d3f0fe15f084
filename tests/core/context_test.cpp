/*
 * Exercises the cancellation context: the never-done Background root, contexts derived with
 * WithCancel, WithTimeout, WithDeadline and WithValue, OnDone registrations, and the blocking
 * helpers SleepFor and WaitUntil. The tests build small trees of contexts and check that
 * cancellation and deadlines flow only downward, that the first error sticks, that a child's
 * deadline is clamped to its parent's and that values shadow up the chain. Cross-thread tests
 * coordinate through promises and bounded waits, so a lost wake-up fails instead of hanging. A
 * death test in a fresh process checks that the timer thread starts only for a future deadline.
 */
#include "core/context.h"

#include <dirent.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

using namespace std::chrono_literals;

// Bound on waits for something another thread must do, so a broken wake-up
// fails the test instead of hanging it. Not a speed check.
constexpr auto kHangGuard = 30s;

// Blocks until ctx is done (woken by OnDone, not by polling).
bool WaitDone(const Context& ctx) {
  std::promise<void> done;
  auto fut = done.get_future();
  // reg must outlive the wait, because a destroyed registration never runs. If ctx is already
  // done, the callback runs inside OnDone and the future is ready before wait_for starts. reg is
  // declared after done, so it is destroyed first and the callback can never touch a dead promise.
  auto reg = ctx.OnDone([&] { done.set_value(); });
  return fut.wait_for(kHangGuard) == std::future_status::ready;
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool ran = false;
  // Background can never finish, so OnDone hands back an empty registration, which converts to
  // false, and drops the callback without calling it.
  DoneRegistration reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(reg);
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelSetsCanceledOnceAndRunsCallbacksOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  int calls = 0;
  DoneRegistration reg = ctx.OnDone([&] { ++calls; });
  // A registration on a live context is non-empty and converts to true.
  EXPECT_TRUE(reg);

  cancel();
  // The second cancel is a no-op: the error stays "context canceled" and the callback count stays
  // at 1.
  cancel();
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_EQ(calls, 1);

  // Registering on a done context runs the callback at once.
  int late = 0;
  DoneRegistration late_reg = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  // Empty, because the callback already ran during OnDone and there is nothing left to unregister.
  EXPECT_FALSE(late_reg);
}

TEST(ContextTest, ErrorStaysTestableAfterWrapping) {
  // A negative timeout puts the deadline in the past, so the context is done when WithTimeout
  // returns and no timer wait is involved.
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1s);
  ASSERT_TRUE(ctx.Done());
  // Prefix keeps the context error as its cause, which is why Is still finds ErrDeadlineExceeded
  // under the new text.
  const Error wrapped = Error::Prefix("Post \"http://x\": ", *ctx.Err());
  EXPECT_EQ(wrapped.Message(), "Post \"http://x\": context deadline exceeded");
  EXPECT_TRUE(Is(wrapped, ErrDeadlineExceeded));
  EXPECT_FALSE(Is(wrapped, ErrCanceled));
}

TEST(ContextTest, ParentCancelReachesGrandchildrenNotTheOtherWay) {
  static constexpr ContextKey kKey{"k"};
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The value node has no cancel of its own; cancellation of child must pass through it to reach
  // grandchild.
  Context valued = WithValue(child, kKey, 1);
  auto [grandchild, cancel_grandchild] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Cancelling a middle node affects only its own subtree: parent and sibling stay live.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  // late_child is derived after a sibling subtree was already cancelled, so linking to parent must
  // still work at that point.
  auto [late_child, cancel_late] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(late_child.Done());
  EXPECT_TRUE(Is(*late_child.Err(), ErrCanceled));
}

TEST(ContextTest, ChildrenTakeTheParentsError) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  // The parent's deadline passes: everything below reads "deadline exceeded",
  // and a later cancel of the parent changes nothing (first error wins).
  auto [timed, cancel_timed] = WithTimeout(parent, 1ms);
  // under_timed inherits the deadline from timed, and it also inherits timed's error rather than
  // getting one of its own.
  auto [under_timed, cancel_under] = WithCancel(timed);
  ASSERT_TRUE(WaitDone(under_timed));
  EXPECT_EQ(under_timed.Err()->Message(), "context deadline exceeded");
  // Cancelling after the deadline fired must not replace DeadlineExceeded with Canceled.
  cancel_timed();
  EXPECT_TRUE(Is(*timed.Err(), ErrDeadlineExceeded));

  // grandchild was still live and takes Canceled from parent via child, while timed keeps its
  // earlier DeadlineExceeded.
  cancel_parent();
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_TRUE(Is(*timed.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithTimeout(Context::Background(), -1ns);
  auto [child, cancel_child] = WithCancel(parent);
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  // The child was born with the parent's error, so its own cancel changes nothing.
  cancel_child();
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineFiresWithoutPolling) {
  // 20ms is short, so only the timer's OnDone callback can complete WaitDone within the guard;
  // nothing here polls Done().
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ASSERT_TRUE(WaitDone(ctx));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, EarlierDeadlineInsertedLaterStillFiresFirst) {
  // The 1h deadline is inserted first. If the timer slept toward it instead of the later-inserted
  // 10ms one, WaitDone would time out after 30s and fail.
  auto [late, cancel_late] = WithTimeout(Context::Background(), 1h);
  auto [early, cancel_early] = WithTimeout(Context::Background(), 10ms);
  ASSERT_TRUE(WaitDone(early));
  EXPECT_FALSE(late.Done());
}

TEST(ContextTest, ChildDeadlineNeverExceedsParents) {
  const auto now = Context::Clock::now();
  auto [parent, cancel] = WithDeadline(Context::Background(), now + 1h);
  // Asking for 2h under a 1h parent yields the parent's 1h.
  auto [later, c1] = WithDeadline(parent, now + 2h);
  auto [earlier, c2] = WithDeadline(parent, now + 30min);
  static constexpr ContextKey kKey{"k"};
  // Value and plain cancel nodes carry no deadline of their own and report the nearest one above
  // them, 30min.
  Context valued = WithValue(earlier, kKey, 0);
  auto [plain, c3] = WithCancel(valued);

  EXPECT_EQ(parent.Deadline(), now + 1h);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_EQ(earlier.Deadline(), now + 30min);
  EXPECT_EQ(valued.Deadline(), now + 30min);
  EXPECT_EQ(plain.Deadline(), now + 30min);
}

TEST(ContextTest, HugeTimeoutSaturates) {
  // now plus the largest nanosecond count would overflow the clock, so the deadline is clamped to
  // TimePoint::max and the context stays live.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Deadline(), Context::TimePoint::max());
}

TEST(ContextTest, ValuesLookUpTheChainAndShadow) {
  static constexpr ContextKey kUser{"user"};
  // Keys compare by object identity, not by name, so kOther never finds kUser's value.
  static constexpr ContextKey kOther{"user"};  // same name, different key
  Context a = WithValue(Context::Background(), kUser, std::string("alice"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kUser, std::string("bob"));

  EXPECT_EQ(a.ValueAs<std::string>(kUser), "alice");
  EXPECT_EQ(b.ValueAs<std::string>(kUser), "alice");
  EXPECT_EQ(c.ValueAs<std::string>(kUser), "bob");
  EXPECT_FALSE(c.Value(kOther).has_value());
  // A type mismatch gives nullopt instead of throwing.
  EXPECT_FALSE(c.ValueAs<int>(kUser).has_value());  // wrong type
  EXPECT_FALSE(Context::Background().Value(kUser).has_value());
}

TEST(ContextTest, DestroyedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // reg is destroyed at the closing brace, which unregisters the callback before any cancel.
    DoneRegistration reg = ctx.OnDone([&] { ran = true; });
  }
  DoneRegistration moved_from = ctx.OnDone([&] { ran = true; });
  // After the move, moved_from is empty and holder owns the registration; holder's Reset then
  // unregisters it, so neither object fires the callback on cancel.
  DoneRegistration holder = std::move(moved_from);
  holder.Reset();
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CallbacksMayUseTheContextAndDropTheirRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> seen;
  bool nested_ran = false;
  // self is declared before the assignment so the callback can capture it by reference and reset
  // its own registration.
  DoneRegistration self;
  // c is a by-value copy of ctx. Inside the running callback it reads Err, registers a nested
  // callback that runs at once because ctx is already done, and derives a child that is born done,
  // so none of these calls may deadlock against the cancel in progress.
  self = ctx.OnDone([&, c = ctx] {
    seen = c.Err();
    auto nested = c.OnDone([&] { nested_ran = true; });
    auto [child, cancel_child] = WithCancel(c);
    EXPECT_TRUE(child.Done());
    self.Reset();  // unregistering from inside the callback must not block
  });
  cancel();
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(Is(*seen, ErrCanceled));
  EXPECT_TRUE(nested_ran);
}

TEST(ContextTest, ResetWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> started, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> reset_returned{false};
  // Starts true, so the test fails unless the callback itself stores false, which proves the
  // callback ran to its end before Reset returned.
  std::atomic<bool> reset_returned_before_callback_end{true};

  DoneRegistration reg = ctx.OnDone([&] {
    started.set_value();
    release_f.wait();
    reset_returned_before_callback_end = reset_returned.load();
  });
  // cancel runs the callback on this thread, and the callback then blocks until release is set.
  std::jthread canceller([&] { cancel(); });
  // Waiting for started guarantees that Reset is called while the callback is still running.
  started.get_future().wait();
  std::jthread resetter([&] {
    reg.Reset();
    reset_returned = true;
  });
  // Give a non-waiting Reset the chance to return early.
  std::this_thread::sleep_for(50ms);
  // Unblocks the callback. A Reset that waits can only return after this, so the callback sees
  // reset_returned still false.
  release.set_value();
  resetter.join();
  canceller.join();
  EXPECT_FALSE(reset_returned_before_callback_end.load());
}

TEST(ContextTest, SleepForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The lambda owns its copy of ctx, so the async thread never relies on the caller's stack.
  auto sleeper = std::async(std::launch::async, [c = ctx] { return SleepFor(c, 1h); });
  cancel();
  ASSERT_EQ(sleeper.wait_for(kHangGuard), std::future_status::ready);
  Status st = sleeper.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
}

TEST(ContextTest, SleepForOutcomes) {
  // Background never finishes, so both sleeps succeed; a negative duration returns OK without
  // waiting.
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).has_value());
  EXPECT_TRUE(SleepFor(Context::Background(), -1s).has_value());

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 5ms);
  Status st = SleepFor(timed, 1h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");

  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // A zero-length sleep on a done context still reports the context's error; the done check comes
  // before the duration.
  st = SleepFor(done, 0s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
}

// Each test gets a fresh mutex, condition variable and flag that the waiter and other threads
// share.
class WaitUntilTest : public ::testing::Test {
 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

TEST_F(WaitUntilTest, ReturnsOkWhenPredicateHolds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The setter may run before or after the waiter checks the predicate; the predicate is read
  // under mu_, so either order returns OK.
  std::jthread setter([&] {
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  Status st = WaitUntil(ctx, lock, cv_, [&] { return ready_; });
  EXPECT_TRUE(st.has_value());
  // WaitUntil hands the lock back held, as it is on entry.
  EXPECT_TRUE(lock.owns_lock());
}

// Context already canceled, yet the predicate is checked first and already holds, so the result is
// OK.
TEST_F(WaitUntilTest, PredicateWinsOverADoneContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ready_ = true;
  std::unique_lock lock(mu_);
  EXPECT_TRUE(WaitUntil(ctx, lock, cv_, [&] { return ready_; }).has_value());
}

TEST_F(WaitUntilTest, CancelFromAnotherThreadWakesTheWaiter) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  // Only the root is cancelled. The waiter must be woken by cancellation inherited through ctx,
  // and nothing ever notifies cv_.
  auto [ctx, cancel] = WithCancel(root);
  auto waiter = std::async(std::launch::async, [&, c = ctx] {
    std::unique_lock lock(mu_);
    Status st = WaitUntil(c, lock, cv_, [&] { return ready_; });
    EXPECT_TRUE(lock.owns_lock());
    return st;
  });
  cancel_root();
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  Status st = waiter.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context canceled");
}

// Nothing sets ready_ or notifies cv_, so only the 5ms deadline can end this wait.
TEST_F(WaitUntilTest, DeadlineWakesTheWaiter) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  std::unique_lock lock(mu_);
  Status st = WaitUntil(ctx, lock, cv_, [&] { return ready_; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
}

TEST_F(WaitUntilTest, NoLostWakeUpWhenCancelRacesTheWait) {
  // The cancel lands at varying points of the waiter's check-then-wait; each
  // round must end.
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::promise<void> go;
    // Both threads block on go_f and are released together, so the cancel lands at varying points
    // of the waiter's check-then-wait.
    std::shared_future<void> go_f = go.get_future().share();
    auto waiter = std::async(std::launch::async, [&, c = ctx] {
      go_f.wait();
      std::unique_lock lock(mu_);
      return WaitUntil(c, lock, cv_, [&] { return ready_; });
    });
    std::jthread canceller([&, cancel = cancel] {
      go_f.wait();
      cancel();
    });
    go.set_value();
    ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready) << round;
    // ready_ is never set, so every round must end with the cancel error rather than OK.
    EXPECT_FALSE(waiter.get().has_value());
  }
}

// Counts this process's threads as the entries of /proc/self/task, skipping the dot entries.
// Returns 0 if the directory cannot be opened.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// Runs in a fresh process (threadsafe death-test style re-executes the
// binary), so no earlier test has started the timer yet.
TEST(ContextDeathTest, TimerThreadStartsOnlyForAFutureDeadlineAndJoinsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [] {
    // Baseline taken before any context that could start the timer exists.
    const size_t before = ThreadCount();
    static constexpr ContextKey kKey{"k"};
    // A value node, an already-expired timeout and a cancelled context all finish or never expire,
    // so none of them may start a thread; exit code 1 marks a failure here.
    auto [c, cancel] = WithCancel(WithValue(Context::Background(), kKey, 1));
    auto [past, cancel_past] = WithTimeout(c, -1s);
    auto [sleepy, cancel_sleepy] = WithCancel(c);
    cancel_sleepy();
    if (ThreadCount() != before) std::exit(1);
    // A future deadline must start the timer thread; exit code 2 marks a failure here.
    auto [timed, cancel_timed] = WithTimeout(c, 1h);
    if (ThreadCount() <= before) std::exit(2);
    std::exit(0);  // static teardown stops and joins the timer
  };
  // Only exit code 0 passes. The distinct codes 1 and 2 show which check failed.
  EXPECT_EXIT(body(),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmor::core
