#include "dirgate/idle.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "dirgate/errors.h"

namespace dirgate {
namespace {

using std::chrono::nanoseconds;
using timePoint = monoClock::time_point;
using rep = nanoseconds::rep;

// A hold lifetime of a huge minute count is nanoseconds::max(); adding it to an instant must pin the
// expiry at the far end instead of wrapping into the past.
timePoint addSaturating(timePoint t, nanoseconds d) {
  rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? timePoint::max() : timePoint::min();
  }
  return timePoint(nanoseconds(sum));
}

// Only an injected clock can put two instants that far apart, but the difference must still not overflow.
nanoseconds subSaturating(timePoint a, timePoint b) {
  rep diff = 0;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff)) {
    return a > b ? nanoseconds::max() : nanoseconds::min();
  }
  return nanoseconds(diff);
}

// The n-th tick after start; pinned at the far end rather than wrapping for absurd intervals.
timePoint tickAt(timePoint start, std::int64_t n, nanoseconds interval) {
  rep offset = 0;
  if (__builtin_mul_overflow(n, interval.count(), &offset)) return timePoint::max();
  return addSaturating(start, nanoseconds(offset));
}

}  // namespace

activity::activity(nanoseconds holdMax, std::function<timePoint()> clock)
    : now(std::move(clock)), holdMax(holdMax), last(now()) {}

std::shared_ptr<activity> newActivity(nanoseconds holdMax, std::function<timePoint()> clock) {
  return std::make_shared<activity>(holdMax, std::move(clock));
}

void activity::touch() {
  std::scoped_lock lock(mu);
  last = now();
}

holdCount activity::setHold(std::string_view id, bool hold) {
  std::scoped_lock lock(mu);
  pruneLocked();
  if (hold) {
    auto it = holds.find(id);
    if (it == holds.end() && holds.size() >= maxHolds) {
      return {holds.size(), fixedError::errTooManyHolds};
    }
    timePoint t = now();
    timePoint expiry = addSaturating(t, holdMax);
    if (it == holds.end()) {
      holds.emplace(std::string(id), expiry);
    } else {
      it->second = expiry;
    }
    last = t;
  } else {
    if (auto it = holds.find(id); it != holds.end()) holds.erase(it);
    last = now();
  }
  return {holds.size(), {}};
}

void activity::pruneLocked() {
  timePoint t = now();
  std::erase_if(holds, [t](const auto& h) { return h.second <= t; });
}

bool activity::idle(nanoseconds span) {
  std::scoped_lock lock(mu);
  pruneLocked();
  if (!holds.empty()) return false;
  return subSaturating(now(), last) > span;
}

void watchIdle(const idleWait& waitUntil, activity& act, nanoseconds idlePeriod, nanoseconds interval,
               const std::function<void()>& onIdle) {
  if (idlePeriod <= nanoseconds::zero()) return;

  // Deadlines are multiples of the interval from the start, so the time a check takes doesn't push
  // later ticks back. No check at the start itself: the service has only just become active.
  const timePoint start = monoClock::now();
  std::int64_t n = 1;
  for (;;) {
    if (!waitUntil(tickAt(start, n, interval))) return;
    if (act.idle(idlePeriod)) {
      onIdle();
      return;
    }
    // After a long stall (a stopped process, a slow check) skip the ticks already missed instead of
    // running them back to back.
    const nanoseconds elapsed = monoClock::now() - start;
    n = std::max(n + 1, static_cast<std::int64_t>(elapsed / interval) + 1);
  }
}

}  // namespace dirgate
