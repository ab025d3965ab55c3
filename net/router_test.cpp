#include "net/router.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "net/http.h"

namespace dirgate::net {
namespace {

// The service's route table, in its registration order; a route's id is its row.
router serviceRoutes() {
  router rt;
  rt.add("GET", "/health", 0);
  rt.add("POST", "/v1/list", 1);
  rt.add("POST", "/v1/stat", 2);
  rt.add("POST", "/v1/ensure_project", 3);
  rt.add("POST", "/v1/cleanup_project", 4);
  rt.add("POST", "/v1/keepalive", 5);
  return rt;
}

request makeRequest(std::string_view method, std::string_view target, unsigned version = 11) {
  request r;
  r.method = method;
  r.target = target;
  r.version = version;
  return r;
}

std::string describe(const request& r) { return r.method + " " + testing::PrintToString(r.target); }

// Routes the request and writes the router's own answer, as the front handler does.
responseWriter answer(const router& rt, const request& r) {
  responseWriter w;
  writeRouterAnswer(w, r, rt.find(r));
  return w;
}

TEST(router, matchesByMethodAndDecodedPath) {
  struct row {
    std::string_view method, target;
    std::size_t id;
  };
  const row rows[] = {
      {"GET", "/health", 0},
      {"HEAD", "/health", 0},
      {"GET", "/health?verbose=1", 0},
      {"POST", "/v1/list", 1},
      {"POST", "/v1/stat", 2},
      {"POST", "/v1/ensure_project", 3},
      {"POST", "/v1/cleanup_project", 4},
      {"POST", "/v1/keepalive", 5},
      {"POST", "/v1/list?x=1&y=/../z", 1},
      {"POST", "/v1/%6cist", 1},
      {"POST", "/v1/%6C%69%73%74", 1},
      {"POST", "/%761/stat", 2},
      {"POST", "/v1/ensure%5Fproject", 3},
  };
  const router rt = serviceRoutes();
  for (const row& c : rows) {
    const request r = makeRequest(c.method, c.target);
    SCOPED_TRACE(describe(r));
    const router::match m = rt.find(r);
    ASSERT_EQ(m.kind, router::outcome::matched);
    EXPECT_EQ(m.id, c.id);
    // A match leaves the answer to the endpoint: the router writes nothing.
    responseWriter w;
    writeRouterAnswer(w, r, m);
    EXPECT_EQ(w.status(), 0);
    EXPECT_TRUE(w.headers().empty());
    EXPECT_EQ(w.body(), "");
  }
}

TEST(router, otherMethodOnAKnownPathIs405) {
  struct row {
    std::string_view method, target, allow;
  };
  const row rows[] = {
      {"POST", "/health", "GET, HEAD"},
      {"PUT", "/health", "GET, HEAD"},
      {"get", "/health", "GET, HEAD"},  // methods are compared with their letter case
      {"head", "/health", "GET, HEAD"},
      {"Get", "/health", "GET, HEAD"},
      {"GET", "/v1/list", "POST"},
      {"HEAD", "/v1/list", "POST"},  // HEAD rides only on GET routes
      {"OPTIONS", "/v1/list", "POST"},
      {"DELETE", "/v1/keepalive", "POST"},
      {"post", "/v1/list", "POST"},
      {"GET", "/v1/%73tat", "POST"},
  };
  const router rt = serviceRoutes();
  for (const row& c : rows) {
    const request r = makeRequest(c.method, c.target);
    SCOPED_TRACE(describe(r));
    const responseWriter w = answer(rt, r);
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.headerValue("Allow"), c.allow);
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headerValue("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers().size(), 3u);
    EXPECT_EQ(w.body(), "Method Not Allowed\n");
  }
}

TEST(router, unknownPathIs404) {
  struct row {
    std::string_view method, target;
  };
  const row rows[] = {
      {"POST", "/v1/lists"},
      {"POST", "/v1/lis"},
      {"POST", "/V1/list"},
      {"GET", "/HEALTH"},
      {"POST", "/v1"},
      {"GET", "/"},
      {"POST", "/v1%2flist"},  // an escaped slash stays inside its element
      {"POST", "/v1%2Flist"},
      {"POST", "/v1/list%2f"},
      {"GET", "/health%00"},
      {"GET", "/health/"},  // a trailing slash is clean, so no redirect, and no route has it
      {"POST", "/v1/list/"},
      {"POST", "/v1/list/x"},
      {"get", "/nowhere"},
  };
  const router rt = serviceRoutes();
  for (const row& c : rows) {
    const request r = makeRequest(c.method, c.target);
    SCOPED_TRACE(describe(r));
    const responseWriter w = answer(rt, r);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headerValue("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers().size(), 2u);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
}

TEST(router, starTargetIs400WithoutBody) {
  struct row {
    std::string_view method;
    unsigned version;
    bool close;
  };
  const row rows[] = {
      {"GET", 11, true}, {"POST", 11, true}, {"OPTIONS", 11, true}, {"get", 11, true},
      {"GET", 10, false}, {"POST", 10, false},
  };
  const router rt = serviceRoutes();
  for (const row& c : rows) {
    const request r = makeRequest(c.method, "*", c.version);
    SCOPED_TRACE(describe(r) + " HTTP/1." + std::to_string(c.version % 10));
    const responseWriter w = answer(rt, r);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.headerValue("Connection"), c.close ? "close" : "");
    EXPECT_EQ(w.headers().size(), c.close ? 1u : 0u);
  }
}

TEST(router, uncleanPathRedirectsToCleanOne) {
  struct row {
    std::string_view target, location;
  };
  const row rows[] = {
      {"/v1//list", "/v1/list"},
      {"//v1/list", "/v1/list"},
      {"/v1/./list?x=1", "/v1/list?x=1"},
      {"/a/../health", "/health"},
      {"/v1/../../v1/list", "/v1/list"},
      {"/..", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/health/.", "/health"},
      {"/v1/list/..", "/v1"},
      // A trailing slash survives the cleaning.
      {"/v1//list/", "/v1/list/"},
      {"/health/./", "/health/"},
      {"/a/b/../", "/a/"},
      {"/a/../", "/"},
      // The query goes along untouched, whatever it holds.
      {"/v1//list?a=1&b=/../c//d", "/v1/list?a=1&b=/../c//d"},
      // Escapes stay as sent; the cleaned path is a target again.
      {"/v1//%6cist", "/v1/%6cist"},
      {"/a//b%20c", "/a/b%20c"},
      // Whether a route exists for the cleaned path does not matter.
      {"/nowhere//x", "/nowhere/x"},
  };
  const router rt = serviceRoutes();
  for (const row& c : rows) {
    for (std::string_view method : {"GET", "HEAD", "POST", "PUT"}) {
      const request r = makeRequest(method, c.target);
      SCOPED_TRACE(describe(r));
      const router::match m = rt.find(r);
      ASSERT_EQ(m.kind, router::outcome::redirect);
      EXPECT_EQ(m.location, c.location);
      const responseWriter w = answer(rt, r);
      EXPECT_EQ(w.status(), 307);
      EXPECT_EQ(w.headerValue("Location"), c.location);
      if (method == "GET" || method == "HEAD") {
        EXPECT_EQ(w.headerValue("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(w.headers().size(), 2u);
      } else {
        EXPECT_EQ(w.headers().size(), 1u);
      }
      if (method == "GET") {
        EXPECT_NE(w.body().find("<a href=\""), std::string::npos) << w.body();
        EXPECT_EQ(w.body().back(), '\n');
      } else {
        EXPECT_EQ(w.body(), "");
      }
    }
  }
}

// Browsers take a backslash in a path for a slash, and a Location that begins with two of either for a
// link to another host. The cleaned path never begins with "//"; a leading backslash is escaped, with the
// others of that path, so that the link stays on this host and still names the same path.
TEST(router, redirectStaysOnSite) {
  struct row {
    std::string_view target, location;
  };
  const row rows[] = {
      {"/\\evil.example/./", "/%5Cevil.example/"},
      {"/./\\evil.example", "/%5Cevil.example"},
      {"//\\evil.example/.", "/%5Cevil.example"},
      {"/x/../\\evil.example", "/%5Cevil.example"},
      {"/\\\\evil.example//", "/%5C%5Cevil.example/"},
      {"/\\/evil.example/./", "/%5C/evil.example/"},
      {"/\\evil\\x/./", "/%5Cevil%5Cx/"},
      {"/\\evil.example/./?next=/\\y", "/%5Cevil.example/?next=/\\y"},
      {"//evil.example", "/evil.example"},
      {"///evil.example/./", "/evil.example/"},
      {"/.//evil.example", "/evil.example"},
      {"/..//evil.example", "/evil.example"},
      {"/x/..//evil.example", "/evil.example"},
      {"/%2F/evil.example/./", "/%2F/evil.example/"},
      {"/%5Cevil.example/./", "/%5Cevil.example/"},
      // Backslashes further on leave the link on this host, so those redirects are as they were.
      {"/a/\\evil.example/./", "/a/\\evil.example/"},
      {"/a\\b//c", "/a\\b/c"},
  };
  const router rt = serviceRoutes();
  for (const row& c : rows) {
    const request r = makeRequest("GET", c.target);
    SCOPED_TRACE(describe(r));
    const responseWriter w = answer(rt, r);
    ASSERT_EQ(w.status(), 307);
    const std::string_view location = w.headerValue("Location");
    EXPECT_EQ(location, c.location);
    EXPECT_FALSE(location.starts_with("//") || location.starts_with("/\\")) << location;
    EXPECT_NE(rt.find(makeRequest("GET", location)).kind, router::outcome::redirect) << "not clean: " << location;
  }
}

// The link in the body is HTML: the location is escaped there, so a query cannot end the attribute.
TEST(router, redirectBodyEscapesTheLocation) {
  struct row {
    std::string_view target, href;
  };
  const row rows[] = {
      {"/v1//list", R"(<a href="/v1/list">)"},
      {"/v1//list?a=1&b=2", R"(<a href="/v1/list?a=1&amp;b=2">)"},
      {"/x//y?q=\"><script>", R"(<a href="/x/y?q=&#34;&gt;&lt;script&gt;">)"},
      {"/x//y?q='", R"(<a href="/x/y?q=&#39;">)"},
  };
  const router rt = serviceRoutes();
  for (const row& c : rows) {
    const request r = makeRequest("GET", c.target);
    SCOPED_TRACE(describe(r));
    const responseWriter w = answer(rt, r);
    EXPECT_EQ(w.status(), 307);
    EXPECT_NE(w.body().find(c.href), std::string::npos) << w.body();
    EXPECT_EQ(w.body().find("<script"), std::string::npos) << w.body();
  }
}

// The redirect comes before route matching, so a wrong method on an unclean path still learns the clean one.
TEST(router, redirectComesBeforeMethodCheck) {
  const router rt = serviceRoutes();
  const responseWriter w = answer(rt, makeRequest("GET", "/v1//list"));
  EXPECT_EQ(w.status(), 307);
  EXPECT_EQ(w.headerValue("Location"), "/v1/list");
  EXPECT_EQ(w.headerValue("Allow"), "");
}

}  // namespace
}  // namespace dirgate::net
