// The connection code itself, driven over an in-memory stream with a clock the test moves by hand: which
// phase a connection is in, which deadline ends it, what the shutdown and eviction may take, and the
// head budget. Nothing here sleeps; the io_context only runs what is ready.
#include "net/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "net/test_clock.h"

namespace dirgate::net {
namespace {

namespace asio = boost::asio;
using detail::hub;
using stream = boost::beast::test::stream;
using namespace std::chrono_literals;

using testSession = detail::session<stream, manualTimer>;

// Endpoint 0 reads a body of at most 16 bytes and echoes it; endpoint 1 reads one up to its first '}'.
// /plain and /big are answered at the head, with 6 bytes and with 1 MiB.
// The token is the header "T: ok"; without it the answer is 403 and the connection closes.
std::shared_ptr<const handler> echoHandler() {
  auto h = std::make_shared<handler>();
  h->front = [](responseWriter& w, const request& r) {
    decision d;
    if (r.headerValue("T") != "ok") {
      w.writeHeader(403);
      d.answered = d.close = true;
      return d;
    }
    if (r.path() == "/plain") {
      w.write("plain\n");
      d.answered = true;
      return d;
    }
    if (r.path() == "/big") {
      w.write(std::string(1 << 20, 'b'));
      d.answered = true;
      return d;
    }
    d.bodyLimit = 16;
    d.endpoint = r.path() == "/first" ? 1 : 0;
    if (d.endpoint == 1) d.bodyEnough = [](std::string_view b) { return b.find('}') != std::string_view::npos; };
    return d;
  };
  h->serve = [](std::size_t, responseWriter& w, const request& r) { w.write(r.body); };
  return h;
}

struct rig {
  explicit rig(serverOptions o = {}) : hb(o, echoHandler()) {}

  // Opens a connection and returns the client's end.
  stream& connect() {
    auto& c = clients.emplace_back(std::make_unique<stream>(ioc));
    stream server(ioc);
    server.connect(*c);
    auto s = std::make_shared<testSession>(std::move(server), hb);
    s->open();
    sessions.push_back(s.get());
    asio::co_spawn(ioc, testSession::run(std::move(s)), asio::detached);
    settle();
    return *c;
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      ioc.restart();
      ioc.poll();
    }
  }
  void advance(std::chrono::nanoseconds d) {
    manualClock::offset += d;
    settle();
  }
  void send(stream& c, std::string_view bytes) {
    c.write_some(asio::buffer(bytes.data(), bytes.size()));
    settle();
  }
  // The phase of the connection with that index, or nullopt once it has left the table.
  std::optional<phase> phaseOf(std::size_t i) const {
    for (detail::slot* s : hb.connections())
      if (s == static_cast<const detail::slot*>(sessions[i])) return s->state.ph;
    return std::nullopt;
  }
  // What the server has written to the client so far, taken out of its buffer.
  static std::string received(stream& c) {
    std::string out(c.str());
    c.buffer().consume(c.buffer().size());
    return out;
  }

  asio::io_context ioc;
  hub hb;
  std::vector<std::unique_ptr<stream>> clients;
  std::vector<testSession*> sessions;  // valid while in the table
};

const std::string trusted = "Host: x\r\nT: ok\r\n";

TEST(session, aHeadHasItsDeadlineAndAKeptConnectionNone) {
  rig r;
  stream& c = r.connect();
  r.send(c, "GET /plain HTTP/1.1\r\n" + trusted + "\r\n");
  EXPECT_NE(rig::received(c).find("plain\n"), std::string::npos);
  EXPECT_EQ(r.phaseOf(0), phase::idle);
  r.advance(1h);
  EXPECT_EQ(r.phaseOf(0), phase::idle) << "an idle keep-alive connection has no deadline";

  r.send(c, "GET /plain HTTP/1.1\r\n");  // the next head begins and its clock with it
  EXPECT_EQ(r.phaseOf(0), phase::head);
  r.advance(9s);
  EXPECT_EQ(r.phaseOf(0), phase::head);
  r.advance(1s + 1ns);
  EXPECT_EQ(r.phaseOf(0), std::nullopt) << "the head did not arrive within 10 s";
}

TEST(session, anIdleConnectionKeepsOnlySmallBuffers) {
  rig r;
  stream& c = r.connect();
  r.send(c, "GET /plain HTTP/1.1\r\n" + trusted + "\r\n");
  EXPECT_NE(rig::received(c).find("plain\n"), std::string::npos);
  EXPECT_LT(r.sessions[0]->heldBytes(), 8u << 10);
  r.send(c, "GET /big HTTP/1.1\r\n" + trusted + "\r\n");
  EXPECT_GT(rig::received(c).size(), 1u << 20);
  ASSERT_EQ(r.phaseOf(0), phase::idle);
  EXPECT_LT(r.sessions[0]->heldBytes(), 8u << 10) << "what the 1 MiB answer needed is given back";
  // A large head, from a client without the token too, stays only until the connection is idle.
  for (const std::string& head : {"GET /plain?" + std::string(64 << 10, 'q') + " HTTP/1.1\r\n" + trusted,
                                  "OPTIONS * HTTP/1.1\r\nHost: x\r\nX: " + std::string(64 << 10, 'v') + "\r\n"}) {
    r.send(c, head + "\r\n");
    EXPECT_NE(rig::received(c).find("HTTP/1.1 200"), std::string::npos);
    ASSERT_EQ(r.phaseOf(0), phase::idle);
    EXPECT_LT(r.sessions[0]->heldBytes(), 8u << 10) << "what the 64 KiB head needed is given back";
  }
  r.send(c, "GET /plain HTTP/1.1\r\n" + trusted + "\r\n");
  EXPECT_NE(rig::received(c).find("plain\n"), std::string::npos) << "the connection still serves";
}

// A head of many short fields parses into many times its bytes; it is given back once answered, not kept
// while the client still owes the rest of its body.
TEST(session, aLargeHeadIsGivenBackOnceAnswered) {
  rig r;
  stream& c = r.connect();
  std::string fields;
  for (int i = 0; i < 4000; ++i) fields += "a: b\r\n";
  r.send(c, "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n" + fields + "\r\n");
  EXPECT_NE(rig::received(c).find("HTTP/1.1 200"), std::string::npos);
  ASSERT_EQ(r.phaseOf(0), phase::drain);
  EXPECT_LT(r.sessions[0]->heldBytes(), 16u << 10) << "the parsed head is kept while the client owes its body";
}

TEST(session, afterTheAnswerTheRestOfABodyIsTheClientsToSendInTime) {
  struct row {
    std::string name, request;
    std::string answerHas;
  };
  const row rows[] = {
      {"a body longer than the endpoint reads",
       "POST /echo HTTP/1.1\r\n" + trusted + "Content-Length: 100000\r\n\r\n0123456789abcdefXYZ", "0123456789abcdef"},
      {"OPTIONS * answered at its head, its body never sent",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n", "HTTP/1.1 200 OK"},
      {"a first value that is complete before the declared length",
       "POST /first HTTP/1.1\r\n" + trusted + "Content-Length: 200\r\n\r\n{\"a\":1}", "{\"a\":1}"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    rig r;
    stream& c = r.connect();
    r.send(c, w.request);
    const std::string got = rig::received(c);
    EXPECT_NE(got.find(w.answerHas), std::string::npos) << "answered while the client still owes bytes: " << got;
    ASSERT_EQ(r.phaseOf(0), phase::drain);
    EXPECT_FALSE(inProgress(r.sessions[0]->state));
    r.advance(1900ms);
    EXPECT_EQ(r.phaseOf(0), phase::drain);
    r.advance(200ms);
    // The deadline cut the drain short: the connection lingers briefly, then goes.
    r.advance(1s + 1ns);
    EXPECT_EQ(r.phaseOf(0), std::nullopt);
  }
}

TEST(session, aBodyForAHandlerIsInProgressWithoutADeadline) {
  rig r;
  stream& c = r.connect();
  r.send(c, "POST /echo HTTP/1.1\r\n" + trusted + "Content-Length: 10\r\n\r\n01234");
  ASSERT_EQ(r.phaseOf(0), phase::body);
  EXPECT_TRUE(inProgress(r.sessions[0]->state));
  r.advance(1h);
  EXPECT_EQ(r.phaseOf(0), phase::body);
  r.send(c, "56789");
  EXPECT_NE(rig::received(c).find("0123456789"), std::string::npos);
  EXPECT_EQ(r.phaseOf(0), phase::idle);
  EXPECT_TRUE(r.sessions[0]->state.trusted);
}

TEST(session, aClientWithoutTheTokenIsNeverTrustedAndMayBeEvicted) {
  rig r;
  stream& silent = r.connect();
  stream& options = r.connect();
  stream& good = r.connect();
  (void)silent;
  r.send(options, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  r.send(good, "POST /echo HTTP/1.1\r\n" + trusted + "Content-Length: 10\r\n\r\n0");
  EXPECT_EQ(r.phaseOf(1), phase::idle);
  EXPECT_FALSE(r.sessions[1]->state.trusted);
  // The one answered without the token goes first, though the silent one is older; the request in
  // progress is never taken.
  EXPECT_TRUE(r.hb.makeRoom());
  EXPECT_EQ(r.phaseOf(1), std::nullopt);
  EXPECT_EQ(r.phaseOf(0), phase::head);
  EXPECT_TRUE(r.hb.makeRoom());
  EXPECT_EQ(r.phaseOf(0), std::nullopt);
  EXPECT_FALSE(r.hb.makeRoom());
  EXPECT_EQ(r.phaseOf(2), phase::body);
}

TEST(session, headsShareOneBudget) {
  serverOptions o;
  o.headBudget = 200 << 10;  // room for one 60 KiB head as its buffer grows, not two
  o.headFreeBytes = 4 << 10;
  rig r(o);
  const std::string part = "GET /plain HTTP/1.1\r\n" + trusted + "X: " + std::string(60 << 10, 'a');
  stream& a = r.connect();
  stream& b = r.connect();
  r.send(a, part);
  EXPECT_EQ(r.phaseOf(0), phase::head);
  EXPECT_GT(r.hb.headBytes(), 0u);
  r.send(b, part);
  EXPECT_NE(rig::received(b).find("HTTP/1.1 503"), std::string::npos) << "a head past the budget is refused";
  r.advance(2s);
  EXPECT_EQ(r.phaseOf(1), std::nullopt);
  // The first head completes and is served; once it is done its bytes are given back.
  r.send(a, "\r\n\r\n");
  EXPECT_NE(rig::received(a).find("plain\n"), std::string::npos);
  EXPECT_EQ(r.hb.headBytes(), 0u);
}

}  // namespace
}  // namespace dirgate::net
