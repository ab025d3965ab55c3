// The answer comes once a request's head is in: the token check, the activity record and the routing do
// not wait for the body, and an endpoint reads its body only through its limit. Against the built binary,
// with clients that leave the rest of a declared body unsent, cut it short, or never finish it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

constexpr std::size_t declared = 100000;  // far more than any limit and less than the drain allowance
const std::string invalidBody = "{\"error\":\"invalid_request\"}\n";

// json followed by spaces up to size bytes: a body that holds one complete value wherever it is cut.
std::string padded(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

std::string lengthField(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// What the connection must do after the early answer.
enum class then {
  closes,       // the server ends it
  carriesNext,  // once the rest of the body is sent, it serves the next request
};

TEST(earlyAnswer, comesOnceTheHeadIsInWhileTheBodyIsPending) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  // The first blocking request starts a worker thread; that cost is not what this test measures.
  ASSERT_TRUE(s.post("/v1/stat", "{}"));

  const std::string length = lengthField(declared);
  const std::string stat = R"({"path":""})";
  const std::string statAnswer = R"({"path":"","exists":true,"is_dir":true,"writable":true})" "\n";
  const std::string hold = R"({"id":"early","hold":false})";
  char chunkHead[32];
  std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", declared);
  struct row {
    std::string name;
    std::string sent;  // head and the body bytes sent before the answer is awaited
    std::string rest;  // the rest of the body, sent after the answer when the connection carries on
    int status;
    std::string body;
    then after;
  };
  const std::vector<row> rows = {
      {"health does not read its body", withToken("GET", "/health", length) + "{}", std::string(declared - 2, ' '),
       200, healthBody, then::carriesNext},
      {"a request without the token", "POST /v1/stat HTTP/1.1\r\nHost: x\r\n" + length + "\r\n{}", "", 403,
       forbiddenBody, then::closes},
      {"OPTIONS * with its 4096 bytes sent", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + length + "\r\n" + std::string(4096, 'x'),
       "", 200, "", then::closes},
      {"a path no route has", withToken("POST", "/nowhere", length) + "{}", std::string(declared - 2, ' '), 404,
       "404 page not found\n", then::carriesNext},
      {"stat with exactly its 8192 bytes sent", withToken("POST", "/v1/stat", length) + padded(stat, 8192),
       std::string(declared - 8192, ' '), 200, statAnswer, then::carriesNext},
      {"stat, chunked, with exactly its 8192 bytes sent",
       withToken("POST", "/v1/stat", "Transfer-Encoding: chunked\r\n") + chunkHead + padded(stat, 8192),
       std::string(declared - 8192, ' ') + "\r\n0\r\n\r\n", 200, statAnswer, then::carriesNext},
      {"keep-alive with exactly its 4096 bytes sent", withToken("POST", "/v1/keepalive", length) + padded(hold, 4096),
       std::string(declared - 4096, ' '), 200, "{\"holds\":0}\n", then::carriesNext},
      // 100 Continue is for a handler that reads the body; health answers without it, and as the client
      // then still waits to send its body, the connection cannot carry another request.
      {"health while the client waits for 100 Continue", withToken("GET", "/health", length + "Expect: 100-continue\r\n"),
       "", 200, healthBody, then::closes},
  };
  std::vector<std::pair<std::string, double>> latencies;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connection c(s.port());
    ASSERT_TRUE(c.ok());
    const auto t0 = steadyClock::now();
    c.send(r.sent);
    // Generous, so that sanitizer builds pass: without the early answer none comes at all.
    auto a = c.read(false, 5s);
    const double ms = millisSince(t0);
    ASSERT_TRUE(a) << "no answer while the rest of the body is pending";
    latencies.emplace_back(r.name, ms);
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(a->body, r.body);
    if (r.after == then::closes) {
      EXPECT_EQ(a->header("Connection"), "close");
      EXPECT_TRUE(c.closedByPeer(3s));
      continue;
    }
    EXPECT_NE(a->header("Connection"), "close");
    c.send(r.rest + withToken("GET", "/health"));
    auto next = c.read(false, 5s);
    ASSERT_TRUE(next) << "the connection did not carry the next request";
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, healthBody);
  }
  for (const auto& [name, ms] : latencies) std::printf("[ figures  ] %s: answered after %.1f ms\n", name.c_str(), ms);
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// Bytes past the point where the reader stopped are never needed, so a body that breaks off there
// changes nothing; one that breaks off before it is a body that could not be read.
TEST(earlyAnswer, bodyCutShortPastTheLimitKeepsTheAnswer) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const std::string length = lengthField(declared);
  const std::string stat = R"({"path":""})";
  struct row {
    std::string name, raw;  // sent whole, then the client half-closes
    int status;
    std::string body;
  };
  const std::vector<row> rows = {
      {"stat cut 100 bytes past its limit", withToken("POST", "/v1/stat", length) + padded(stat, 8192 + 100), 200,
       R"({"path":"","exists":true,"is_dir":true,"writable":true})" "\n"},
      {"keep-alive cut at 5000 bytes", withToken("POST", "/v1/keepalive", length) + padded(R"({"id":"cut","hold":true})", 5000),
       200, "{\"holds\":1}\n"},
      // The strict decoding must see the whole 8192 bytes to know that only spaces follow the value.
      {"stat cut before its limit", withToken("POST", "/v1/stat", length) + padded(stat, 8000), 400, invalidBody},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connection c(s.port());
    ASSERT_TRUE(c.ok());
    c.send(r.raw);
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    auto a = c.read(false, 5s);
    ASSERT_TRUE(a) << "no answer";
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(a->body, r.body);
    EXPECT_TRUE(c.closedByPeer(3s));
  }
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// The plain decodings read only the first JSON value: once it is in, the endpoint answers, whether the
// client then waits with the rest of its declared length unsent or half-closes without sending it. The
// rest is drained afterwards like any unread body, and the connection carries the next request.
TEST(earlyAnswer, plainDecodingsAnswerAtTheEndOfTheFirstValue) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  constexpr std::size_t length = 200;
  struct row {
    std::string name, target, value;
    bool halfClose;  // else the client waits with the rest unsent
    int status;
    std::string body;
    std::string folder;  // the folder the request leaves in HOME, or empty
  };
  const std::vector<row> rows = {
      {"keep-alive, client waits", "/v1/keepalive", R"({"id":"a","hold":true})", false, 200, "{\"holds\":1}\n", ""},
      {"ensure_project, client waits", "/v1/ensure_project", R"({"path":"tp-wait"})", false, 200,
       R"({"path":"tp-wait","created_dir":true,"created_root":"tp-wait","created_vesk":false})" "\n", "tp-wait"},
      {"cleanup_project, client waits", "/v1/cleanup_project", R"({"path":"tp-wait","created_root":"tp-wait"})", false,
       200, R"({"path":"tp-wait","removed_vesk":false,"removed_dirs":["tp-wait"]})" "\n", ""},
      {"keep-alive whose value already fails, client waits", "/v1/keepalive", R"({"id":"b","hold":"yes"} )", false,
       400, invalidBody, ""},
      {"keep-alive, client half-closes", "/v1/keepalive", R"({"id":"c","hold":true})", true, 200,
       "{\"holds\":2}\n", ""},
      {"ensure_project, client half-closes", "/v1/ensure_project", R"({"path":"tp"})", true, 200,
       R"({"path":"tp","created_dir":true,"created_root":"tp","created_vesk":false})" "\n", "tp"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connection c(s.port());
    ASSERT_TRUE(c.ok());
    c.send(withToken("POST", r.target, lengthField(length)) + r.value);
    if (r.halfClose) {
      ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    }
    // Without the early answer a waiting client gets none at all, and a half-closed one a 400.
    auto a = c.read(false, 3s);
    ASSERT_TRUE(a) << "no answer while the rest of the declared length is unsent";
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(a->body, r.body);
    if (!r.folder.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(home.abs(r.folder))) << r.folder;
    }
    if (r.halfClose) {
      EXPECT_TRUE(c.closedByPeer(3s));
      continue;
    }
    c.send(std::string(length - r.value.size(), ' ') + withToken("GET", "/health"));
    auto next = c.read(false, 5s);
    ASSERT_TRUE(next) << "the connection did not carry the next request";
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, healthBody);
  }
  EXPECT_EQ(names(home.path()), std::vector<std::string>{"tp"});
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// The tracker is touched when the head passes the token check, not when the body is in. The watcher ticks
// every 15 s from the start: counted only at its end, the stalled request below would leave the service
// idle since its start, and the tick at 60 s would stop it.
TEST(earlyAnswer, aStalledBodyCountsAsActivityAtItsHead) {
  tempHome home;
  service s(home.path(), {"--idle-minutes", "1"});
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const auto start = steadyClock::now();

  std::this_thread::sleep_until(start + 35s);
  ASSERT_FALSE(s.proc().wait(0ms)) << s.proc().errText();
  connection stalled(s.port());
  ASSERT_TRUE(stalled.ok());
  stalled.send(withToken("POST", "/v1/list", lengthField(100)) + R"({"pa)");

  std::this_thread::sleep_until(start + 70s);
  ASSERT_FALSE(s.proc().wait(0ms)) << "the service stopped although a request came 35 s after its start: "
                                   << s.proc().errText();
  EXPECT_EQ(s.proc().errText().find("idle; shutting down"), std::string::npos) << s.proc().errText();

  // The request still waits for its body; the grace period cuts it off.
  const auto signalled = steadyClock::now();
  auto st = s.stop(10s);
  const double took = millisSince(signalled);
  ASSERT_TRUE(st) << "no exit within 10 s of SIGTERM";
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(st->signal, 0);
  EXPECT_LT(took, 8000) << "the grace period is 5 s";
  EXPECT_TRUE(stalled.closedByPeer(1s));
  std::printf("[ figures  ] stalled request at 35 s, service still running at 70 s, exit %.0f ms after SIGTERM\n", took);
}

}  // namespace
}  // namespace dirgate::testing
