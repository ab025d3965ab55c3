// Fuzzes the router with arbitrary methods and targets. The first input byte picks the method from a
// small set (or takes the next bytes up to a NUL as the method); the rest is the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/router.h"
#include "fuzz/support.h"

namespace {

using fuzzing::check;

using dirgate::net::request;
using dirgate::net::responseWriter;
using dirgate::net::router;

// The lambda builds the table on the first call and later inputs reuse it. The five POST paths are
// numbered 1 to 5, after 0 for /health.
const router& theRouter() {
  static const router r = [] {
    router rt;
    const char* posts[] = {"/v1/list", "/v1/stat", "/v1/ensure_project", "/v1/cleanup_project", "/v1/keepalive"};
    rt.add("GET", "/health", 0);
    for (std::size_t i = 0; i < 5; ++i) rt.add("POST", posts[i], i + 1);
    return rt;
  }();
  return r;
}

// The first byte is taken to be the leading slash and is skipped unseen; an empty path never
// enters the loop and returns false.
bool hasDotOrEmptyElement(std::string_view path) {
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view el = path.substr(start, end - start);
    const bool last = end == path.size();
    // Splitting "/a//b" gives "a", "" and "b", and the empty one in the middle returns true. In
    // "/a/" the empty element comes last, so a trailing slash passes.
    if (el == "." || el == ".." || (el.empty() && !last)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* methods[] = {"GET", "HEAD", "POST", "PUT", "get", "OPTIONS"};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  request r;
  if (data[0] < 6) {
    r.method = methods[data[0]];
  } else {
    // With 6 as the first byte, "PUT", a NUL and "/a" give method PUT and target "/a". Without a
    // NUL the method takes everything and the target is empty.
    std::size_t nul = in.find('\0');
    r.method = std::string(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  r.target = std::string(in);
  // Only first bytes from 0x80 up give HTTP/1.0, so the methods picked from the list run as
  // HTTP/1.1.
  r.version = data[0] & 0x80 ? 10 : 11;

  const router::match m = theRouter().find(r);
  responseWriter w;
  dirgate::net::writeRouterAnswer(w, r, m);
  switch (m.kind) {
    case router::outcome::matched:
      // Status 0 is how responseWriter marks that nothing was sent, so writeRouterAnswer must have
      // left a match alone.
      check(w.status() == 0, "a matched request got a router answer");
      check(!hasDotOrEmptyElement(r.path()), "a path in unclean form matched a route");
      break;
    case router::outcome::starTarget:
      check(r.target == "*", "only the target * gets the star answer");
      check(w.status() == 400 && w.body().empty(), "the star answer is 400 without a body");
      break;
    case router::outcome::redirect: {
      check(w.status() == 307, "a redirect is 307");
      // The location is clean: routing it again never redirects a second time.
      request again = r;
      again.target = m.location;
      check(theRouter().find(again).kind != router::outcome::redirect, "the redirect target is not clean");
      // rfind from position 0 can match only at the start, which makes it a prefix test. Targets
      // without a leading slash are exempt.
      check(m.location.rfind('/', 0) == 0 || r.path().empty() || r.path().front() != '/',
            "a rooted path redirects to a rooted path");
      check(!m.location.starts_with("//") && !m.location.starts_with("/\\"),
            "a redirect that browsers read as a link to another host");
      break;
    }
    case router::outcome::methodNotAllowed:
      check(w.status() == 405 && w.body() == "Method Not Allowed\n", "405 answer");
      check(m.allow == "GET, HEAD" || m.allow == "POST", "Allow lists the route's methods");
      break;
    case router::outcome::notFound:
      check(w.status() == 404 && w.body() == "404 page not found\n", "404 answer");
      break;
  }
  return 0;
}
