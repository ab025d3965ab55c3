// The activity tracker (last API use and the keep-alive holds) and the idle watcher that ends the
// service once it has been idle for longer than the configured period.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace dirgate {

using monoClock = std::chrono::steady_clock;

// Most holds that may be live at once.
constexpr std::size_t maxHolds = 64;

// What setHold hands back: the number of live holds and, at the hold limit, errTooManyHolds.
struct holdCount {
  std::size_t count = 0;
  std::error_code err;
};

// One per process; every request task and the watcher share it, and every operation takes its lock.
class activity {
 public:
  activity(std::chrono::nanoseconds holdMax, std::function<monoClock::time_point()> clock);

  // Sets the last activity to the current instant. Any thread.
  void touch();

  // hold true adds or renews the hold id with an expiry of now plus holdMax (renewing is allowed at the
  // limit); false releases it, and an id without a hold is no error. Either counts as activity. Returns
  // the number of live holds after the change. Fails only with errTooManyHolds, for a new id while
  // maxHolds holds are live; then nothing changes, the last activity included, and count is the current
  // number. Any thread.
  holdCount setHold(std::string_view id, bool hold);

  // Returns true when no live hold exists and more than span has passed since the last activity. Any
  // thread.
  bool idle(std::chrono::nanoseconds span);

 private:
  // Removes every hold whose expiry is not after the current instant.
  void pruneLocked();

  const std::function<monoClock::time_point()> now;
  const std::chrono::nanoseconds holdMax;
  std::mutex mu;  // guards last and holds
  monoClock::time_point last;
  std::map<std::string, monoClock::time_point, std::less<>> holds;  // hold id -> expiry
};

// Returns a tracker with no holds whose last activity is the clock's current instant. holdMax may be as
// large as nanoseconds::max(); expiries then saturate instead of overflowing.
std::shared_ptr<activity> newActivity(std::chrono::nanoseconds holdMax,
                                      std::function<monoClock::time_point()> clock = monoClock::now);

// How the watcher waits between its checks: sleeps until the deadline and returns true, or returns false
// as soon as the shutdown context has ended, even before the deadline.
using idleWait = std::function<bool(monoClock::time_point deadline)>;

// Checks act.idle(idlePeriod) at start + interval, start + 2 * interval, ... and, on the first check that
// answers true, calls onIdle once and returns. Returns at once, without calling onIdle, when idlePeriod
// is 0 or less, and as soon as waitUntil reports the end of the shutdown context. interval must be
// positive. Runs on the caller's thread, waiting only in waitUntil; onIdle runs there too.
void watchIdle(const idleWait& waitUntil, activity& act, std::chrono::nanoseconds idlePeriod,
               std::chrono::nanoseconds interval, const std::function<void()>& onIdle);

}  // namespace dirgate
