/*
 * Runs the three request-target functions over tables of literal inputs and compares each result
 * with the wanted one, without a socket or server. The tables overlap on purpose: an authority
 * that targetAuthority hands back unchecked, such as "user@x", is refused by originTarget through
 * validHost.
 */
#include "net/target.h"

#include <gtest/gtest.h>

namespace dirgate::net {
namespace {

TEST(originTarget, keepsOriginFormAndReducesAbsoluteForm) {
  struct row {
    std::string_view target;
    std::optional<std::string> want;
  };
  const row rows[] = {
      {"/health", "/health"},
      {"/v1/list?x=%20", "/v1/list?x=%20"},
      {"*", "*"},
      {"/a%2", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a?q=%zz", "/a?q=%zz"},  // the query is the application's business
      {"", std::nullopt},
      {"health", std::nullopt},
      {"http://x/health", "/health"},
      {"HTTP://127.0.0.1:8080/v1/list?a=b", "/v1/list?a=b"},
      {"https://[::1]:80/health", "/health"},
      {"http://x", "/"},
      {"http://x?a", "/?a"},
      {"http://x/%zz", std::nullopt},
      {"http:///health", std::nullopt},
      {"http://user@x/health", std::nullopt},
      {"http://x#f/health", std::nullopt},
      {"ftp://x/health", std::nullopt},
      {"http:/x/health", std::nullopt},
      {"//x/health", "//x/health"},  // origin form with an empty first element, for the router to judge
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(originTarget(r.target), r.want);
  }
}

TEST(targetAuthority, isWhatStandsBetweenSchemeAndPath) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"/v1/list", ""},
      {"*", ""},
      {"//evil.example/v1/list", ""},  // origin form: the router's business
      {"http://evil.example:8080/v1/list", "evil.example:8080"},
      {"HTTPS://[::1]:8080?x=1", "[::1]:8080"},
      {"http://127.0.0.1", "127.0.0.1"},
      {"http:///v1/list", ""},
      {"http://user@x/health", "user@x"},  // originTarget refuses it
      {"ftp://x/health", ""},
  };
  for (const auto& [target, want] : rows) {
    SCOPED_TRACE(target);
    EXPECT_EQ(targetAuthority(target), want);
  }
}

TEST(validHost, acceptsHostCharactersOnly) {
  for (std::string_view ok : {"", "x", "127.0.0.1:8080", "[::1]:80", "[::1]", "x:", "a-b.example_1~"}) {
    EXPECT_TRUE(validHost(ok)) << ok;
  }
  // "::1" fails because its first colon ends an empty name, leaving ":1" as the port. "x:" passes
  // above, since an empty port has no character to refuse.
  for (std::string_view bad : {"x y", "x/y", "x@y", "x\ty", "x\"", "x\x7f", "\xc3\xa9", "x:port", "x:80:80",
                               "[::1", "[::1]x", "::1", "[a b]"}) {
    EXPECT_FALSE(validHost(bad)) << bad;
  }
}

}  // namespace
}  // namespace dirgate::net
