#include "net/room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirgate::net {
namespace {

using std::chrono::seconds;

TEST(pickToClose, prefersClosingThenHeadThenIdleAndNeverBusy) {
  const auto t = std::chrono::steady_clock::time_point{} + seconds(1000);
  struct row {
    std::string name;
    std::vector<connectionPhase> conns;  // in accept order
    int want;                            // index, or -1 for none
  };
  const row rows[] = {
      {"nothing open", {}, -1},
      {"all busy", {{phase::busy, t}, {phase::busy, t - seconds(9)}}, -1},
      {"oldest head wins over idle", {{phase::idle, t - seconds(50)}, {phase::head, t - seconds(1)}, {phase::head, t - seconds(2)}}, 2},
      {"closing first", {{phase::head, t - seconds(9)}, {phase::closing, t}, {phase::idle, t - seconds(99)}}, 1},
      {"longest idle when no head", {{phase::busy, t - seconds(99)}, {phase::idle, t - seconds(3)}, {phase::idle, t - seconds(7)}}, 2},
      {"ties go to the earlier accepted", {{phase::head, t}, {phase::head, t}}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = pickToClose(r.conns.begin(), r.conns.end(), [](const connectionPhase& p) -> const connectionPhase& { return p; });
    EXPECT_EQ(got == r.conns.end() ? -1 : static_cast<int>(got - r.conns.begin()), r.want);
  }
}

}  // namespace
}  // namespace dirgate::net
