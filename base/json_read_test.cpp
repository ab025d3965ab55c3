/*
 * Checks the decoder through tables of inputs, each paired with the record, text, end index or
 * error kind it must give. Most tests decode through a helper that binds five keys to the members
 * of a fresh record, so a row's result cannot depend on the row before it. The inputs are then run
 * under one or both ways of treating unknown keys, and the returned index or error is compared
 * along with the record. Besides fixed tables, one test cuts whole documents at every length and
 * another builds inputs nested up to and past the depth limit.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace base::json {
namespace {

using namespace std::string_view_literals;

// Error kinds are compared as these words rather than as enumerators, so a failed expectation
// prints "syntax" against "incomplete" instead of raw values. The switch has no default, which
// lets a compiler warn when a new kind is added without its word here.
std::string_view name(decodeError e) {
  switch (e) {
    case decodeError::noValue: return "noValue";
    case decodeError::syntax: return "syntax";
    case decodeError::incomplete: return "incomplete";
    case decodeError::wrongType: return "wrongType";
    case decodeError::unknownKey: return "unknownKey";
    case decodeError::tooDeep: return "tooDeep";
  }
  // Reached only by a value outside the enumerators, since each listed case returns.
  return "?";
}

// A request record with one field of each kind, plus a second text field whose key holds a k. Every member
// has an initializer, so rows can name only the members that differ from the defaults.
struct record {
  std::string path{};
  bool hold = false;
  std::optional<std::int64_t> offset{};
  std::optional<std::int64_t> limit{};
  std::string kind{};

  // Comparing whole records means a row also fails when a member it does not mention was changed.
  bool operator==(const record&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print records in
// failed comparisons. Texts go through PrintToString so that control bytes show up escaped, and a
// missing integer prints as "absent" to stay distinct from 0.
std::ostream& operator<<(std::ostream& os, const record& r) {
  os << "{path=" << testing::PrintToString(r.path) << " hold=" << r.hold << " offset=";
  if (r.offset) os << *r.offset; else os << "absent";
  os << " limit=";
  if (r.limit) os << *r.limit; else os << "absent";
  return os << " kind=" << testing::PrintToString(r.kind) << "}";
}

// The array points into r, so r must stay in place for as long as the fields are used. The order
// matters only when a key matches several fields by folding, where the first one wins; no two of
// these five keys fold equal.
std::array<field, 5> fieldsOf(record& r) {
  return {{{"path", &r.path}, {"hold", &r.hold}, {"offset", &r.offset}, {"limit", &r.limit}, {"kind", &r.kind}}};
}

// The array of fields must be a named local, because decode sees it only through a span. The
// result holds an index or an error kind and no pointer into the array, so it can outlive it.
result<std::size_t, decodeError> decodeInto(record& r, std::string_view in, unknownKeys unknown) {
  const auto fields = fieldsOf(r);
  return decode(in, fields, unknown);
}

// Puts quotes around the input and escapes control bytes, so that a trace shows exactly which row
// failed. The copy keeps the view's length, so an embedded NUL does not cut the text short.
std::string printable(std::string_view s) { return testing::PrintToString(std::string(s)); }

// For rows whose outcome must not depend on how unknown keys are treated.
constexpr unknownKeys bothModes[] = {unknownKeys::reject, unknownKeys::skip};

// No row here has an unknown key, so both modes must agree. Repeated members show the difference
// between the kinds of null: a later null keeps an earlier text or true, but makes an earlier
// integer absent.
TEST(decode, fillsFieldsByKey) {
  struct row {
    std::string_view in;
    record want;
  };
  const row rows[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"path":"a/b","hold":true,"offset":5,"limit":7,"kind":"x"})", {"a/b", true, 5, 7, "x"}},
      {" \t\r\n{ \"path\" :\n\"a\" ,\t\"hold\"\r: true }", {.path = "a", .hold = true}},
      {R"({"PATH":"a"})", {.path = "a"}},
      {R"({"Path":"a"})", {.path = "a"}},
      {R"({"pAtH":"a","HOLD":true,"Offset":1,"LIMIT":2})", {.path = "a", .hold = true, .offset = 1, .limit = 2}},
      {"{\"off\xC5\xBF" "et\":3}", {.offset = 3}},      // long s folds to s
      {R"({"OFF\u017FET":3})", {.offset = 3}},
      {"{\"\xE2\x84\xAAind\":\"k\"}", {.kind = "k"}},  // Kelvin sign folds to k
      {R"({"\u212AIND":"k"})", {.kind = "k"}},
      {R"({"p\u0061th":"a"})", {.path = "a"}},
      {R"({"path":"a","path":"b"})", {.path = "b"}},
      {R"({"path":"a","PATH":"b"})", {.path = "b"}},
      {R"({"hold":true,"hold":false})", {.hold = false}},
      {R"({"offset":1,"offset":2})", {.offset = 2}},
      {R"({"offset":1,"offset":null})", {}},
      {R"({"path":"a","path":null})", {.path = "a"}},
      {R"({"hold":true,"hold":null})", {.hold = true}},
      {R"({"path":"a","path":""})", {.path = ""}},
      {R"({"path":null,"hold":null,"offset":null,"limit":null})", {}},
      {R"({"offset":0,"limit":-0})", {.offset = 0, .limit = 0}},
      {R"({"offset":9223372036854775807,"limit":-9223372036854775808})",
       {.offset = INT64_MAX, .limit = INT64_MIN}},
      {R"({"offset":-1234,"limit":1000000})", {.offset = -1234, .limit = 1000000}},
  };
  for (const row& c : rows) {
    for (unknownKeys mode : bothModes) {
      SCOPED_TRACE(printable(c.in) + (mode == unknownKeys::skip ? " skip" : " reject"));
      record got;
      const auto n = decodeInto(got, c.in, mode);
      // ASSERT_TRUE leaves the test at the first failing row, so *n below is read only when there
      // is an index.
      ASSERT_TRUE(n) << name(n.error());
      // No row has anything after its value, so the index must equal the input's length.
      EXPECT_EQ(*n, c.in.size());
      EXPECT_EQ(got, c.want);
    }
  }
}

// Both keys fold equal, so a single folded pass would send "Name" to the first field. The lookup
// must try exact equality over all fields before it folds.
TEST(decode, prefersExactKeyOverFoldedOne) {
  std::string lower, upper;
  const field fields[] = {{"name", &lower}, {"Name", &upper}};
  struct row {
    std::string_view in, lower, upper;
  };
  const row rows[] = {
      {R"({"name":"a"})", "a", ""},
      {R"({"Name":"a"})", "", "a"},
      {R"({"NAME":"a"})", "a", ""},  // no exact match: the first field that folds equal
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.in);
    // The fields point at these two strings for the whole test, and decode writes only the member
    // it finds, so a value from the previous row would otherwise remain.
    lower.clear();
    upper.clear();
    ASSERT_TRUE(decode(c.in, fields, unknownKeys::reject));
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
  }
}

TEST(decode, nullLeavesEarlierValuesAlone) {
  for (std::string_view in : {"null"sv, R"({"path":null,"hold":null,"kind":null})"sv, "{}"sv}) {
    SCOPED_TRACE(in);
    // Each member starts with a value other than its default, so that clearing one is as visible
    // as overwriting it.
    record got{.path = "p", .hold = true, .offset = 4, .limit = 5, .kind = "k"};
    ASSERT_TRUE(decodeInto(got, in, unknownKeys::reject));
    EXPECT_EQ(got, (record{.path = "p", .hold = true, .offset = 4, .limit = 5, .kind = "k"}));
  }
  // The integer is tested apart because it is the one kind that a member null changes: 4 must
  // become absent, not 0.
  record got{.offset = 4};
  ASSERT_TRUE(decodeInto(got, R"({"offset":null})", unknownKeys::reject));
  EXPECT_EQ(got.offset, std::nullopt);
}

TEST(decode, readsStrings) {
  struct row {
    std::string_view literal, want;
  };
  const row rows[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("a\u0000b")", "a\0b"sv},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\\u0041")", "\xEF\xBF\xBD\\u0041"},  // an escaped backslash, not a second escape
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", "\xC3\xA9\xF0\x9F\x98\x80\x7F"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // truncated sequence
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // encoded surrogate
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\"\xE2\x82\\n\"", "\xEF\xBF\xBD\xEF\xBF\xBD\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.literal));
    record got;
    const std::string in = "{\"path\":" + std::string(c.literal) + "}";
    const auto n = decodeInto(got, in, unknownKeys::reject);
    ASSERT_TRUE(n) << name(n.error());
    EXPECT_EQ(got.path, c.want);
  }
}

TEST(decode, reportsMalformedInput) {
  struct row {
    std::string_view in;
    unknownKeys mode;
    decodeError want;
  };
  constexpr auto reject = unknownKeys::reject;
  constexpr auto skip = unknownKeys::skip;
  constexpr auto syntax = decodeError::syntax;
  const row rows[] = {
      {"", reject, decodeError::noValue},
      {" \t\r\n", skip, decodeError::noValue},
      {"\f{}", reject, syntax},  // form feed is not JSON whitespace
      {"x", reject, syntax},
      {"}", reject, syntax},
      {"nul", reject, decodeError::incomplete},
      {"nulL", reject, syntax},
      {"{,}", reject, syntax},
      {R"({"path" "a"})", reject, syntax},
      {R"({path:"a"})", reject, syntax},
      {R"({'path':'a'})", reject, syntax},
      {R"({"path":"a",})", reject, syntax},
      {R"({"path":"a" "hold":true})", reject, syntax},
      {R"({"path":"a";"hold":true})", reject, syntax},
      {R"({"path":})", reject, syntax},
      {R"({"hold":True})", reject, syntax},
      {R"({"hold":tru})", reject, syntax},
      {R"({"hold":falsy})", reject, syntax},
      {R"({"hold":true false})", reject, syntax},
      {"{/*c*/}", reject, syntax},
      // Strings: raw control bytes and bad escapes.
      {"{\"path\":\"a\nb\"}", reject, syntax},
      {"{\"path\":\"a\tb\"}", reject, syntax},
      {"{\"path\":\"a\x1F" "b\"}", reject, syntax},
      {"{\"path\":\"a\0b\"}"sv, reject, syntax},
      {"{\"pa\nth\":\"a\"}", reject, syntax},
      {R"({"path":"\x"})", reject, syntax},
      {R"({"path":"\'"})", reject, syntax},
      {R"({"path":"\U0041"})", reject, syntax},
      {R"({"path":"\u12G4"})", reject, syntax},
      {R"({"path":"\u12"})", reject, syntax},
      {R"({"path":"\ud800\u12"})", reject, syntax},
      // Numbers by the strict grammar, read for an integer field and as a skipped value.
      {R"({"offset":01})", reject, syntax},
      {R"({"offset":-01})", reject, syntax},
      {R"({"offset":+1})", reject, syntax},
      {R"({"offset":.5})", reject, syntax},
      {R"({"offset":1.})", reject, syntax},
      {R"({"offset":1.e5})", reject, syntax},
      {R"({"offset":1e})", reject, syntax},
      {R"({"offset":1e+})", reject, syntax},
      {R"({"offset":-})", reject, syntax},
      {R"({"offset":0x10})", reject, syntax},
      {R"({"offset":NaN})", reject, syntax},
      {R"({"offset":Infinity})", reject, syntax},
      {R"({"x":01})", skip, syntax},
      {R"({"x":+1})", skip, syntax},
      {R"({"x":1.})", skip, syntax},
      {R"({"x":1.5e})", skip, syntax},
      {R"({"x":-Infinity})", skip, syntax},
      // Skipped values must be well-formed too.
      {R"({"x":[1,]})", skip, syntax},
      {R"({"x":[1 2]})", skip, syntax},
      {R"({"x":[,1]})", skip, syntax},
      {R"({"x":{"a"}})", skip, syntax},
      {R"({"x":{"a":1,}})", skip, syntax},
      {R"({"x":{1:2}})", skip, syntax},
      {R"({"x":[}})", skip, syntax},
      {R"({"x":{]})", skip, syntax},
      {R"({"x":[1]]})", skip, syntax},
      {R"({"x":"\q"})", skip, syntax},
      {"{\"x\":[\"a\x01\"]}", skip, syntax},
      {R"({"x":nul})", skip, syntax},
      {R"({"x":undefined})", skip, syntax},
      // Unknown keys.
      {R"({"x":1})", reject, decodeError::unknownKey},
      {R"({"path":"a","paths":"b"})", reject, decodeError::unknownKey},
      {R"({"pa\u017Fh":"a"})", reject, decodeError::unknownKey},
      {R"({"":1})", reject, decodeError::unknownKey},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in) + (c.mode == skip ? " skip" : " reject"));
    record got;
    const auto n = decodeInto(got, c.in, c.mode);
    // The message reads *n, which is valid there because it is built only when n holds an index.
    ASSERT_FALSE(n) << "accepted, " << *n << " bytes";
    EXPECT_EQ(name(n.error()), name(c.want));
  }
}

// Input that ends inside a value is told apart from malformed input: more of it could still complete the
// value, which a reader of a body in progress must know. A byte that no continuation can mend is syntax.
TEST(decode, reportsInputThatEndsInsideTheValue) {
  constexpr auto incomplete = decodeError::incomplete;
  constexpr auto syntax = decodeError::syntax;
  const std::pair<std::string_view, decodeError> rows[] = {
      {"{", incomplete},
      {"{ ", incomplete},
      {"n", incomplete},
      {R"({"pa)", incomplete},
      {R"({"path")", incomplete},
      {R"({"path":)", incomplete},
      {R"({"path":"a)", incomplete},
      {R"({"path":"a\)", incomplete},
      {R"({"path":"a\u00)", incomplete},
      {R"({"path":"a\u00g)", syntax},
      {R"({"path":"\ud800\udc)", incomplete},
      {R"({"path":"a")", incomplete},
      {R"({"path":"a",)", incomplete},
      {R"({"hold":t)", incomplete},
      {R"({"hold":tx)", syntax},
      {R"({"hold":nu)", incomplete},
      {R"({"offset":-)", incomplete},
      {R"({"offset":1)", incomplete},
      {R"({"offset":1.)", incomplete},
      {R"({"offset":1.x)", syntax},
      {R"({"offset":1e)", incomplete},
      {R"({"offset":1e-)", incomplete},
      {R"({"x":[1,{"y":[)", incomplete},
      {R"({"x":[1,{"y":]})", syntax},
      {R"({"x":tr)", incomplete},
      {R"({"x":"\)", incomplete},
      {"{\"x\":\"\xe2\x82", incomplete},
      {"{\"x\":\"a\n", syntax},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(printable(in));
    for (unknownKeys mode : {unknownKeys::reject, unknownKeys::skip}) {
      record got;
      const auto n = decodeInto(got, in, mode);
      // Stands before the skip below, so rows with an unknown key must fail under reject too, even
      // though their error kind is not compared.
      ASSERT_FALSE(n) << "accepted, " << *n << " bytes";
      // Under reject, an unknown key fails before its value is read.
      if (mode == unknownKeys::reject && in.find("\"x\"") != std::string_view::npos) continue;
      EXPECT_EQ(name(n.error()), name(want));
    }
  }
}

TEST(decode, reportsWrongTypes) {
  // The value's first byte selects the error: one that can start a JSON value gives wrongType,
  // others give syntax. Numbers for an integer field are first read by the full grammar, so 1e2 is
  // well-formed but refused for its exponent, although it equals 100. 9223372036854775808 is one
  // more than the largest signed 64-bit value.
  const std::string_view rows[] = {
      // The top level must be an object or null.
      "[]", R"("a")", "1", "-1", "true", "false", "[{}]",
      // A member value must suit its field.
      R"({"path":1})", R"({"path":true})", R"({"path":{}})", R"({"path":["a"]})",
      R"({"hold":"true"})", R"({"hold":1})", R"({"hold":0})", R"({"hold":[]})", R"({"hold":{}})",
      R"({"offset":"1"})", R"({"offset":true})", R"({"offset":{}})", R"({"offset":[1]})",
      // An integer must be whole and in range.
      R"({"offset":1.0})", R"({"offset":1.5})", R"({"offset":1e2})", R"({"offset":1E2})", R"({"offset":0e0})",
      R"({"offset":-0.0})", R"({"offset":9223372036854775808})", R"({"offset":-9223372036854775809})",
      R"({"offset":18446744073709551616})", R"({"offset":100000000000000000000000000000000})",
  };
  for (std::string_view in : rows) {
    for (unknownKeys mode : bothModes) {
      SCOPED_TRACE(printable(in) + (mode == unknownKeys::skip ? " skip" : " reject"));
      record got;
      const auto n = decodeInto(got, in, mode);
      ASSERT_FALSE(n) << "accepted, " << *n << " bytes";
      EXPECT_EQ(name(n.error()), "wrongType");
    }
  }
}

// Only skip mode applies, as reject would stop at the first unknown key. A "path" inside a skipped
// object must not reach the record, and brackets or an escaped quote inside a skipped string must
// not close anything.
TEST(decode, skipsUnknownValuesOfAnyShape) {
  struct row {
    std::string_view in;
    record want;
  };
  const row rows[] = {
      {R"({"x":1})", {}},
      {R"({"x":1,"path":"p"})", {.path = "p"}},
      {R"({"paths":"no","path":"p","pat":"no"})", {.path = "p"}},
      {R"({"x":{"path":"inner","a":[1,{"b":null}],"c":"\u0041"},"path":"p"})", {.path = "p"}},
      {R"({"x":[[[]]],"hold":true})", {.hold = true}},
      {R"({"x":[[],{},[{}],""],"offset":3})", {.offset = 3}},
      {R"({"x":-0.5e-7,"y":1E+99,"z":[true,false,null,"s\"}]"]})", {}},
      {" { \"x\" : [ 1 , { \"a\" : { } } ] , \"y\" : { } } ", {}},
      {"{\"x\":\"\xFF\\ud800\"}", {}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in));
    record got;
    const auto n = decodeInto(got, c.in, unknownKeys::skip);
    ASSERT_TRUE(n) << name(n.error());
    EXPECT_EQ(got, c.want);
    // Some rows end in spaces, which decode leaves unread, so only spaces may remain after the
    // index. When nothing remains, substr gives an empty view and the search returns npos as well.
    EXPECT_EQ(c.in.substr(*n).find_first_not_of(' '), std::string_view::npos);
  }
}

TEST(decode, stopsAtTheEndOfTheFirstValue) {
  struct row {
    std::string_view in;
    std::size_t want;
    std::string_view path;
  };
  // The index counts leading whitespace but not trailing: " {} " gives 3, and the newline before a
  // 12-byte object gives 13. Whatever follows is left alone, even a second object, a stray brace
  // or a NUL byte.
  const row rows[] = {
      {"{}", 2, ""},
      {" {} ", 3, ""},
      {"{}x", 2, ""},
      {"{}}", 2, ""},
      {"null", 4, ""},
      {" null,", 5, ""},
      {"nullx", 4, ""},
      {"\n{\"path\":\"a\"}{\"path\":\"b\"}", 13, "a"},
      {"{\"path\":\"a\"} \r\n\t", 12, "a"},
      {"{\"path\":\"a\"}\0garbage"sv, 12, "a"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in));
    record got;
    const auto n = decodeInto(got, c.in, unknownKeys::reject);
    ASSERT_TRUE(n) << name(n.error());
    EXPECT_EQ(*n, c.want);
    EXPECT_EQ(got.path, c.path);
  }
}

// A body cut off by the size limit ends inside its value; no cut may be taken for a whole value, and
// every cut is reported as incomplete, never as malformed.
TEST(decode, failsOnEveryTruncation) {
  // Between them the documents let cuts fall inside surrogate pairs, literal words, a fraction, an
  // exponent, nested containers and a three-byte UTF-8 sequence.
  const std::string_view docs[] = {
      R"( {"path":"a\u00e9\ud83d\ude00","hold":false,"offset":-12,"limit":null,"kind":"k"} )",
      R"({"x":[1,-2.5e+3,{"y":[true,null,"z"]}],"path":"p","hold":true})",
      "{\"path\":\"\xE2\x82\xAC\"}",
  };
  for (std::string_view doc : docs) {
    record whole;
    // Decoding the whole document first proves it valid and gives the end of its value, which
    // bounds the cuts. The second document has an unknown key, hence skip mode.
    const auto full = decodeInto(whole, doc, unknownKeys::skip);
    ASSERT_TRUE(full) << printable(doc) << ": " << name(full.error());
    // Stops short of *full, because a cut of that length holds the entire value. The first
    // document's trailing space lies beyond it and is not tried.
    for (std::size_t k = 0; k < *full; ++k) {
      const std::string_view cut = doc.substr(0, k);
      SCOPED_TRACE(printable(cut));
      record got;
      const auto n = decodeInto(got, cut, unknownKeys::skip);
      ASSERT_FALSE(n) << "accepted, " << *n << " bytes";
      // The first document begins with a space, so its cuts of length 0 and 1 are blank and give
      // noValue; from length 2 on, the brace is there and the error must be incomplete.
      EXPECT_EQ(name(n.error()), cut.find_first_not_of(' ') == std::string_view::npos ? "noValue" : "incomplete");
    }
  }
}

// A document whose member "x" holds `levels` nested arrays or objects.
std::string nested(std::size_t levels, bool objects) {
  std::string value;
  // With 3 levels the loop writes two openings, then "{}" is the innermost object and two braces
  // close the rest: {"a":{"a":{}}}. Here levels must be at least 1, since levels - 1 would wrap
  // around at 0.
  if (objects) {
    for (std::size_t i = 1; i < levels; ++i) value += "{\"a\":";
    value += "{}" + std::string(levels - 1, '}');
  } else {
    value = std::string(levels, '[') + std::string(levels, ']');
  }
  // The member after the nested value shows whether reading resumed at the right place once all
  // levels were closed.
  return "{\"x\":" + value + ",\"hold\":true}";
}

// A skipped member starts at depth 1. With maxDepth - 1 = 9999 levels, the innermost container is
// checked as 1 + 9998 + 1 = 10000 and passes; one level more gives 10001 and fails. The unclosed
// megabyte of brackets must report tooDeep rather than incomplete, because the limit is reached
// long before the input ends.
TEST(decode, limitsNestingDepth) {
  struct row {
    // These are owning strings because the inputs are built at run time; a view would outlive the
    // temporary it points to.
    std::string name;
    std::string in;
    bool ok;
  };
  // The top-level object is the first level, so its member may nest maxDepth - 1 more.
  const row rows[] = {
      {"arrays at the limit", nested(maxDepth - 1, false), true},
      {"arrays past the limit", nested(maxDepth, false), false},
      {"objects at the limit", nested(maxDepth - 1, true), true},
      {"objects past the limit", nested(maxDepth, true), false},
      {"a megabyte of brackets", "{\"x\":" + std::string(1 << 20, '['), false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    record got;
    const auto n = decodeInto(got, c.in, unknownKeys::skip);
    if (c.ok) {
      ASSERT_TRUE(n) << name(n.error());
      // Only a decoder that left the nested value correctly can have set this.
      EXPECT_TRUE(got.hold);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(name(n.error()), "tooDeep");
    }
  }
}

}  // namespace
}  // namespace base::json
