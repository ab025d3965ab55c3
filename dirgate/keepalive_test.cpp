#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dirgate/api.h"
#include "dirgate/config.h"
#include "dirgate/idle.h"
#include "net/http.h"
#include "slogger/logger.h"

namespace dirgate {
namespace {

using namespace std::chrono_literals;

const std::string invalidRequest = "{\"error\":\"invalid_request\"}\n";

std::string holdsBody(int n) { return "{\"holds\":" + std::to_string(n) + "}\n"; }

struct answer {
  int status;
  std::string body;
};

answer post(const api& a, std::string body) {
  net::request r;
  r.method = "POST";
  r.target = "/v1/keepalive";
  r.body = std::move(body);
  net::responseWriter w;
  a.keepalive(w, r);
  return {w.status(), w.body()};
}

// Returns the number of live holds, asked through a release of an id that nobody holds.
std::size_t liveHolds(activity& act) { return act.setHold("\x01unheld", false).count; }

// Returns whether the one live hold is id: releasing id leaves none.
bool onlyHoldIs(activity& act, const std::string& id) {
  return liveHolds(act) == 1 && act.setHold(id, false).count == 0;
}

TEST(keepalive, addsAndReleasesHolds) {
  auto act = newActivity(60min);
  api a(config{}, slogger::logger(), act);
  struct step {
    const char* body;
    int holds;
  };
  const step steps[] = {
      {R"({"id":"a","hold":true})", 1},
      {R"({"id":"a","hold":false})", 0},
      {R"({"id":"a","hold":true})", 1},
      {R"({"id":"a"})", 0},
      {R"({"id":"a","hold":true})", 1},
      {R"({"id":"a","hold":null})", 0},
      {R"({"id":"b","hold":true})", 1},
      {R"({"id":"never-held","hold":false})", 1},
      {R"({"id":"b","hold":true})", 1},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.body);
    answer got = post(a, s.body);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, holdsBody(s.holds));
  }
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(keepalive, rejectsBadBodiesAndIdsWithoutChangingHolds) {
  const std::string rows[] = {
      "",
      "   ",
      "\n\t ",
      "null",
      "{}",
      "[]",
      R"("a")",
      R"({"id":"a","hold":true)",
      R"({"id":"a","hold":"true"})",
      R"({"id":"a","hold":1})",
      R"({"id":5,"hold":true})",
      R"({"id":null,"hold":true})",
      R"({"id":"","hold":true})",
      R"({"hold":true})",
      "{\"id\":" + quoted(std::string(129, 'x')) + ",\"hold\":true}",
      // The length is counted in decoded bytes: a two-byte character and an invalid byte, which becomes
      // a three-byte U+FFFD, each push 127 or 126 letters past 128.
      "{\"id\":" + quoted(std::string(127, 'x') + "\xc3\xa9") + ",\"hold\":true}",
      "{\"id\":" + quoted(std::string(126, 'x') + "\xff") + ",\"hold\":true}",
      "{\"id\":" + quoted(std::string(127, 'x') + "\\u00e9") + ",\"hold\":true}",
  };
  for (const std::string& body : rows) {
    SCOPED_TRACE(body);
    auto act = newActivity(60min);
    api a(config{}, slogger::logger(), act);
    answer got = post(a, body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, invalidRequest);
    EXPECT_EQ(liveHolds(*act), 0u);
  }
}

TEST(keepalive, acceptsLooseBodies) {
  struct row {
    std::string body;
    std::string heldID;  // the id the hold is stored under
  };
  const std::string id128(128, 'x');
  const row rows[] = {
      {"{\"id\":" + quoted(id128) + ",\"hold\":true}", id128},
      {R"({"id":"a","hold":true,"extra":[1,{"x":null}],"more":"text"})", "a"},
      {R"({"ID":"a","HOLD":true})", "a"},
      {R"({"Id":"a","Hold":true})", "a"},
      {R"({"id":"first","id":"a","hold":false,"hold":true})", "a"},
      {R"({"id":"a","hold":true} trailing text, not JSON {)", "a"},
      {R"({"id":"a","hold":true}{"id":"b","hold":true})", "a"},
      {" \r\n\t{\"id\":\"a\",\"hold\":true}", "a"},
      {R"({"id":"\u0041\n","hold":true})", "A\n"},
      // 128 bytes after decoding, though the body spells them with far more.
      {"{\"id\":" + quoted(std::string(125, 'x') + "\xff") + ",\"hold\":true}", std::string(125, 'x') + "\xef\xbf\xbd"},
      {"{\"id\":" + quoted(std::string(126, 'x') + "\\u00e9") + ",\"hold\":true}", std::string(126, 'x') + "\xc3\xa9"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.body);
    auto act = newActivity(60min);
    api a(config{}, slogger::logger(), act);
    answer got = post(a, c.body);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, holdsBody(1));
    EXPECT_TRUE(onlyHoldIs(*act, c.heldID));
  }
}

// Returns a hold-adding object padded inside with spaces to exactly n bytes.
std::string objectOfSize(std::size_t n) {
  std::string head = R"({"id":"a","hold":true)";
  return head + std::string(n - head.size() - 1, ' ') + "}";
}

TEST(keepalive, readsOnlyTheFirst4096Bytes) {
  struct row {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const row rows[] = {
      {"ends at byte 4096, junk after", objectOfSize(4096) + "junk" + std::string(10000, '!'), 200, holdsBody(1)},
      {"ends at byte 4096, body over the limit", objectOfSize(4096) + std::string(5000, ' '), 200, holdsBody(1)},
      {"ends at byte 4097", objectOfSize(4097), 400, invalidRequest},
      {"ends far past the limit", objectOfSize(20000), 400, invalidRequest},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    auto act = newActivity(60min);
    api a(config{}, slogger::logger(), act);
    answer got = post(a, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
}

// The limit itself belongs to the tracker's tests; the handler only maps it to its answer.
TEST(keepalive, fullHoldTableAnswers429) {
  auto act = newActivity(60min);
  api a(config{}, slogger::logger(), act);
  for (std::size_t i = 0; i < maxHolds; ++i) ASSERT_FALSE(act->setHold(std::string("h").append(std::to_string(i)), true).err);
  answer got = post(a, R"({"id":"new","hold":true})");
  EXPECT_EQ(got.status, 429);
  EXPECT_EQ(got.body, "{\"error\":\"too_many_holds\"}\n");
}

// A record built without a tracker (as in tests that need none) answers a failure instead of crashing;
// a body it cannot decode is still refused first.
TEST(keepalive, withoutATrackerAnswersIoError) {
  api a(config{}, slogger::logger(), nullptr);
  answer got = post(a, R"({"id":"x","hold":true})");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "{\"error\":\"io_error\"}\n");
  got = post(a, "");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, invalidRequest);
}

}  // namespace
}  // namespace dirgate
