#include "base/pathclean.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

using namespace std::string_view_literals;

std::string printable(std::string_view s) { return testing::PrintToString(std::string(s)); }

struct row {
  std::string_view in, want;
};

TEST(cleanPath, rootedPaths) {
  const row rows[] = {
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"/home/u", "/home/u"},
      {"/home/u/", "/home/u"},
      {"//home//u/./x/..", "/home/u"},
      {"/a//b///c", "/a/b/c"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/abc/../def", "/def"},
      {"/a/b/c/../../d", "/a/d"},
      {"/a/b/../../..", "/"},
      // The root is its own parent.
      {"/..", "/"},
      {"/../", "/"},
      {"/../a", "/a"},
      {"/../../a/..", "/"},
      {"/a/../../b", "/b"},
      {"//..//..//x", "/x"},
      // Dots are only special as whole elements.
      {"/...", "/..."},
      {"/.a/..b/b../a.", "/.a/..b/b../a."},
      {"/a/.../..", "/a"},
      // Only '/' separates; other bytes, NUL included, are element text.
      {"/a\\..\\b", "/a\\..\\b"},
      {"/a\\/../b", "/b"},
      {"/\xFF/./\xC3\xA9", "/\xFF/\xC3\xA9"},
      {"/a\0b/../c"sv, "/c"},
      {"/a/\0/.."sv, "/a"},
      {"/.\0/..\0"sv, "/.\0/..\0"sv},
      {"/\0"sv, "/\0"sv},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in));
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(cleanPath, relativePaths) {
  const row rows[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {".//./", "."},
      {"a", "a"},
      {"a/", "a"},
      {"a//b/./c/", "a/b/c"},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../", "."},
      {"a/b/..", "a"},
      {"~/x", "~/x"},
      {"~/../x", "x"},
      // A ".." with nothing before it to drop stays at the start of a relative path.
      {"..", ".."},
      {"../", ".."},
      {"./..", ".."},
      {"../..", "../.."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"a/b/../../..", ".."},
      {"../a/..", ".."},
      {"../a/../..", "../.."},
      {"../../a/b/../c", "../../a/c"},
      {"x/../../y/../z", "../z"},
      {"..a/../b", "b"},
      {"a\0/.."sv, "."},
      {"\0"sv, "\0"sv},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in));
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

// The cleaning rules read as a stack of elements: an independent statement of what a clean path is.
std::string cleanByStack(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view el = p.substr(i, slash - i);
    i = slash + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(el);
      }
      continue;
    }
    kept.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

// All paths of up to seven bytes over '/', '.', 'a' and NUL: the result matches the stack reading and is a
// fixed point.
TEST(cleanPath, agreesWithElementStackOnAllShortPaths) {
  const char alphabet[] = {'/', '.', 'a', '\0'};
  std::vector<std::string> level{""};
  int mismatches = 0;
  for (int len = 0; len <= 7 && mismatches < 10; ++len) {
    std::vector<std::string> next;
    for (const std::string& p : level) {
      const std::string got = cleanPath(p);
      const std::string want = cleanByStack(p);
      if (got != want || cleanPath(got) != got) {
        ++mismatches;
        ADD_FAILURE() << printable(p) << " cleans to " << printable(got) << ", want " << printable(want)
                      << ", cleaned again " << printable(cleanPath(got));
      }
      for (char c : alphabet) next.push_back(p + c);
    }
    level = std::move(next);
  }
}

TEST(parentPath, dropsTheLastElement) {
  const row rows[] = {
      {"/", "/"},
      {"/a", "/"},
      {"/a/b", "/a"},
      {"/home/u/projects/x", "/home/u/projects"},
      {"a", "."},
      {"a/b", "a"},
      {".", "."},
      {"../a", ".."},
      {"/a\0b/c"sv, "/a\0b"sv},
      {"/a/b\0/c"sv, "/a/b\0"sv},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in));
    EXPECT_EQ(parentPath(c.in), c.want);
  }
}

// Callers climb with parentPath until it stops changing; that point must come, at "/" or ".".
TEST(parentPath, climbingEndsAtRootOrDot) {
  const row rows[] = {{"/home/u/a/b", "/"}, {"/", "/"}, {"a/b/c", "."}};
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in));
    std::string p(c.in);
    int steps = 0;
    for (std::string up = parentPath(p); up != p && steps < 20; up = parentPath(p), ++steps) p = up;
    EXPECT_LT(steps, 20);
    EXPECT_EQ(p, c.want);
  }
}

}  // namespace
}  // namespace base
