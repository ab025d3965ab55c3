#include "dirgate/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_read.h"
#include "net/http.h"

namespace dirgate {
namespace {

using namespace std::string_view_literals;

std::string printable(std::string_view s) {
  if (s.size() > 80) return testing::PrintToString(std::string(s.substr(0, 40))) + "...(" +
                            std::to_string(s.size()) + " bytes)";
  return testing::PrintToString(std::string(s));
}

// A request record like the listing's: a text and two optional integers.
struct record {
  std::string path{};
  std::optional<std::int64_t> offset{};
  std::optional<std::int64_t> limit{};

  bool operator==(const record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const record& r) {
  os << "{path=" << testing::PrintToString(r.path) << " offset=";
  if (r.offset) os << *r.offset; else os << "absent";
  os << " limit=";
  if (r.limit) os << *r.limit; else os << "absent";
  return os << "}";
}

struct decoded {
  bool ok;
  record rec;
  net::responseWriter w;
};

net::request withBody(std::string_view body) {
  net::request r;
  r.method = "POST";
  r.target = "/v1/list";
  r.body = body;
  return r;
}

decoded strict(const net::request& r) {
  decoded d{};
  const base::json::field fields[] = {{"path", &d.rec.path}, {"offset", &d.rec.offset}, {"limit", &d.rec.limit}};
  d.ok = decodeBody(d.w, r, fields);
  return d;
}

decoded plain(const net::request& r, std::size_t limit) {
  decoded d{};
  const base::json::field fields[] = {{"path", &d.rec.path}, {"offset", &d.rec.offset}, {"limit", &d.rec.limit}};
  d.ok = decodePlain(d.w, r, fields, limit);
  return d;
}

// A decoding that lets the handler go on has written nothing; one that stops has answered 400.
void expectOutcome(const decoded& d, bool ok) {
  EXPECT_EQ(d.ok, ok);
  if (ok) {
    EXPECT_EQ(d.w.status(), 0);
    EXPECT_TRUE(d.w.headers().empty());
    EXPECT_EQ(d.w.body(), "");
  } else {
    EXPECT_EQ(d.w.status(), 400);
    EXPECT_EQ(d.w.headerValue("Content-Type"), "application/json");
    EXPECT_EQ(d.w.body(), "{\"error\":\"invalid_request\"}\n");
  }
}

// An object that ends exactly at byte `end` (counted from 1), padded inside its text value.
std::string objectEndingAt(std::size_t end) {
  const std::string head = R"({"path":")", tail = R"("})";
  return head + std::string(end - head.size() - tail.size(), 'p') + tail;
}

std::string paddedPath(std::size_t end) { return std::string(end - 11, 'p'); }

struct decodeRow {
  std::string name;
  std::string body;
  bool ok;
  record want{};
};

TEST(decodeBody, followsTheStrictRules) {
  const std::string ws(8192 - 12, ' ');
  const decodeRow rows[] = {
      {"empty body", "", true},
      {"only whitespace", " \t\r\n  ", true},
      {"null", "null", true},
      {"null between whitespace", " \n null \r\n", true},
      {"empty object", "{}", true},
      {"all fields", R"({"path":"a/b","offset":3,"limit":7})", true, {"a/b", 3, 7}},
      {"key in capitals", R"({"PATH":"a"})", true, {.path = "a"}},
      {"key in mixed case", R"({"Offset":2})", true, {.offset = 2}},
      {"later key wins", R"({"path":"a","Path":"b"})", true, {.path = "b"}},
      {"null member", R"({"path":null,"offset":null})", true},
      {"unknown key", R"({"path":"a","recursive":true})", false},
      {"unknown key with null", R"({"x":null})", false},
      {"trailing whitespace", "{\"path\":\"a\"}  \n\r\t\n", true, {.path = "a"}},
      {"trailing byte", R"({"path":"a"}x)", false},
      {"second object", R"({"path":"a"}{})", false},
      {"second object after space", R"({"path":"a"} {"path":"b"})", false},
      {"trailing comma", R"({"path":"a"},)", false},
      {"trailing NUL", std::string("{}\0", 3), false},
      {"trailing form feed", "{}\f", false},
      {"top-level array", "[]", false},
      {"top-level array of object", R"([{"path":"a"}])", false},
      {"top-level text", R"("a")", false},
      {"top-level number", "1", false},
      {"top-level true", "true", false},
      {"truncated", R"({"path":"a")", false},
      {"not JSON", "path=a", false},
      {"offset as text", R"({"offset":"1"})", false},
      {"offset 1.5", R"({"offset":1.5})", false},
      {"offset with exponent", R"({"offset":1e2})", false},
      {"offset above 64 bits", R"({"offset":9223372036854775808})", false},
      {"offset at the 64-bit bounds", R"({"offset":-9223372036854775808,"limit":9223372036854775807})", true,
       {.offset = INT64_MIN, .limit = INT64_MAX}},
      {"path as number", R"({"path":1})", false},
      {"path as object", R"({"path":{}})", false},
      {"object then whitespace up to the limit, junk after it", R"({"path":"a"})" + ws + "junk", true,
       {.path = "a"}},
      {"object ending at byte 8192, junk after it", objectEndingAt(8192) + "}}}", true,
       {.path = paddedPath(8192)}},
      {"object ending at byte 8193", objectEndingAt(8193), false},
      {"junk at byte 8192", R"({"path":"a"})" + std::string(8192 - 13, ' ') + "x", false},
      {"nothing but whitespace within the limit", std::string(8192, ' ') + R"({"path":"a"})", true},
  };
  for (const decodeRow& c : rows) {
    SCOPED_TRACE(c.name + " " + printable(c.body));
    const decoded d = strict(withBody(c.body));
    expectOutcome(d, c.ok);
    if (c.ok) {
      EXPECT_EQ(d.rec, c.want);
    }
  }
}

TEST(plainDecoding, followsThePlainRules) {
  const decodeRow rows[] = {
      {"empty body", "", false},
      {"only whitespace", " \r\n\t", false},
      {"null", "null", true},
      {"empty object", "{}", true},
      {"all fields", R"({"path":"a","offset":1,"limit":2})", true, {"a", 1, 2}},
      {"key in capitals", R"({"PATH":"a"})", true, {.path = "a"}},
      {"unknown keys skipped", R"({"path":"a","extra":[1,{"x":null}],"more":"t"})", true, {.path = "a"}},
      {"data after the object", R"({"path":"a"}junk)", true, {.path = "a"}},
      {"second object", R"({"path":"a"} {"path":"b"})", true, {.path = "a"}},
      {"broken data after the object", R"({"path":"a"}{{{)", true, {.path = "a"}},
      {"top-level array", R"([{"path":"a"}])", false},
      {"top-level text", R"("a")", false},
      {"truncated", R"({"path":"a")", false},
      {"malformed unknown member", R"({"x":[1,}})", false},
      {"offset as text", R"({"offset":"1"})", false},
      {"offset 1.5", R"({"offset":1.5})", false},
      {"path as true", R"({"path":true})", false},
      {"object ending at byte 4096, junk after it", objectEndingAt(4096) + "junk", true,
       {.path = paddedPath(4096)}},
      {"object ending at byte 4097", objectEndingAt(4097), false},
      {"nothing but whitespace within the limit", std::string(4096, ' ') + "{}", false},
  };
  for (const decodeRow& c : rows) {
    SCOPED_TRACE(c.name + " " + printable(c.body));
    const decoded d = plain(withBody(c.body), 4096);
    expectOutcome(d, c.ok);
    if (c.ok) {
      EXPECT_EQ(d.rec, c.want);
    }
  }
}

// The limit is the endpoint's own: the same body passes under a larger one.
TEST(plainDecoding, usesTheGivenLimit) {
  const std::string body = objectEndingAt(5000);
  expectOutcome(plain(withBody(body), 4096), false);
  const decoded d = plain(withBody(body), 8192);
  expectOutcome(d, true);
  EXPECT_EQ(d.rec.path, paddedPath(5000));
}

// The bytes read so far settle the plain decoding once they hold the first value whole, or once they
// are already beyond repair; until then the server goes on reading.
TEST(plainBodyEnough, saysWhenMoreBytesCannotChangeTheOutcome) {
  const std::string deep = R"({"x":)" + std::string(base::json::maxDepth, '[');
  const std::string deepCut = deep.substr(0, deep.size() - 1);
  const std::pair<std::string_view, bool> rows[] = {
      {"", false},
      {" \r\n", false},
      {"{", false},
      {R"({"id":"a","hold":true)", false},
      {R"({"id":"a","hold":true})", true},
      {R"({"id":"a","hold":true} )", true},
      {R"({"id":"a"}{"id":)", true},
      {"n", false},
      {"nul", false},
      {"null", true},
      {"nulx", true},
      {"[", true},   // an array at the top fails whatever follows
      {"\"", true},
      {"7", true},
      {"x", true},
      {R"({"a":tr)", false},
      {R"({"a":trx)", true},
      {R"({"a":1,})", true},
      {R"({"a":-)", false},
      {R"({"a":-x)", true},
      {R"({"a":1.)", false},
      {R"({"a":1e+)", false},
      {R"({"a":01)", true},
      {R"({"a":"\)", false},
      {R"({"a":"\u12)", false},
      {R"({"a":"\u12g)", true},
      {R"({"a":"\ud800\u)", false},
      {R"({"a":"\q)", true},
      {"{\"a\":\"x\n", true},  // a raw line feed in a text
      {"{\"a\":\"\xc3", false},  // half a character: the rest may follow
      {R"({"a" "b")", true},
      {R"({"a":[1,{"b":[)", false},
      {R"({"a":[1,{"b":]})", true},
      {deep, true},
      {deepCut, false},
      // The member's type is the endpoint's business: known once the value is whole.
      {R"({"hold":"yes")", false},
      {R"({"hold":"yes"})", true},
  };
  for (const auto& [body, want] : rows) {
    SCOPED_TRACE(printable(body));
    EXPECT_EQ(plainBodyEnough(body), want);
  }
}

// Pieces that bodies are made of: well-formed, broken and cut-off JSON alike.
const std::string_view pieces[] = {
    "{", "}", "[", "]", ":", ",", " ", "\n", R"("path")", R"("PATH")", R"("offset")", R"("limit")", R"("x")",
    R"("a\u00e9")", R"("\ud800\udc00")", R"("\ud800")", "\"", "\\", "u", "null", "nul", "true", "false", "12",
    "-3", "1.5", "1e3", "0", "x", "\x01", "\xc3", "\xa9", "9223372036854775808",
};

std::string randomBody(std::mt19937& rng) {
  std::string body;
  const std::size_t n = rng() % 16;
  if (rng() % 2) {
    // Mostly well-formed: an object of known and unknown members, then perhaps damaged.
    const std::string_view members[] = {R"("path":"a/b")", R"("offset":7)", R"("limit":null)", R"("x":[1,{"y":2}])",
                                        R"("PATH":"\u00e9")", R"("offset":1.5)", R"("path":true)"};
    body = "{";
    for (std::size_t i = 0; i < n % 5; ++i) {
      if (i) body += ",";
      body += members[rng() % std::size(members)];
    }
    body += "}";
    if (rng() % 3 == 0) body.insert(rng() % body.size(), pieces[rng() % std::size(pieces)]);
    if (rng() % 3 == 0) body.erase(rng() % body.size(), 1);
  }
  for (std::size_t i = 0; i < n; ++i) body += pieces[rng() % std::size(pieces)];
  return body;
}

// Against the real plain decoding: on every prefix of a body that plainBodyEnough calls enough, the
// endpoint decodes what it would from the whole body (through the limit), and the first value is
// enough exactly when it is complete.
TEST(plainBodyEnough, agreesWithThePlainDecodingOnEveryPrefix) {
  constexpr std::size_t limit = 48;  // small, so that some values end past it
  std::mt19937 rng(20261217);
  int early = 0, settledByFailure = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string body = randomBody(rng);
    const decoded whole = plain(withBody(body), limit);
    record scratch;
    const base::json::field fields[] = {{"path", &scratch.path}, {"offset", &scratch.offset}, {"limit", &scratch.limit}};
    const auto end = base::json::decode(std::string_view(body).substr(0, limit), fields, base::json::unknownKeys::skip);
    for (std::size_t k = 0; k <= std::min(body.size(), limit); ++k) {
      const std::string_view prefix = std::string_view(body).substr(0, k);
      const bool enough = plainBodyEnough(prefix);
      if (end) {
        // A value that decodes: enough from its last byte on, and not a byte earlier.
        ASSERT_EQ(enough, k >= *end) << printable(body) << " cut at " << k;
      }
      if (!enough) continue;
      if (k < body.size()) (whole.ok ? early : settledByFailure) += 1;
      const decoded part = plain(withBody(prefix), limit);
      ASSERT_EQ(part.ok, whole.ok) << printable(body) << " cut at " << k;
      ASSERT_EQ(part.w.body(), whole.w.body());
      if (whole.ok) {
        ASSERT_EQ(part.rec, whole.rec) << printable(body) << " cut at " << k;
      }
    }
  }
  // Both kinds of early answer came up, or the comparison above proved little.
  EXPECT_GT(early, 100);
  EXPECT_GT(settledByFailure, 100);
}

// A body whose reading broke off is a failed decoding, even when the bytes that did arrive are valid.
TEST(decoding, failedBodyReadIs400) {
  for (std::string_view body : {R"({"path":"a"})"sv, ""sv, "null"sv}) {
    SCOPED_TRACE(printable(body));
    net::request r = withBody(body);
    r.bodyFailed = true;
    expectOutcome(strict(r), false);
    expectOutcome(plain(r, 8192), false);
  }
}

}  // namespace
}  // namespace dirgate
