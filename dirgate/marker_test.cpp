/*
 * Checks that the names privateName makes are distinct across threads, stay within the longest
 * file name, and are recognised by isPrivateNameOf and isMarkerLeftover. Generated names go
 * straight to both predicates, and hand-written ones then probe the edges of the format. The tests
 * work on strings alone and touch no folder.
 */
#include "dirgate/marker.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dirgate {
namespace {

TEST(privateName, isFreshForEveryCallFromAnyThread) {
  constexpr int threads = 4, each = 2000;
  std::vector<std::vector<std::string>> got(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      // Each thread appends to its own vector and the outer one keeps its size, so no lock is
      // needed.
      for (int i = 0; i < each; ++i) got[t].push_back(privateName("p.Vesk"));
    });
  for (auto& th : ts) th.join();
  std::set<std::string> all;
  for (const auto& names : got)
    for (const std::string& n : names) {
      EXPECT_TRUE(isPrivateNameOf(n, "p.Vesk")) << n;
      EXPECT_TRUE(isMarkerLeftover(n)) << n;
      all.insert(n);
    }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * each));
}

TEST(privateName, keepsWithinTheLongestName) {
  // Of these 255 bytes privateName keeps 230, all 'x'. The extension is lost, so isMarkerLeftover
  // can accept the result only by its kept length.
  const std::string longest = std::string(250, 'x') + ".Vesk";
  const std::string p = privateName(longest);
  EXPECT_EQ(p.size(), 255u);
  EXPECT_TRUE(isPrivateNameOf(p, longest));
  EXPECT_TRUE(isMarkerLeftover(p));
  EXPECT_FALSE(isPrivateNameOf(p, std::string(250, 'y') + ".Vesk"));
}

TEST(isMarkerLeftover, tellsLeftoversFromLookAlikes) {
  struct row {
    const char* entry;
    bool leftover;
  };
  const row rows[] = {
      {"p.Vesk.dirgate-0123456789abcdef", true},
      {"P.VESK.dirgate-0123456789abcdef", true},
      {".vesk.dirgate-0123456789abcdef", true},
      {"p.Vesk.dirgate-0123456789abcde", false},    // 15 digits
      {"p.Vesk.dirgate-0123456789abcdef0", false},  // 17 digits
      {"p.Vesk.dirgate-0123456789ABCDEF", false},   // never made in upper case
      {"p.Vesk.dirgate_0123456789abcdef", false},
      {"p.txt.dirgate-0123456789abcdef", false},
      {"p.Vesk", false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(isMarkerLeftover(c.entry), c.leftover);
  }
  EXPECT_TRUE(isPrivateNameOf("p.Vesk.dirgate-0123456789abcdef", "p.Vesk"));
  EXPECT_FALSE(isPrivateNameOf("p.Vesk.dirgate-0123456789abcdef", "q.Vesk"));
  // The extension matches in any letter case, but the original name must match byte for byte.
  EXPECT_FALSE(isPrivateNameOf("p.Vesk.dirgate-0123456789abcdef", "p.vesk"));
}

}  // namespace
}  // namespace dirgate
