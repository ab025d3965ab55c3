// The idle shutdown of the real binary, with the shortest idle period the command line allows. The
// three services run side by side so the whole test takes one idle period and a little more.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

TEST(idleShutdown, stopsByItselfUnlessHeldAndYieldsToSignals) {
  tempHome home;
  service quiet(home.path(), {"--idle-minutes", "1"});
  service held(home.path(), {"--idle-minutes", "1", "--hold-max-minutes", "2"});
  service stalled(home.path(), {"--idle-minutes", "1"});
  ASSERT_TRUE(quiet.started() && held.started() && stalled.started());

  auto lastActivity = std::chrono::steady_clock::now();
  auto r = quiet.request("GET /health HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: secret-token\r\n\r\n");
  ASSERT_TRUE(r);
  auto h = held.post("/v1/keepalive", "{\"id\":\"job\",\"hold\":true}");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->body, "{\"holds\":1}\n");
  // A request whose body never completes keeps the drain of the idle shutdown busy.
  connection open(stalled.port());
  open.send("POST /v1/keepalive HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: secret-token\r\n"
            "Content-Length: 10\r\n\r\n{");

  // The idle shutdown gives SIGTERM its default effect back: the drain is cut short. This service has
  // been idle since its start, so it is the first of the three to notice.
  ASSERT_TRUE(stalled.proc().waitForText("idle; shutting down", 90s)) << stalled.proc().errText();
  // The line is written just before the capture is released, so a signal sent on seeing it may still be
  // captured: keep signalling. While captured, no SIGTERM can end the process by signal, and the drain
  // would take 5 s.
  std::optional<exitStatus> killed;
  for (int i = 0; i < 20 && !killed; ++i) {
    stalled.proc().sendSignal(SIGTERM);
    killed = stalled.proc().wait(100ms);
  }
  ASSERT_TRUE(killed) << "SIGTERM did not end the idle-initiated shutdown at once";
  EXPECT_EQ(killed->signal, SIGTERM);

  auto st = quiet.proc().wait(90s);
  auto took = std::chrono::steady_clock::now() - lastActivity;
  ASSERT_TRUE(st) << "no idle shutdown within 90 s";
  EXPECT_EQ(st->code, 0);
  EXPECT_GE(took, 60s);
  EXPECT_LE(took, 77s);
  EXPECT_NE(quiet.proc().errText().find("[dirgate] INFO idle; shutting down\n"), std::string::npos)
      << quiet.proc().errText();

  // Past the idle period, a live hold still keeps its service up.
  std::this_thread::sleep_until(lastActivity + 80s);
  EXPECT_FALSE(held.proc().wait(0ms)) << held.proc().errText();
  EXPECT_EQ(held.proc().errText().find("idle; shutting down"), std::string::npos);
  auto stopped = held.stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0);
}

}  // namespace
}  // namespace dirgate::testing
