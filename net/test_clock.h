// A clock that moves only when a test says so, and the timer type over it, so that a session's deadlines
// can be driven without waiting: timers of this clock are checked whenever the io_context polls.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>
#include <cstdint>

namespace dirgate::net {

struct manualClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<manualClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(offset); }
  static inline duration offset{};  // moved by the test, on the thread that runs the io_context
};

struct manualWait {
  static manualClock::duration to_wait_duration(const manualClock::duration&) { return {}; }
  static manualClock::duration to_wait_duration(const manualClock::time_point&) { return {}; }
};

using manualTimer = boost::asio::basic_waitable_timer<manualClock, manualWait>;

}  // namespace dirgate::net
