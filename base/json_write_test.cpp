/*
 * Checks the string escaping and the document writer in two ways: tables of exact expected text,
 * and bulk inputs written into one large array that Boost.JSON reads back. The bulk tests compare
 * what the parser returns with the input itself or with withReplacements, which finds invalid
 * bytes from a table of byte ranges and so shares no decoding with appendString. A parse failure
 * travels through a string that stays empty on success, and it is asserted on before the parsed
 * value is used. The bulk loops stop after ten mismatches, which keeps the report of a broad
 * failure short.
 */
#include "base/json_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {
namespace {

using namespace std::string_view_literals;

// GoogleTest prints a std::string in quotes with unprintable bytes as escapes, so NUL and broken
// UTF-8 stay visible in failure messages.
std::string printable(std::string_view s) { return testing::PrintToString(std::string(s)); }

// Leaves escapeDelAndC1 at its default of false, so the tables that go through here expect DEL and
// the C1 controls raw.
std::string quoted(std::string_view s, bool escapeHTML) {
  std::string out;
  appendString(out, s, escapeHTML);
  return out;
}

// Parses a document that must be strict JSON in valid UTF-8 (Boost.JSON rejects invalid UTF-8 by default).
boost::json::value parseStrict(std::string_view doc, std::string& failure) {
  boost::system::error_code ec;
  // The overload with an error code reports bad input through ec instead of throwing. failure is
  // written only on an error, so callers must pass an empty string and compare it with ""
  // afterwards.
  boost::json::value v = boost::json::parse(boost::json::string_view(doc.data(), doc.size()), ec);
  if (ec) failure = ec.message();
  return v;
}

// The view points into v, so it is valid only as long as v lives unchanged.
std::string_view asText(const boost::json::value& v) {
  const boost::json::string& s = v.as_string();
  return {s.data(), s.size()};
}

// The well-formed UTF-8 sequences, written as byte ranges rather than by decoding: the length of the one
// that starts at s[i], or 0 when s[i] starts none.
std::size_t wellFormedLength(std::string_view s, std::size_t i) {
  struct range {
    unsigned char lo, hi;
  };
  // Only the second byte has a range that depends on the lead byte; a third or fourth byte is
  // checked against 0x80 to 0xBF for every form.
  struct form {
    range lead;
    std::size_t n;
    range second;
  };
  // The narrowed second ranges do the real work: 0xE0 and 0xF0 start higher to shut out overlong
  // forms, 0xED stops at 0x9F to shut out surrogates, and 0xF4 stops at 0x8F to stay within
  // U+10FFFF. Lead bytes with no row, 0x80 to 0xC1 and 0xF5 to 0xFF, fall through to the final
  // return of 0.
  static constexpr form forms[] = {
      {{0x00, 0x7F}, 1, {}},           {{0xC2, 0xDF}, 2, {0x80, 0xBF}}, {{0xE0, 0xE0}, 3, {0xA0, 0xBF}},
      {{0xE1, 0xEC}, 3, {0x80, 0xBF}}, {{0xED, 0xED}, 3, {0x80, 0x9F}}, {{0xEE, 0xEF}, 3, {0x80, 0xBF}},
      {{0xF0, 0xF0}, 4, {0x90, 0xBF}}, {{0xF1, 0xF3}, 4, {0x80, 0xBF}}, {{0xF4, 0xF4}, 4, {0x80, 0x8F}},
  };
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (const form& f : forms) {
    if (at(i) < f.lead.lo || at(i) > f.lead.hi) continue;
    // The lead ranges do not overlap, so once one matches, a failed check settles the answer and
    // no other row needs a look. The length check must come before the reads of later bytes: for
    // E2 82 at the end of the input, i + 3 is past the size and the result is 0.
    if (i + f.n > s.size()) return 0;
    if (f.n >= 2 && (at(i + 1) < f.second.lo || at(i + 1) > f.second.hi)) return 0;
    for (std::size_t k = 2; k < f.n; ++k)
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return f.n;
  }
  return 0;
}

// What a reader gets back: the input with every byte outside a well-formed sequence replaced by U+FFFD.
std::string withReplacements(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = wellFormedLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, not by the length the lead byte promised. E2 82 61 therefore
      // gives two replacements and then "a", the same count that appendString must produce.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The writer's output text must never carry these raw, whatever the input.
void expectNoRawSpecials(std::string_view json, bool escapeHTML) {
  // The parameter is unsigned char because, where char is signed, bytes from 0x80 up would be
  // negative and count as below 0x20.
  const auto control = std::find_if(json.begin(), json.end(), [](unsigned char c) { return c < 0x20; });
  EXPECT_EQ(control, json.end()) << "raw control byte at " << control - json.begin();
  // These byte sequences are U+2028 here and U+2029 on the next line; both must be escaped
  // whatever the HTML switch says.
  EXPECT_EQ(json.find("\xE2\x80\xA8"), std::string_view::npos);
  EXPECT_EQ(json.find("\xE2\x80\xA9"), std::string_view::npos);
  if (escapeHTML) {
    EXPECT_EQ(json.find_first_of("<>&"), std::string_view::npos);
  }
}

// Each row is run with the HTML switch on and off. The two expected columns differ only where the
// input holds "<", ">" or "&", which shows that the switch touches nothing else in the table.
TEST(appendString, escapesByCharacterClass) {
  struct row {
    std::string_view in, html, plain;  // expected output with and without HTML escaping
  };
  // Inputs with NUL need the sv suffix, since a view made from a plain literal ends at the first
  // NUL. Some literals are split in two because a hex escape takes in every hex digit after it:
  // \xA8 followed directly by b would be read as one longer escape.
  const row rows[] = {
      {"", R"("")", R"("")"},
      {"plain text 123", R"("plain text 123")", R"("plain text 123")"},
      {"\"", R"("\"")", R"("\"")"},
      {"\\", R"("\\")", R"("\\")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"/'`", R"("/'`")", R"("/'`")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"\0"sv, R"("\u0000")", R"("\u0000")"},
      {"a\0b"sv, R"("a\u0000b")", R"("a\u0000b")"},
      {"\x01\x07\x0b\x0e\x1a\x1b\x1f", R"("\u0001\u0007\u000b\u000e\u001a\u001b\u001f")",
       R"("\u0001\u0007\u000b\u000e\u001a\u001b\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {" ~", R"(" ~")", R"(" ~")"},
      {"<", R"("\u003c")", R"("<")"},
      {">", R"("\u003e")", R"(">")"},
      {"&", R"("\u0026")", R"("&")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"\xE2\x80\xA8", R"("\u2028")", R"("\u2028")"},
      {"\xE2\x80\xA9", R"("\u2029")", R"("\u2029")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      // The neighbours of U+2028 and U+2029 are ordinary characters.
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in));
    EXPECT_EQ(quoted(c.in, true), c.html);
    EXPECT_EQ(quoted(c.in, false), c.plain);
  }
}

// Takes characters from both sides of the points where the encoded length changes and of the
// surrogate gap, where a decoder with a range off by one would reject a valid character.
TEST(appendString, passesValidMultiByteCharactersThrough) {
  const std::string_view rows[] = {
      "\xC2\x80",                  // U+0080, the smallest two-byte character
      "\xC3\xA9",                  // e acute
      "\xDF\xBF",                  // U+07FF
      "\xE0\xA0\x80",              // U+0800, the smallest three-byte character
      "\xE2\x82\xAC",              // euro sign
      "\xED\x9F\xBF",              // U+D7FF, just below the surrogates
      "\xEE\x80\x80",              // U+E000, just above them
      "\xEF\xBF\xBD",              // U+FFFD itself stays as its bytes, it is no invalid byte
      "\xEF\xBF\xBF",              // U+FFFF
      "\xF0\x90\x80\x80",          // U+10000
      "\xF0\x9F\x98\x80",          // an emoji
      "\xF4\x8F\xBF\xBF",          // U+10FFFF, the last code point
      "na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC",
  };
  for (std::string_view in : rows) {
    SCOPED_TRACE(printable(in));
    // The expected text is the input between quotes, so a character that was escaped or replaced
    // fails with either setting of the switch.
    EXPECT_EQ(quoted(in, true), std::string("\"").append(in).append("\""));
    EXPECT_EQ(quoted(in, false), std::string("\"").append(in).append("\""));
  }
}

TEST(appendString, replacesEachInvalidByte) {
  struct row {
    std::string_view in, want;
  };
  const row rows[] = {
      {"\xFF", R"("\ufffd")"},
      {"\xFE", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},                                       // stray continuation byte
      {"\xBF\x80", R"("\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                             // truncated three-byte sequence
      {"\xE2\x82" "a", R"("\ufffd\ufffda")"},
      {"\xE2\x82\xE2\x82\xAC", "\"\\ufffd\\ufffd\xE2\x82\xAC\""},    // a valid sequence right after
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},                   // encoded surrogate U+D800
      {"\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},                   // encoded surrogate U+DFFF
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},                   // truncated four-byte sequence
      {"\xF0\x9F\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                             // overlong "/"
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},                   // overlong in three bytes
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},         // overlong in four bytes
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},         // above U+10FFFF
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xC3", R"("\ufffd")"},                                       // cut off at the end
      {"a\xC3", R"("a\ufffd")"},
      {"\xC3\"", R"("\ufffd\"")"},                                   // the quote is not swallowed
      {"\xE2\x80\n", R"("\ufffd\ufffd\n")"},
      {"\xE2\x80\\", R"("\ufffd\ufffd\\")"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in));
    EXPECT_EQ(quoted(c.in, true), c.want);
  }
}

// For log lines DEL and the C1 controls are escaped too; their neighbours, and invalid bytes that look like
// C1 controls, are as without the option.
TEST(appendString, escapesDelAndC1OnRequest) {
  struct row {
    std::string_view in, withOption, without;
  };
  const row rows[] = {
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"\xC2\x80", R"("\u0080")", "\"\xC2\x80\""},
      {"a\xC2\x85z", R"("a\u0085z")", "\"a\xC2\x85z\""},
      {"\xC2\x9B[31m", R"("\u009b[31m")", "\"\xC2\x9B[31m\""},
      {"\xC2\x9F", R"("\u009f")", "\"\xC2\x9F\""},
      {"\x1b[31m", R"("\u001b[31m")", R"("\u001b[31m")"},
      {"\xE2\x80\xA8", R"("\u2028")", R"("\u2028")"},
      {"~\xC2\xA0", "\"~\xC2\xA0\"", "\"~\xC2\xA0\""},  // U+00A0 is printable
      {"\x85\x9b", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"<&>", R"("<&>")", R"("<&>")"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(printable(c.in));
    std::string with, without;
    appendString(with, c.in, false, true);
    appendString(without, c.in, false);
    EXPECT_EQ(with, c.withOption);
    EXPECT_EQ(without, c.without);
    std::string failure;
    const boost::json::value v = parseStrict(with, failure);
    ASSERT_EQ(failure, "");
    // A row with invalid bytes reads back as U+FFFD and cannot equal its input, so the round trip
    // is checked only where the expected text has no such escape.
    if (c.withOption.find("ufffd") == std::string_view::npos) {
      EXPECT_EQ(asText(v), c.in);
    }
  }
  // The rows above call appendString directly; this shows that the writer's second constructor
  // argument reaches both keys and values.
  writer w(false, true);
  w.beginObject().key("\x7f").string("\xC2\x90").endObject();
  EXPECT_EQ(w.str(), R"({"\u007f":"\u0090"})");
}

// The text already in the string must survive, because the writer appends every key and value to
// the document built so far.
TEST(appendString, appendsToWhatIsThere) {
  std::string out = "{\"k\":";
  appendString(out, "v", true);
  EXPECT_EQ(out, R"({"k":"v")");
}

// Encodes a code point by hand to give the round trip its input. For U+00E9, 0xC0 | 3 is C3 and
// 0x80 | 0x29 is A9. It does not check for surrogates or for values above U+10FFFF, so the caller
// has to leave them out.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Every scalar value comes back unchanged from a strict parser (without HTML escaping, the basic plane is
// enough: the switch changes nothing above ASCII). The code points go in runs of 64 per string, so a
// failure names the run that holds the culprit.
TEST(appendString, roundTripsEveryCodePoint) {
  constexpr char32_t run = 64;
  for (bool escapeHTML : {true, false}) {
    SCOPED_TRACE(escapeHTML ? "html" : "plain");
    const char32_t last = escapeHTML ? 0x10FFFF : 0xFFFF;
    writer w(escapeHTML);
    std::vector<std::string> inputs;
    w.beginArray();
    // Both limits are one below a multiple of 64, so the last run ends exactly on last: 1024 runs
    // for the basic plane and 17408 for the full range.
    for (char32_t first = 0; first <= last; first += run) {
      std::string s;
      // Surrogates have no valid UTF-8 form and are skipped. The 32 runs that hold nothing else
      // still add an empty string, which keeps index k in step with the code point k * run.
      for (char32_t c = first; c < first + run; ++c)
        if (c < 0xD800 || c > 0xDFFF) s += utf8(c);
      // The string must be written before it is moved into inputs on the next line.
      w.string(s);
      inputs.push_back(std::move(s));
    }
    w.endArray();
    expectNoRawSpecials(w.str(), escapeHTML);
    std::string failure;
    const boost::json::value v = parseStrict(w.str(), failure);
    ASSERT_EQ(failure, "");
    const boost::json::array& got = v.as_array();
    // Must stop the test on a difference, since the loop below indexes got by the size of inputs.
    ASSERT_EQ(got.size(), inputs.size());
    int mismatches = 0;
    for (std::size_t k = 0; k < inputs.size() && mismatches < 10; ++k) {
      if (asText(got[k]) == inputs[k]) continue;
      ++mismatches;
      // The index gives the start of the run: a fault at U+2028 lies in run 128 and is reported as
      // U+2000.
      ADD_FAILURE() << "the run from U+" << std::hex << k * run << " came back as " << printable(asText(got[k]));
    }
  }
}

// Short byte strings, all of them up to two bytes and many up to four, mixing valid and broken UTF-8 with
// the characters that need escapes: the output is strict JSON in valid UTF-8 and reads back as the input
// with one U+FFFD per invalid byte.
TEST(appendString, outputAlwaysParsesAndKeepsValidParts) {
  // Adds up to 164096 strings: 256 of one byte, 65536 of two, 32 cubed (32768) of three and 16 to
  // the fourth power (65536) of four. Repeats among them do no harm, as results are matched by
  // position.
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // Holds the edges of the ranges in wellFormedLength, such as 8F and 90, 9F and A0, C1 and C2,
  // along with the quote, backslash, "&" and "<". With E2, 80, A8 and A9 in the list, U+2028 and
  // U+2029 come up as well.
  const unsigned char mixed[] = {0x00, 0x1F, 0x22, 0x26, 0x3C, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90,
                                 0x9F, 0xA0, 0xA8, 0xA9, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1,
                                 0xE2, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (unsigned char a : mixed)
    for (unsigned char b : mixed)
      for (unsigned char c : mixed) inputs.push_back({char(a), char(b), char(c)});
  // A smaller set, because four nested loops grow quickly. It still reaches both sides of the
  // four-byte limits: F0 90 80 80 and F4 8F BF BF are valid, F0 80 80 80 and F4 90 80 80 are not.
  const unsigned char leads[] = {0x41, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xC2, 0xE0,
                                 0xE2, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (unsigned char a : leads)
    for (unsigned char b : leads)
      for (unsigned char c : leads)
        for (unsigned char d : leads) inputs.push_back({char(a), char(b), char(c), char(d)});

  for (bool escapeHTML : {true, false}) {
    SCOPED_TRACE(escapeHTML ? "html" : "plain");
    writer w(escapeHTML);
    w.beginArray();
    // All strings share one array, so a single parse covers them, and an escape that broke the
    // syntax anywhere would fail the whole document.
    for (const std::string& s : inputs) w.string(s);
    w.endArray();
    expectNoRawSpecials(w.str(), escapeHTML);
    std::string failure;
    const boost::json::value v = parseStrict(w.str(), failure);
    ASSERT_EQ(failure, "");
    const boost::json::array& got = v.as_array();
    ASSERT_EQ(got.size(), inputs.size());
    int mismatches = 0;
    for (std::size_t k = 0; k < inputs.size() && mismatches < 10; ++k) {
      // The expectation comes from the byte ranges and not from the output, so a wrong decision
      // about validity in appendString shows up as a difference here.
      const std::string want = withReplacements(inputs[k]);
      if (asText(got[k]) == want) continue;
      ++mismatches;
      ADD_FAILURE() << printable(inputs[k]) << " came back as " << printable(asText(got[k])) << ", want "
                    << printable(want);
    }
  }
}

// Each row drives a fresh writer through a chain of calls and compares the whole document. The
// rows concentrate on the places where the comma flag changes: after an opening bracket, after a
// key, and after a closing bracket.
TEST(writer, placesCommasAndColons) {
  constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t maxUnsigned = std::numeric_limits<std::uint64_t>::max();
  struct row {
    std::string_view name;
    std::function<void(writer&)> build;
    std::string_view want;
  };
  const row rows[] = {
      {"empty object", [](writer& w) { w.beginObject().endObject(); }, "{}"},
      {"empty array", [](writer& w) { w.beginArray().endArray(); }, "[]"},
      {"one member", [](writer& w) { w.beginObject().key("ok").boolean(true).endObject(); }, R"({"ok":true})"},
      {"scalar members",
       [](writer& w) {
         w.beginObject().key("s").string("x").key("t").boolean(true).key("f").boolean(false);
         w.key("n").null().key("i").integer(-7).key("u").unsignedInteger(7).endObject();
       },
       R"({"s":"x","t":true,"f":false,"n":null,"i":-7,"u":7})"},
      {"empty containers as members",
       [](writer& w) {
         // The empty array sets the comma flag when it closes, so the key on the next line gets
         // its comma. Of the two endObject calls there, the first closes "o" and the second the
         // outer object.
         w.beginObject().key("a").beginArray().endArray();
         w.key("o").beginObject().endObject().endObject();
       },
       R"({"a":[],"o":{}})"},
      {"null in place of a list",
       [](writer& w) { w.beginObject().key("entries").null().key("total").integer(0).endObject(); },
       R"({"entries":null,"total":0})"},
      {"objects in an array",
       [](writer& w) {
         w.beginArray();
         w.beginObject().key("name").string("a").key("path").string("p/a").endObject();
         w.beginObject().endObject();
         w.beginObject().key("name").string("b").endObject();
         w.endArray();
       },
       R"([{"name":"a","path":"p/a"},{},{"name":"b"}])"},
      {"deep nesting",
       [](writer& w) {
         // After the inner array closes, the next beginArray writes the comma itself, giving
         // 1,[],[null and so on. Leaving several levels needs no memory of the outer ones, since
         // each closing call leaves the flag set.
         w.beginObject().key("a").beginObject().key("b").beginArray().integer(1).beginArray().endArray();
         w.beginArray().null().beginObject().key("c").beginArray().endArray().endObject().endArray();
         w.integer(2).endArray().key("d").string("").endObject().key("e").integer(3).endObject();
       },
       R"({"a":{"b":[1,[],[null,{"c":[]}],2],"d":""},"e":3})"},
      {"nested arrays",
       [](writer& w) {
         w.beginArray().beginArray().beginArray().endArray().endArray();
         w.beginArray().endArray().endArray();
       },
       "[[[]],[]]"},
      {"integer extremes",
       [=](writer& w) {
         // The smallest signed and the largest unsigned value both take 20 characters, the longest
         // text the integer calls have to hold.
         w.beginArray().integer(minInt).integer(maxInt).integer(0).integer(-1).unsignedInteger(maxUnsigned);
         w.unsignedInteger(0).endArray();
       },
       "[-9223372036854775808,9223372036854775807,0,-1,18446744073709551615,0]"},
      {"raw values", [](writer& w) { w.beginObject().key("f").raw("1.5e+300").key("g").raw("-0.25").endObject(); },
       R"({"f":1.5e+300,"g":-0.25})"},
      {"raw in an array", [](writer& w) { w.beginArray().raw("1").raw("{}").integer(2).endArray(); }, "[1,{},2]"},
      {"escaped keys", [](writer& w) { w.beginObject().key("a\"<b>\n").integer(1).key("").integer(2).endObject(); },
       R"({"a\"\u003cb\u003e\n":1,"":2})"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    writer w;
    c.build(w);
    EXPECT_EQ(w.str(), c.want);
    std::string failure;
    // Parsing also guards the table: an expected text that was not valid JSON would fail here even
    // though the writer matched it.
    parseStrict(w.str(), failure);
    EXPECT_EQ(failure, "");
  }
}

TEST(writer, integersReadBackExactly) {
  const std::int64_t values[] = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                 std::numeric_limits<std::int64_t>::max()};
  writer w;
  w.beginArray();
  for (std::int64_t v : values) w.integer(v);
  w.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
  w.endArray();
  std::string failure;
  const boost::json::value doc = parseStrict(w.str(), failure);
  ASSERT_EQ(failure, "");
  const boost::json::array& got = doc.as_array();
  // The extra element is the unsigned value added after the loop.
  ASSERT_EQ(got.size(), std::size(values) + 1);
  for (std::size_t k = 0; k < std::size(values); ++k) EXPECT_EQ(got[k].to_number<std::int64_t>(), values[k]);
  // This value does not fit a signed 64-bit integer, so the parser stores it as unsigned, and it
  // is read through the unsigned accessor.
  EXPECT_EQ(got.back().as_uint64(), std::numeric_limits<std::uint64_t>::max());
}

TEST(writer, escapingSwitchCoversKeysAndValues) {
  writer html;
  html.beginObject().key("<k>").string("a&b").endObject();
  EXPECT_EQ(html.str(), R"({"\u003ck\u003e":"a\u0026b"})");

  writer plain(false);
  // Turning HTML escaping off frees only "<", ">" and "&". U+2028, the invalid byte FF and the
  // control byte 01 are still escaped.
  plain.beginObject().key("<k>").string("a&b\xE2\x80\xA8\xFF\x01").endObject();
  EXPECT_EQ(plain.str(), R"({"<k>":"a&b\u2028\ufffd\u0001"})");
}

// take() moves the text out, so the writer's contents must not be relied on afterwards; the test
// reads only the returned string.
TEST(writer, takeHandsOverTheDocument) {
  writer w;
  w.beginObject().key("error").string("not_found").endObject();
  EXPECT_EQ(w.take(), R"({"error":"not_found"})");
}

}  // namespace
}  // namespace base::json
