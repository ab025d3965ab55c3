#include "dirgate/idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "dirgate/errors.h"

namespace dirgate {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock that moves only when the test moves it; safe to read from the watcher's thread.
class fakeClock {
 public:
  monoClock::time_point operator()() const { return monoClock::time_point(nanoseconds(ns_.load())); }
  void advance(nanoseconds d) { ns_ += d.count(); }
  std::function<monoClock::time_point()> fn() {
    return [this] { return (*this)(); };
  }

 private:
  std::atomic<nanoseconds::rep> ns_{nanoseconds(1000h).count()};
};

std::string holdID(int i) { return std::string("h").append(std::to_string(i)); }

// Adds holds h0..h(n-1) and checks each count on the way.
void addHolds(activity& act, int n) {
  for (int i = 0; i < n; ++i) {
    holdCount got = act.setHold(holdID(i), true);
    ASSERT_FALSE(got.err) << i;
    ASSERT_EQ(got.count, static_cast<std::size_t>(i + 1));
  }
}

TEST(activity, holdLimitRefusesNewIdsButAllowsRenewAndRelease) {
  fakeClock clock;
  auto act = newActivity(60min, clock.fn());
  addHolds(*act, 64);

  holdCount got = act->setHold("new", true);
  EXPECT_EQ(got.err, fixedError::errTooManyHolds);
  EXPECT_EQ(got.count, 64u);

  got = act->setHold(holdID(5), true);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.count, 64u);

  got = act->setHold(holdID(6), false);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.count, 63u);

  got = act->setHold("new", true);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.count, 64u);
}

TEST(activity, holdExpiringNowNoLongerCounts) {
  fakeClock clock;
  auto act = newActivity(10min, clock.fn());
  addHolds(*act, 64);

  clock.advance(10min - 1ns);
  EXPECT_EQ(act->setHold("new", true).err, fixedError::errTooManyHolds);

  // Every expiry now equals the current instant.
  clock.advance(1ns);
  holdCount got = act->setHold("new", true);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.count, 1u);
}

TEST(activity, releasingAnUnknownIdSucceedsWithTheCurrentCount) {
  fakeClock clock;
  auto act = newActivity(60min, clock.fn());
  addHolds(*act, 2);
  holdCount got = act->setHold("unknown", false);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.count, 2u);
}

TEST(activity, idleOnlyAfterMoreThanTheSpan) {
  fakeClock clock;
  auto act = newActivity(60min, clock.fn());
  clock.advance(10min);
  EXPECT_FALSE(act->idle(10min));
  clock.advance(1ns);
  EXPECT_TRUE(act->idle(10min));

  act->touch();
  EXPECT_FALSE(act->idle(10min));
  clock.advance(10min);
  EXPECT_FALSE(act->idle(10min));
  clock.advance(1ns);
  EXPECT_TRUE(act->idle(10min));
}

TEST(activity, liveHoldKeepsItBusyHoweverOldTheLastActivity) {
  fakeClock clock;
  auto act = newActivity(60min, clock.fn());
  act->setHold("a", true);
  clock.advance(60min - 1ns);
  EXPECT_FALSE(act->idle(1ns));
  clock.advance(1ns);
  EXPECT_TRUE(act->idle(1ns));
}

// Each successful setHold, a release of an unknown id included, counts as activity.
TEST(activity, successfulSetHoldIsActivity) {
  struct row {
    const char* name;
    bool preAdd;  // whether "a" is held before the call
    bool hold;
  };
  const row rows[] = {{"add", false, true}, {"renew", true, true}, {"release", true, false},
                      {"release unknown", false, false}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    fakeClock clock;
    auto act = newActivity(1min, clock.fn());
    if (c.preAdd) {
      ASSERT_FALSE(act->setHold("a", true).err);
    }
    clock.advance(30min);
    ASSERT_FALSE(act->setHold("a", c.hold).err);
    // Past any hold's expiry; only last decides now.
    clock.advance(5min);
    EXPECT_FALSE(act->idle(5min));
    clock.advance(1ns);
    EXPECT_TRUE(act->idle(5min));
  }
}

TEST(activity, refusalLeavesLastUnchanged) {
  fakeClock clock;
  auto act = newActivity(10min, clock.fn());
  addHolds(*act, 64);  // last is now the start
  clock.advance(5min);
  ASSERT_EQ(act->setHold("new", true).err, fixedError::errTooManyHolds);

  // Once the holds have expired, idleness is measured from the start, not from the refusal.
  clock.advance(5min + 1ns);
  EXPECT_TRUE(act->idle(10min));
}

TEST(activity, renewedHoldLivesHoldMaxFromTheRenewal) {
  fakeClock clock;
  auto act = newActivity(10min, clock.fn());
  act->setHold("a", true);
  clock.advance(8min);
  act->setHold("a", true);

  clock.advance(10min - 1ns);  // 18 minutes after the addition
  EXPECT_FALSE(act->idle(1ns));
  clock.advance(1ns);
  EXPECT_TRUE(act->idle(1ns));
}

TEST(activity, hugeHoldMaxSaturatesInsteadOfWrapping) {
  fakeClock clock;
  auto act = newActivity(nanoseconds::max(), clock.fn());
  ASSERT_EQ(act->setHold("a", true).count, 1u);
  clock.advance(100000h);
  holdCount got = act->setHold("b", true);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.count, 2u);
  EXPECT_FALSE(act->idle(1ns));
}

TEST(activity, spanOfMaxIsNeverExceeded) {
  // The clock jumps across almost its whole range, so now - last would overflow if computed naively.
  monoClock::time_point t = monoClock::time_point::min();
  auto act = newActivity(1min, [&t] { return t; });
  t = monoClock::time_point::max();
  EXPECT_FALSE(act->idle(nanoseconds::max()));
  EXPECT_TRUE(act->idle(1h));
}

// --- watchIdle, on the real clock for its ticks; the tracker keeps a fake clock so idleness is explicit.

// Waits as the service's main thread does, with a stop request in place of the end of the shutdown context.
idleWait untilStopped(std::stop_token stop) {
  return [stop](monoClock::time_point deadline) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  };
}

// Returns a tracker that idle() reports idle for any period below an hour.
std::shared_ptr<activity> idleTracker(fakeClock& clock) {
  auto act = newActivity(60min, clock.fn());
  clock.advance(2h);
  return act;
}

TEST(watchIdle, nonPositivePeriodReturnsAtOnce) {
  for (nanoseconds period : {nanoseconds::zero(), -1ns, nanoseconds::min()}) {
    SCOPED_TRACE(period.count());
    fakeClock clock;
    auto act = idleTracker(clock);
    int calls = 0;
    std::stop_source src;
    auto start = monoClock::now();
    watchIdle(untilStopped(src.get_token()), *act, period, 10ms, [&] { ++calls; });
    EXPECT_LT(monoClock::now() - start, 1s);
    EXPECT_EQ(calls, 0);
  }
}

TEST(watchIdle, firstCheckComesOneIntervalAfterStart) {
  fakeClock clock;
  auto act = idleTracker(clock);
  int calls = 0;
  std::stop_source src;
  auto start = monoClock::now();
  watchIdle(untilStopped(src.get_token()), *act, 1min, 300ms, [&] { ++calls; });
  auto took = monoClock::now() - start;
  EXPECT_EQ(calls, 1);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

TEST(watchIdle, keepsCheckingUntilIdleThenCallsOnce) {
  fakeClock clock;
  auto act = newActivity(10min, clock.fn());
  act->setHold("a", true);

  std::atomic<int> calls{0};
  std::promise<void> called;
  std::jthread watcher([&](std::stop_token st) {
    watchIdle(untilStopped(st), *act, 1min, 20ms, [&] {
      ++calls;
      called.set_value();
    });
  });
  auto fired = called.get_future();

  // Several ticks pass while the hold is live.
  EXPECT_EQ(fired.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(calls, 0);

  clock.advance(10min);  // the hold expires; last is 10 minutes old
  ASSERT_EQ(fired.wait_for(10s), std::future_status::ready);
  watcher.join();  // returns after the callback without being stopped
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(watcher.get_stop_source().stop_requested());
}

TEST(watchIdle, stopWinsOverAnIdleTracker) {
  fakeClock clock;
  auto act = idleTracker(clock);
  int calls = 0;
  std::stop_source src;
  src.request_stop();
  watchIdle(untilStopped(src.get_token()), *act, 1min, 1ms, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(watchIdle, stopDuringALongIntervalReturnsPromptly) {
  fakeClock clock;
  auto act = idleTracker(clock);
  std::atomic<int> calls{0};
  std::promise<void> done;
  std::jthread watcher([&](std::stop_token st) {
    watchIdle(untilStopped(st), *act, 1min, 1h, [&] { ++calls; });
    done.set_value();
  });
  std::this_thread::sleep_for(50ms);
  auto start = monoClock::now();
  watcher.request_stop();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(monoClock::now() - start, 5s);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace dirgate
