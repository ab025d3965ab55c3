// The built binary as web browsers on the same machine reach it. Without a token the service is for
// curl, scripts and local tools, so it must refuse what a page of another site sends (a cross-site
// fetch or form post, a host name rebound to 127.0.0.1) and still serve those tools; with a token the
// token alone decides. Also the redirects a page could be sent to, and the log line of a hostile path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct browserRequest {
  const char* name;
  std::string method, target;
  std::vector<std::string> headers;  // whole header lines without CRLF; Content-Length is added
  std::string body;
  unsigned minor;           // HTTP/1.minor
  int statusWithoutToken;   // 200 or 403
  std::string creates;      // the folder the request makes when it is served; empty for none
};

// Requests as browsers, curl and a script send them to 127.0.0.1:port.
std::vector<browserRequest> browserRequests(int port) {
  const std::string p = std::to_string(port);
  const std::string ip = "Host: 127.0.0.1:" + p;
  const std::string browser = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)";
  return {
      // fetch(url, {method: "POST", mode: "no-cors", body: ...}) from any page: no preflight.
      {"cross-site no-cors fetch",
       "POST",
       "/v1/ensure_project",
       {ip, browser, "Origin: https://evil.example", "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors",
        "Sec-Fetch-Dest: empty", "Content-Type: text/plain;charset=UTF-8"},
       R"({"path":"fetched","vesk":true})",
       1,
       403,
       "fetched"},
      // <form enctype="text/plain"> with the name {"path":"formed","vesk":true,"x":" and the value "}.
      {"cross-site text/plain form post",
       "POST",
       "/v1/ensure_project",
       {ip, browser, "Origin: https://evil.example", "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate",
        "Sec-Fetch-Dest: document", "Content-Type: text/plain"},
       "{\"path\":\"formed\",\"vesk\":true,\"x\":\"=\"}\r\n",
       1,
       403,
       "formed"},
      // evil.example resolves to 127.0.0.1 now: to the browser the page and the service share an origin.
      {"rebound host lists HOME",
       "POST",
       "/v1/list",
       {"Host: evil.example:" + p, browser, "Origin: http://evil.example:" + p, "Sec-Fetch-Site: same-origin",
        "Content-Type: text/plain;charset=UTF-8"},
       R"({"path":""})",
       1,
       403,
       ""},
      {"rebound host creates a folder",
       "POST",
       "/v1/ensure_project",
       {"Host: evil.example:" + p, browser, "Origin: http://evil.example:" + p, "Sec-Fetch-Site: same-origin",
        "Content-Type: text/plain;charset=UTF-8"},
       R"({"path":"rebound"})",
       1,
       403,
       "rebound"},
      {"rebound host, same-origin GET without Origin",
       "GET",
       "/health",
       {"Host: evil.example:" + p, browser, "Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors"},
       "",
       1,
       403,
       ""},
      {"page on another port of the same address",
       "POST",
       "/v1/ensure_project",
       {ip, browser, "Origin: http://127.0.0.1:3000", "Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: no-cors",
        "Content-Type: text/plain;charset=UTF-8"},
       R"({"path":"sibling"})",
       1,
       403,
       "sibling"},
      {"same-origin page on the service's own origin",
       "POST",
       "/v1/ensure_project",
       {ip, browser, "Origin: http://127.0.0.1:" + p, "Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors",
        "Content-Type: application/json"},
       R"({"path":"own-origin"})",
       1,
       200,
       "own-origin"},
      {"same-origin page at localhost",
       "POST",
       "/v1/ensure_project",
       {"Host: localhost:" + p, browser, "Origin: http://localhost:" + p, "Sec-Fetch-Site: same-origin",
        "Content-Type: application/json"},
       R"({"path":"own-localhost"})",
       1,
       200,
       "own-localhost"},
      {"address typed into the browser",
       "GET",
       "/health",
       {ip, browser, "Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"},
       "",
       1,
       200,
       ""},
      // curl -d sends a form content type; the service reads JSON whatever the type says.
      {"curl at 127.0.0.1",
       "POST",
       "/v1/ensure_project",
       {ip, "User-Agent: curl/7.88.1", "Accept: */*", "Content-Type: application/x-www-form-urlencoded"},
       R"({"path":"curl-address"})",
       1,
       200,
       "curl-address"},
      {"curl at localhost",
       "POST",
       "/v1/ensure_project",
       {"Host: localhost:" + p, "User-Agent: curl/7.88.1", "Accept: */*"},
       R"({"path":"curl-name"})",
       1,
       200,
       "curl-name"},
      {"HTTP/1.0 without Host", "POST", "/v1/ensure_project", {}, R"({"path":"old-client"})", 0, 200, "old-client"},
      // Scripts that write the head themselves often leave the port out of Host.
      {"script, Host 127.0.0.1", "POST", "/v1/ensure_project", {"Host: 127.0.0.1"}, R"({"path":"bare-address"})", 1,
       200, "bare-address"},
      {"script, Host localhost", "POST", "/v1/ensure_project", {"Host: localhost"}, R"({"path":"bare-name"})", 1,
       200, "bare-name"},
      {"script, Host [::1]", "POST", "/v1/ensure_project", {"Host: [::1]"}, R"({"path":"bare-ipv6"})", 1, 200,
       "bare-ipv6"},
      {"script, Host [::1] on GET", "GET", "/health", {"Host: [::1]"}, "", 1, 200, ""},
      // The absolute form, which a client sends to a proxy: its authority wins over Host.
      {"absolute-form target at the service", "POST", "http://127.0.0.1:" + p + "/v1/ensure_project", {ip},
       R"({"path":"absolute-own"})", 1, 200, "absolute-own"},
      {"absolute-form target at another host", "POST", "http://evil.example:" + p + "/v1/ensure_project", {ip},
       R"({"path":"absolute-evil"})", 1, 403, "absolute-evil"},
      {"absolute-form target at another host, HTTP/1.0", "POST", "http://evil.example/v1/ensure_project", {},
       R"({"path":"absolute-evil-old"})", 0, 403, "absolute-evil-old"},
  };
}

std::string wire(const browserRequest& r, bool withToken) {
  std::string raw = r.method + " " + r.target + " HTTP/1." + std::to_string(r.minor) + "\r\n";
  for (const std::string& h : r.headers) raw += h + "\r\n";
  if (withToken) raw += "X-Service-Proxy-Child-Token: " + std::string(service::token) + "\r\n";
  if (r.method == "POST") raw += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  return raw + "\r\n" + r.body;
}

// Sends every request to a service in HOME and checks its status and what it left in HOME; returns the
// number of folders the served requests created.
int expectAnswers(service& s, const tempHome& home, bool withToken) {
  int created = 0;
  for (const browserRequest& r : browserRequests(s.port())) {
    SCOPED_TRACE(r.name);
    const std::vector<std::string> before = namesIn(home.path());
    const auto got = s.request(wire(r, withToken));
    if (!got) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    const int want = withToken ? 200 : r.statusWithoutToken;
    EXPECT_EQ(got->status, want) << got->body;
    if (want == 403) {
      EXPECT_EQ(got->body, "{\"error\":\"forbidden\"}\n");
      EXPECT_EQ(namesIn(home.path()), before) << "a refused request changed HOME";
    } else if (!r.creates.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(home.abs(r.creates))) << r.creates;
      ++created;
    }
  }
  return created;
}

TEST(browser, withoutTokenOnlyTheMachinesOwnClientsAreServed) {
  tempHome home;
  home.dir("projects");
  service s(home.path(), {"--insecure"}, {{"SERVICE_PROXY_CHILD_TOKEN", "<unset>"}});
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int created = expectAnswers(s, home, false);
  EXPECT_EQ(namesIn(home.path()),
            (std::vector<std::string>{"absolute-own", "bare-address", "bare-ipv6", "bare-name", "curl-address",
                                      "curl-name", "old-client", "own-localhost", "own-origin", "projects"}));
  ASSERT_TRUE(s.stop());
  const std::string err = s.proc().errText();
  std::size_t logged = 0;
  for (std::size_t at = err.find("ensured project folder"); at != std::string::npos;
       at = err.find("ensured project folder", at + 1))
    ++logged;
  EXPECT_EQ(logged, static_cast<std::size_t>(created)) << err;
}

// With a token the proxy forwards browsers' requests with their own Host and Origin: the token decides.
TEST(browser, withTokenEveryRequestThatCarriesItIsServed) {
  tempHome home;
  home.dir("projects");
  service s(home.path(), {"--insecure"});
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const auto rows = browserRequests(s.port());
  EXPECT_EQ(expectAnswers(s, home, true),
            std::count_if(rows.begin(), rows.end(), [](const browserRequest& r) { return !r.creates.empty(); }));
  // And without the token each of them is refused, the machine's own clients too.
  for (const browserRequest& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = s.request(wire(r, false));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 403);
  }
}

// A Location that begins with "//" or "/\" is a link to another host for a browser; the proxy forwards
// such answers on its own origin.
TEST(browser, redirectsStayOnTheServicesHost) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  struct row {
    std::string target;
    int status;
    std::string location;
  };
  const std::vector<row> rows = {
      {"/\\evil.example/./", 307, "/%5Cevil.example/"},
      {"/./\\\\evil.example/x\\y?to=/\\z", 307, "/%5C%5Cevil.example/x%5Cy?to=/\\z"},
      {"//evil.example/./", 307, "/evil.example/"},
      {"/.//evil.example", 307, "/evil.example"},
      {"/a/\\evil.example/./", 307, "/a/\\evil.example/"},
      // Browsers drop tabs from a Location, which would join "/\t/" into "//"; the server refuses them first.
      {"/\t/./evil.example", 400, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    const auto got = s.request(withToken("GET", r.target));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, r.status);
    EXPECT_EQ(got->header("Location"), r.location);
  }
}

// The project endpoints log the client's path; read in a terminal, its controls must not act.
TEST(browser, logShowsControlsInAPathEscaped) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const auto got = s.post("/v1/ensure_project", R"({"path":"x\u001b[2J\u0007\u007f\u009b31m\u0085\u2028y"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  ASSERT_TRUE(s.proc().waitForText("ensured project folder"));
  ASSERT_TRUE(s.stop());
  const std::string err = s.proc().errText();
  EXPECT_NE(err.find("INFO ensured project folder [path: x\\u{1b}[2J\\u{7}\\u{7f}\\u{9b}31m\\u{85}\\u{2028}y, "
                     "created-root: x\\u{1b}[2J\\u{7}\\u{7f}\\u{9b}31m\\u{85}\\u{2028}y, created-vesk: false]\n"),
            std::string::npos)
      << err;
  const auto raw = std::find_if(err.begin(), err.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n') || b == 0x7f;
  });
  EXPECT_EQ(raw, err.end()) << "a control byte at " << (raw - err.begin()) << " of the log";
  EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(err.find("\xe2\x80\xa8"), std::string::npos);
}

}  // namespace
}  // namespace dirgate::testing
