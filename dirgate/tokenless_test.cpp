/*
 * Holds the check for requests without a token to one table of header sets, each with the answer
 * expected at port 8080. The table runs twice, straight through allowedWithoutToken and then
 * through api::authorized on a service without a token and one with it, so a row added to it
 * extends both tests. Port 80 has cases of its own, since an Origin may go without its port there.
 * The tests share only constant data, so their order does not matter.
 */
#include "dirgate/tokenless.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "dirgate/api.h"
#include "dirgate/config.h"
#include "slogger/slogger.h"

namespace dirgate {
namespace {

// The method and target are fixed because allowedWithoutToken reads only the authority and the
// headers. The version is 11 for HTTP/1.1 and 10 for HTTP/1.0; an empty authority skips the
// authority check.
net::request withHeaders(std::vector<net::header> hs, unsigned version = 11, std::string authority = "") {
  net::request r;
  r.method = "POST";
  r.target = "/v1/ensure_project";
  r.authority = std::move(authority);
  r.version = version;
  r.headers = std::move(hs);
  return r;
}

// The members with defaults come last so that a row can stop at allowed. A row that needs an
// authority must write the version before it, as initialization goes by position.
struct row {
  const char* name;
  std::vector<net::header> headers;
  bool allowed;
  unsigned version = 11;
  std::string authority = "";  // of an absolute-form target
};

// What browsers, curl and scripts send, at port 8080.
const std::vector<row> rows = {
    {"curl at 127.0.0.1", {{"Host", "127.0.0.1:8080"}, {"User-Agent", "curl/7.88.1"}, {"Accept", "*/*"}}, true},
    {"curl at localhost", {{"Host", "localhost:8080"}, {"Accept", "*/*"}}, true},
    {"IPv6 loopback host", {{"Host", "[::1]:8080"}}, true},
    {"host name in capitals", {{"Host", "LOCALHOST:8080"}}, true},
    {"HTTP/1.0 without Host", {}, true, 10},
    {"same-origin page",
     {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}},
     true},
    {"same-origin page at localhost",
     {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}},
     true},
    {"address typed into the browser", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "none"}}, true},
    {"header names in lower case", {{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}}, true},
    // Scripts and small clients that write the head themselves leave the port out.
    {"loopback address without port", {{"Host", "127.0.0.1"}}, true},
    {"localhost without port", {{"Host", "localhost"}}, true},
    {"IPv6 loopback without port", {{"Host", "[::1]"}}, true},
    {"absolute-form target at the service", {{"Host", "127.0.0.1:8080"}}, true, 11, "127.0.0.1:8080"},
    {"absolute-form target at localhost without port", {{"Host", "127.0.0.1:8080"}}, true, 11, "localhost"},
    {"absolute-form target, HTTP/1.0 without Host", {}, true, 10, "[::1]:8080"},

    {"cross-site fetch",
     {{"Host", "127.0.0.1:8080"},
      {"Origin", "https://evil.example"},
      {"Sec-Fetch-Site", "cross-site"},
      {"Sec-Fetch-Mode", "no-cors"},
      {"Content-Type", "text/plain;charset=UTF-8"}},
     false},
    {"cross-site Origin alone", {{"Host", "127.0.0.1:8080"}, {"Origin", "https://evil.example"}}, false},
    {"Sec-Fetch-Site cross-site alone", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false},
    {"same-site: another port of the same address",
     {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:3000"}, {"Sec-Fetch-Site", "same-site"}},
     false},
    {"Sec-Fetch-Site same-site alone", {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-site"}}, false},
    {"Sec-Fetch-Site in capitals", {{"Host", "127.0.0.1:8080"}, {"sec-fetch-site", "Cross-Site"}}, false},
    {"opaque origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false},
    {"own address over https", {{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}}, false},
    {"own address, other port", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8081"}}, false},
    {"own address without port", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1"}}, false},
    {"origin with a path", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080/"}}, false},
    {"IPv6 origin: the socket is not on ::1", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://[::1]:8080"}}, false},
    {"second Origin foreign",
     {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}, {"Origin", "https://evil.example"}},
     false},
    {"rebound host name",
     {{"Host", "evil.example:8080"}, {"Origin", "http://evil.example:8080"}, {"Sec-Fetch-Site", "same-origin"}},
     false},
    {"rebound host name, no Origin", {{"Host", "evil.example:8080"}}, false},
    {"host name that starts like localhost", {{"Host", "localhost.evil.example:8080"}}, false},
    {"loopback host, other port", {{"Host", "127.0.0.1:8081"}}, false},
    {"loopback name with an empty port", {{"Host", "127.0.0.1:"}}, false},
    {"absolute-form target at another host", {{"Host", "127.0.0.1:8080"}}, false, 11, "evil.example:8080"},
    {"absolute-form target at another port", {{"Host", "127.0.0.1:8080"}}, false, 11, "localhost:8081"},
    {"absolute-form target at another host, HTTP/1.0", {}, false, 10, "evil.example"},
    {"absolute-form target at own host, Host rebound", {{"Host", "evil.example:8080"}}, false, 11, "127.0.0.1:8080"},
    {"port with a leading zero", {{"Host", "127.0.0.1:08080"}}, false},
    {"another loopback address", {{"Host", "127.0.0.2:8080"}}, false},
    {"empty Host", {{"Host", ""}}, false},
    {"HTTP/1.0 with a rebound Host", {{"Host", "evil.example:8080"}}, false, 10},
};

TEST(allowedWithoutToken, refusesWhatOnlyAForeignPageSends) {
  for (const row& c : rows) {
    // A failed EXPECT_EQ does not end the loop, so several rows may fail in one run; the trace
    // tells which.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allowedWithoutToken(withHeaders(c.headers, c.version, c.authority), 8080), c.allowed);
  }
}

// On the default port browsers and curl leave ":80" out of Host and Origin; only there may an Origin lack
// the port.
TEST(allowedWithoutToken, defaultPortMayGoUnwritten) {
  const struct {
    std::vector<net::header> headers;
    bool allowed;
  } cases[] = {
      {{{"Host", "127.0.0.1"}}, true},
      {{{"Host", "localhost:80"}}, true},
      {{{"Host", "[::1]"}}, true},
      {{{"Host", "localhost"}, {"Origin", "http://localhost"}}, true},
      {{{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:80"}}, true},
      {{{"Host", "evil.example"}}, false},
      {{{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}}, false},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the last header's value marks a failure. back() needs at least
    // one header in each case.
    SCOPED_TRACE(c.headers.back().value);
    EXPECT_EQ(allowedWithoutToken(withHeaders(c.headers), 80), c.allowed);
  }
  // At 8080 the unwritten port is refused. Both Hosts pass ownHost, the first without a port and
  // the second with it, so the false can come only from the Origin.
  EXPECT_FALSE(allowedWithoutToken(withHeaders({{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1"}}), 8080));
  EXPECT_FALSE(allowedWithoutToken(withHeaders({{"Host", "localhost:8080"}, {"Origin", "http://localhost"}}), 8080));
}

// insecure is true whatever the token, so the two services built from this differ in the token
// alone. The port must match the one in the rows.
config configWithToken(std::string token) {
  return config{.port = 8080,
                .maxEntries = 100,
                .idle = std::chrono::minutes(10),
                .holdMax = std::chrono::minutes(60),
                .home = "/nonexistent",
                .childToken = std::move(token),
                .insecure = true};
}

// The check applies only without a token: a proxy forwards browsers' requests with their headers.
TEST(authorized, checksForeignPagesOnlyWithoutToken) {
  // Declared before both services so that the stream outlives the loggers given to them.
  std::ostringstream log;
  const api open(configWithToken(""), slogger::New(log, slogger::levelInfo, "dirgate"), nullptr);
  const api guarded(configWithToken("t0ken"), slogger::New(log, slogger::levelInfo, "dirgate"), nullptr);
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // A fresh request for each row, since the token header is appended below; the two checks
    // without a token must come before that.
    net::request r = withHeaders(c.headers, c.version, c.authority);
    EXPECT_EQ(open.authorized(r), c.allowed);
    EXPECT_FALSE(guarded.authorized(r));
    r.headers.push_back({"X-Service-Proxy-Child-Token", "t0ken"});
    // The right token lets through even rows with a foreign Origin or Host, which shows that their
    // refusal by open comes from the header check alone.
    EXPECT_TRUE(guarded.authorized(r));
  }
}

}  // namespace
}  // namespace dirgate
