// The built binary, started as the proxy starts it, spoken to over raw HTTP on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/service.h"
#include "tests/testutil.h"
#include "tests/usage_text.h"

namespace dirgate::testing {
namespace {

// A std::string, so that the rows below can join it to a literal with +.
const std::string usage(expectedUsage);

// Strips the time stamps so that whole lines can be compared.
std::vector<std::string> logLines(const std::string& err) {
  // Splits at line feeds. A last line without one is kept, a final line feed adds no empty line,
  // and empty input gives no lines, so callers must check the size before they index.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t e = err.find('\n', pos);
    if (e == std::string::npos) e = err.size();
    std::string line = err.substr(pos, e - pos);
    // A stamp such as 2024-03-05T05:08:09.123456Z takes 27 characters, with Z at index 26 and a
    // space at 27. For a std::string argument, append takes 27 as the start position, not as a
    // count, so the line becomes T followed by the space and the rest. Lines of another shape,
    // such as usage text, pass unchanged.
    if (line.size() > 28 && line[27] == ' ' && line[26] == 'Z') line = std::string("T").append(line, 27);
    out.push_back(line);
    pos = e + 1;
  }
  return out;
}

TEST(commandLine, exitCodesAndMessages) {
  tempHome home;
  // One run of the binary. Standard error must be errStart followed by exactly one log record.
  struct row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string errStart;  // the parser's own text, before the log record
    std::string record;    // the log record without its time stamp
  };
  const std::map<std::string, std::string> good{{"HOME", home.path()}, {"SERVICE_PROXY_CHILD_TOKEN", "t"}};
  // The second row passes neither HOME nor token and still gets the port message, so the port is
  // checked before them. Usage text is expected only where the flag parser itself stops, for
  // --help, an unknown flag or 08080; -1 parses as a number and fails the range check later,
  // without usage. An empty HOME counts as not set.
  const std::vector<row> rows = {
      {{}, good, 2, "", "T [dirgate] ERROR invalid arguments [error: --port must be between 1 and 65535, got 0]"},
      {{}, {}, 2, "", "T [dirgate] ERROR invalid arguments [error: --port must be between 1 and 65535, got 0]"},
      {{"--help"}, good, 2, usage, "T [dirgate] ERROR invalid arguments [error: flag: help requested]"},
      {{"-nope"}, good, 2, "flag provided but not defined: -nope\n" + usage,
       "T [dirgate] ERROR invalid arguments [error: flag provided but not defined: -nope]"},
      {{"--port", "08080"}, good, 2, "invalid value \"08080\" for flag -port: parse error\n" + usage,
       "T [dirgate] ERROR invalid arguments [error: invalid value \"08080\" for flag -port: parse error]"},
      {{"--port", "-1"}, good, 2, "",
       "T [dirgate] ERROR invalid arguments [error: --port must be between 1 and 65535, got -1]"},
      {{"--port", "8080"}, {{"HOME", home.path()}}, 2, "",
       "T [dirgate] ERROR invalid arguments [error: SERVICE_PROXY_CHILD_TOKEN is not set; run behind "
       "service-proxy, or pass --insecure for local development]"},
      {{"--port", "8080"}, {{"SERVICE_PROXY_CHILD_TOKEN", "t"}, {"HOME", ""}}, 2, "",
       "T [dirgate] ERROR invalid arguments [error: HOME is not set]"},
      {{"--port", "8080", "--idle-minutes", "-1"}, good, 2, "",
       "T [dirgate] ERROR invalid arguments [error: --idle-minutes must be >= 0 and --hold-max-minutes > 0]"},
  };
  for (const row& r : rows) {
    std::string joined;
    for (const auto& a : r.args) joined += a + " ";
    SCOPED_TRACE(joined);
    finished f = runToEnd(r.args, r.env);
    EXPECT_EQ(f.status.code, r.code);
    EXPECT_EQ(f.out, "");
    // Has to be an ASSERT: if the output were shorter than errStart, the substr at errStart.size()
    // below would throw. Here substr merely returns what there is, and the comparison fails.
    ASSERT_EQ(f.err.substr(0, r.errStart.size()), r.errStart);
    auto lines = logLines(f.err.substr(r.errStart.size()));
    ASSERT_EQ(lines.size(), 1u) << f.err;
    EXPECT_EQ(lines[0], r.record);
  }
}

TEST(commandLine, portInUseExitsOne) {
  tempHome home;
  // Must stay alive until the second process has ended, as it is what occupies the port.
  service first(home.path());
  ASSERT_TRUE(first.started());
  finished f = runToEnd({"--port", std::to_string(first.port())},
                        {{"HOME", home.path()}, {"SERVICE_PROXY_CHILD_TOKEN", "t"}});
  // A failed bind exits with 1, unlike the 2 of bad arguments.
  EXPECT_EQ(f.status.code, 1);
  auto lines = logLines(f.err);
  ASSERT_EQ(lines.size(), 1u) << f.err;
  // rfind with position 0 can match only at the start, so this tests a prefix. The system's own
  // error text after it is left open.
  EXPECT_EQ(lines[0].rfind("T [dirgate] ERROR failed to bind [port: " + std::to_string(first.port()) + ", error: ", 0), 0u)
      << lines[0];
}

TEST(lifecycle, startsLogsAndStopsOnSigterm) {
  tempHome home;
  // The home is passed with a trailing slash, yet the log line below must show it without one.
  service s(home.path() + "/", {"--max-entries", "7"});
  ASSERT_TRUE(s.started()) << s.proc().errText();
  // Stopping comes before the reading of the output, so the checks below also cover what is
  // written during shutdown.
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  auto lines = logLines(s.proc().errText());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "T [dirgate] INFO dirgate listening [port: " + std::to_string(s.port()) + ", home: " +
                          home.path() + ", max-entries: 7]");
  EXPECT_EQ(s.proc().outText(), "");
}

// An idle service runs two threads, the main one (which also does the idle checks) and the server's; the
// first idle check is 15 s away, so nothing may be waiting for it on a thread of its own.
TEST(lifecycle, idleServiceKeepsTwoThreads) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  // One answered request first, so the count is taken from a service that has already done work
  // and gone quiet again.
  auto r = s.request(withToken("GET", "/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, healthBody);
  // Ten samples over about 300 ms, of which the highest counts, so a thread that shows up in only
  // some of them is still noticed.
  long most = 0;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(30ms);
    const std::optional<long> n = procStatusKiB(s.proc().pid(), "Threads");  // a plain count despite the name
    ASSERT_TRUE(n);
    most = std::max(most, *n);
  }
#if defined(__SANITIZE_THREAD__)
  constexpr long runtimeThreads = 1;  // ThreadSanitizer's runtime keeps a thread of its own in the service
#else
  constexpr long runtimeThreads = 0;
#endif
  // An exact match: a missing thread fails the test just as an extra one does.
  EXPECT_EQ(most, 2 + runtimeThreads);
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

TEST(lifecycle, insecureWarnsOnlyWithoutToken) {
  tempHome home;
  {
    // Without a token the service must warn in its very first line, and then answer a request that
    // carries none.
    service s(home.path(), {"--insecure"}, {{"SERVICE_PROXY_CHILD_TOKEN", "<unset>"}});
    ASSERT_TRUE(s.started()) << s.proc().errText();
    auto lines = logLines(s.proc().errText());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "T [dirgate] WARNING authentication disabled (--insecure): any local account can use this port");
    // Without a token only the loopback names are taken as Host (see browser_test.cpp).
    auto r = s.request("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(s.stop()->code, 0);
  }
  {
    // Here the token stays in place, and --insecure does not switch it off: there is no warning,
    // and the request below, which sends no token, is refused.
    service s(home.path(), {"--insecure"});
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.proc().errText().find("WARNING"), std::string::npos);
    auto r = s.request("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
}

TEST(lifecycle, drainsRequestInProgressAndIgnoresSecondSigterm) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started());
  // A request whose body is still on its way keeps the server draining.
  connection c(s.port());
  // The body in two parts. Content-Length counts both, 6 and 16 bytes, so after the first part the
  // server still waits for 16 of 22.
  const std::string head = "{\"id\":", rest = "\"a\",\"hold\":true}";
  c.send(withToken("POST", "/v1/keepalive", "Content-Length: " + std::to_string(head.size() + rest.size()) + "\r\n") +
         head);
  // Gives the server time to read the first part, so that the signal meets a request already in
  // progress.
  std::this_thread::sleep_for(200ms);
  s.proc().sendSignal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  s.proc().sendSignal(SIGTERM);
  // An empty result means the process is still running after 300 ms, which is what is wanted here.
  EXPECT_FALSE(s.proc().wait(300ms)) << "the second SIGTERM cut the drain short";
  c.send(rest);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The request is answered in full, but the connection is not kept for another one while the
  // service shuts down.
  EXPECT_EQ(r->header("Connection"), "close");
  auto st = s.proc().wait(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

TEST(lifecycle, gracePeriodEndsAStalledRequest) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started());
  connection c(s.port());
  // Announces 20 bytes and sends one; the other 19 are not sent, so only the service's own time
  // limit can end the request.
  c.send(withToken("POST", "/v1/keepalive", "Content-Length: 20\r\n") + "{");
  std::this_thread::sleep_for(200ms);
  // Taken before the signal, so the measured time covers the whole grace period.
  auto t0 = std::chrono::steady_clock::now();
  s.proc().sendSignal(SIGTERM);
  // Waits longer than the 8 s allowed below, so an exit after 9 s, say, is reported as too slow
  // and not as no exit at all.
  auto st = s.proc().wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the stalled request was given its time, the upper one that it was
  // then cut off.
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 8s);
}

TEST(token, refusedForAnyMethodAndPath) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started());
  const std::string forbidden = "{\"error\":\"forbidden\"}\n";
  struct row {
    std::string raw;
    int status;
  };
  const std::string t(service::token);
  // As long as the real token and different only in its last byte, so a comparison of lengths or
  // of a prefix would not catch it.
  const std::string wrongByte = t.substr(0, t.size() - 1) + "X";
  // An unknown path, an unclean path and a wrong method get 403 here and not 404, 307 or 405, so
  // the token is checked before routing. The token rows try one wrong byte, one byte too many, an
  // empty value, and a wrong value ahead of the right one, which does not help. The last row shows
  // that the case of the header name does not matter.
  const std::vector<row> rows = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 403},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 403},
      {"GET /v1//list HTTP/1.1\r\nHost: x\r\n\r\n", 403},
      {"DELETE /v1/list HTTP/1.1\r\nHost: x\r\n\r\n", 403},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: " + wrongByte + "\r\n\r\n", 403},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: " + t + "x\r\n\r\n", 403},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: \r\n\r\n", 403},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: nope\r\nX-Service-Proxy-Child-Token: " + t +
           "\r\n\r\n",
       403},
      {"GET /health HTTP/1.1\r\nHost: x\r\nx-service-proxy-child-token: " + t + "\r\n\r\n", 200},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.raw);
    auto got = s.request(r.raw);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, r.status);
    if (r.status == 403) {
      EXPECT_EQ(got->body, forbidden);
      EXPECT_EQ(got->header("Content-Type"), "application/json");
    }
  }
  // The server answers OPTIONS * itself, whatever the token.
  auto opt = s.request("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->status, 200);
  EXPECT_EQ(opt->header("Content-Length"), "0");
  EXPECT_EQ(opt->body, "");
}

TEST(router, answersOverTheWire) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started());
  // Only the headers named in a row are compared, so others may be present. The head flag must be
  // set for a HEAD request, whose answer has a Content-Length but no body.
  struct row {
    std::string method, target;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool head = false;
  };
  const std::string plain = "text/plain; charset=utf-8";
  // HEAD reports the length that GET would send: 11 characters of JSON and a line feed make 12. A
  // redirected GET gets a small HTML link, a redirected POST an empty body, and the query is kept
  // as written. /v1/lists is not taken for /v1/list, and %68 is decoded to h before the path is
  // matched.
  const std::vector<row> rows = {
      {"GET", "/health", 200, "{\"ok\":true}\n", {{"Content-Type", "application/json"}}},
      {"HEAD", "/health", 200, "", {{"Content-Type", "application/json"}, {"Content-Length", "12"}}, true},
      {"POST", "/health", 405, "Method Not Allowed\n",
       {{"Allow", "GET, HEAD"}, {"Content-Type", plain}, {"X-Content-Type-Options", "nosniff"}}},
      {"GET", "/v1/list", 405, "Method Not Allowed\n", {{"Allow", "POST"}, {"Content-Type", plain}}},
      {"POST", "/v1/lists", 404, "404 page not found\n", {{"Content-Type", plain}, {"X-Content-Type-Options", "nosniff"}}},
      {"POST", "/v1//list?x=1&y", 307, "", {{"Location", "/v1/list?x=1&y"}}},
      {"GET", "/v1/./health/../list", 307, "<a href=\"/v1/list\">Temporary Redirect</a>.\n",
       {{"Location", "/v1/list"}, {"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/%68ealth", 200, "{\"ok\":true}\n", {}},
      {"GET", "*", 400, "", {{"Connection", "close"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto got = s.request(withToken(r.method, r.target, r.method == "POST" ? "Content-Length: 0\r\n" : ""), r.head);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, r.status);
    EXPECT_EQ(got->body, r.body);
    for (const auto& [k, v] : r.headers) EXPECT_EQ(got->header(k), v) << k;
  }
}

TEST(server, pipelinedRequestsAnswerInOrder) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started());
  connection c(s.port());
  std::string body = "{\"id\":\"p\",\"hold\":true}";
  // All three requests leave in one send, and the last one starts right behind the second one's
  // body. A server that misjudged Content-Length would lose the start of the third.
  c.send(withToken("GET", "/health") + withToken("POST", "/v1/keepalive", "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         body + withToken("POST", "/nowhere", "Content-Length: 0\r\n"));
  auto a = c.read();
  auto b = c.read();
  auto d = c.read();
  // The three answers differ, health text, hold count and 404, so a swapped order would show
  // below.
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "{\"ok\":true}\n");
  EXPECT_EQ(b->body, "{\"holds\":1}\n");
  EXPECT_EQ(d->status, 404);
}

TEST(server, chunkedBodyAndExpectContinue) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started());
  connection c(s.port());
  // The chunk sizes are hexadecimal: 5, b for 11, and 6 bytes, then the closing 0. They cut the
  // JSON between its tokens and join to {"id":"c","hold":true}.
  c.send(withToken("POST", "/v1/keepalive", "Transfer-Encoding: chunked\r\n") +
         "5\r\n{\"id\"\r\nb\r\n:\"c\",\"hold\"\r\n6\r\n:true}\r\n0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"holds\":1}\n");

  std::string body = "{\"id\":\"e\",\"hold\":true}";
  // Sends the header alone. The body is held back until the server has asked for it with 100
  // Continue.
  c.send(withToken("POST", "/v1/keepalive", "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  auto cont = c.read(false, 2s);
  ASSERT_TRUE(cont) << "no 100 Continue";
  EXPECT_EQ(cont->status, 100);
  c.send(body);
  // The 100 was only an interim answer; the final one follows after the body, on the same
  // connection.
  r = c.read();
  ASSERT_TRUE(r);
  // Two, because the hold of c from the chunked request is still in place.
  EXPECT_EQ(r->body, "{\"holds\":2}\n");
}

TEST(server, headerDeadlineSparesIdleKeepAliveConnections) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started());
  // Has one finished request behind it and then stays silent while the slow connection is timed
  // out.
  connection idle(s.port());
  idle.send(withToken("GET", "/health"));
  ASSERT_TRUE(idle.read());
  connection slow(s.port());
  // The empty line that would end the header block is left out, so the server goes on waiting for
  // more of it.
  slow.send("GET /health HTTP/1.1\r\n");
  EXPECT_TRUE(slow.closedByPeer(13s)) << "an incomplete header block outlived its deadline";
  // By now this connection has been idle for as long as the slow one took to be closed, and it
  // must still take a second request.
  idle.send(withToken("GET", "/health"));
  auto r = idle.read();
  ASSERT_TRUE(r) << "an idle kept-alive connection was closed";
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace dirgate::testing
