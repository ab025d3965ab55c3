/*
 * Checks which connection pickToClose gives up, and through it the ranks of evictionRank and the
 * phases inProgress protects. Each row lists connections as phases with ages and the index
 * expected back. No sockets or clocks are involved.
 */
#include "net/room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirgate::net {
namespace {

using std::chrono::seconds;

TEST(pickToClose, closesWhatWaitsForItsClientAndNeverARequestInProgress) {
  // A fixed instant far enough from the epoch that the largest age used, 500 s, can be subtracted
  // from it.
  const auto t = std::chrono::steady_clock::time_point{} + seconds(1000);
  // A connection: its phase, when it entered it, when it was accepted, and whether it carried the token.
  auto c = [&](phase ph, int sinceAgo, int bornAgo, bool trusted, bool answered = false, bool begun = false) {
    // Ages count backwards, so a larger number is an earlier time, which wins within a rank.
    return connectionPhase{ph, t - seconds(sinceAgo), t - seconds(bornAgo), trusted, answered, begun};
  };
  struct row {
    std::string name;
    std::vector<connectionPhase> conns;  // in accept order
    int want;                            // index, or -1 for none
  };
  // The time that decides depends on the token. Without it the accept time does: ages 1, 5 and 9
  // pick index 2. With it the time in the phase does: 3, 7 and 5 pick index 1.
  const row rows[] = {
      {"nothing open", {}, -1},
      {"every request in progress",
       {c(phase::body, 9, 9, true), c(phase::handler, 50, 60, true), c(phase::answer, 1, 70, true)}, -1},
      {"without the token before any with it, whatever its phase",
       {c(phase::idle, 500, 500, true), c(phase::closing, 1, 2, true), c(phase::idle, 1, 3, false)}, 2},
      {"the oldest accepted without the token, not the one that changed phase last",
       {c(phase::head, 0, 1, false), c(phase::idle, 0, 5, false), c(phase::answer, 9, 9, false)}, 2},
      {"an answer to a client without the token is not in progress",
       {c(phase::handler, 9, 9, true), c(phase::answer, 9, 9, false)}, 1},
      {"draining after the answer before a next head", {c(phase::head, 30, 30, true), c(phase::drain, 1, 1, true)}, 1},
      {"closing and draining by time in phase",
       {c(phase::drain, 3, 3, true), c(phase::closing, 7, 7, true), c(phase::drain, 5, 5, true)}, 1},
      {"waiting for a next head before idle", {c(phase::idle, 50, 50, true), c(phase::head, 1, 80, true)}, 1},
      {"longest idle last of all", {c(phase::idle, 3, 3, true), c(phase::idle, 7, 7, true)}, 1},
      {"ties go to the earlier accepted", {c(phase::head, 0, 0, false), c(phase::head, 0, 0, false)}, 0},
      {"without the token: one already answered before a silent one, however young",
       {c(phase::head, 50, 50, false), c(phase::idle, 1, 1, false, true)}, 1},
      {"without the token: a silent one before one whose first head is on its way",
       {c(phase::head, 50, 50, false, false, true), c(phase::head, 1, 1, false)}, 1},
      {"a head on its way still goes before any connection with the token",
       {c(phase::idle, 500, 500, true), c(phase::head, 1, 1, false, false, true)}, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The return type is spelled out because a plain lambda would return a copy of each element.
    auto got = pickToClose(r.conns.begin(), r.conns.end(), [](const connectionPhase& p) -> const connectionPhase& { return p; });
    // The end iterator means none and becomes -1, also for an empty list.
    EXPECT_EQ(got == r.conns.end() ? -1 : static_cast<int>(got - r.conns.begin()), r.want);
  }
}

}  // namespace
}  // namespace dirgate::net
