/*
 * Compares JSON lines, and in several tests the pretty line of the same record, with text written
 * out by hand. The table tests mostly call a handler's format functions directly; others send
 * records through Handle or a logger and look at what reached a recording sink or a string stream.
 * One helper builds the expected JSON line with its fixed key order, program id and time, while
 * another reads the produced line with Boost.JSON, so a line has to match and to parse. Records
 * made by a logger carry the real clock's time, so their lines are checked field by field.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "slogger/slogger.h"
#include "slogger/test_support.h"

namespace slogger {
namespace {

using namespace std::chrono_literals;
using testing::fixedTime;
using testing::fixedTimeText;
using testing::recordingSink;

// Each call gives the handler its own new sink and mutex. Callers use the result for formatJSON
// and formatPretty and compare the returned text, so they keep no hold on the sink.
velmorHandler handlerWith(Format f, std::string programID = "dirgate") {
  return velmorHandler(std::make_shared<recordingSink>(), std::make_shared<std::mutex>(), levelInfo, f,
                       std::move(programID));
}

attr kv(std::string key, value v) { return attr{std::move(key), std::move(v)}; }

// The JSON line of a record with the fixed time, the "dirgate" program id and these parts.
std::string wantLine(std::string_view level, std::string_view messageJSON, std::string_view propertiesJSON) {
  // The message and properties must already be JSON text, quotes and escapes included. For
  // example, INFO with the message "m" and the properties "k":42 gives level, message, properties
  // holding k, service, then time. Empty properties leave out the whole member, not just its
  // contents, as formatJSON does.
  std::string s = "{\"level\":\"" + std::string(level) + "\",\"message\":" + std::string(messageJSON);
  if (!propertiesJSON.empty()) s += ",\"properties\":{" + std::string(propertiesJSON) + "}";
  s += ",\"service\":\"dirgate\",\"time\":\"" + std::string(fixedTimeText) + "\"}\n";
  return s;
}

// Parses a written line with an independent parser; the line must be one object and one LF.
boost::json::object parseLine(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first LF has to be the last byte, which rules out both a second line and a raw line break
  // inside a string.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  EXPECT_FALSE(ec) << ec.message() << " in " << line;
  // Fatal gtest assertions need a void function, so a bad line is recorded as a failure and an
  // empty object is returned. A caller that then looks up a member with at gets an exception.
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << line;
    return {};
  }
  return v.as_object();
}

std::string jsonLineOf(const velmorHandler& h, record r) {
  auto line = h.formatJSON(r);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a line. On failure the caller gets an empty string, which then fails its
  // own comparison too.
  EXPECT_TRUE(line) << line.error().message();
  return line ? *line : std::string();
}

// A const logValue member is what makes toValue wrap an object as lazy. The call happens when the
// handler resolves the value, not when the attribute is built.
struct lazyText {
  std::string logValue() const { return "from lazy"; }
};
struct lazyNumber {
  int logValue() const { return 42; }
};
// Needs two rounds of resolution: the first yields a lazyNumber, itself lazy, and the second
// yields the integer 42.
struct lazyOfLazy {
  lazyNumber logValue() const { return {}; }
};
// Every round yields another lazy value, so resolved() gives up at its bound of 100 with the kind
// still lazy, and neither format shows the attribute.
struct forever {
  forever logValue() const { return {}; }
};

TEST(attrRendering, everyKindInBothFormats) {
  struct row {
    const char* name;
    value v;
    std::string_view pretty;  // the attribute as shown in the pretty line; empty when not shown
    std::string_view json;    // the member's JSON value; empty when there is no member
  };
  // CR LF counts as one line break and becomes a single ||| marker. The empty text row expects a
  // pair of quotes, so it does have a member, unlike the rows whose json is empty. A zero
  // error_code is classified as a null value, and a string list matches no branch of toValue, so
  // both end up holding nothing.
  const row rows[] = {
      {"text", toValue("hello"), "k: hello", "\"hello\""},
      {"empty text", toValue(""), "k: ", "\"\""},
      {"text with a line break", toValue("a\r\nb"), "k: a|||b", "\"a|||b\""},
      {"text with markup", toValue("<a & b>"), "k: <a & b>", "\"<a & b>\""},
      {"int64 min", toValue(std::numeric_limits<std::int64_t>::min()), "k: -9223372036854775808",
       "-9223372036854775808"},
      {"int64 max", toValue(std::numeric_limits<std::int64_t>::max()), "k: 9223372036854775807",
       "9223372036854775807"},
      {"negative", toValue(-42), "k: -42", "-42"},
      {"uint64 max", toValue(std::numeric_limits<std::uint64_t>::max()), "k: 18446744073709551615",
       "18446744073709551615"},
      {"size_t zero", toValue(std::size_t{0}), "k: 0", "0"},
      {"float", toValue(2.5), "k: 2.5", "2.5"},
      {"true", toValue(true), "k: true", "true"},
      {"false", toValue(false), "k: false", "false"},
      {"error", toValue(std::error_code(ENOENT, std::generic_category())), "k: No such file or directory",
       "\"No such file or directory\""},
      {"custom error with line breaks", toValue(errorValue{"disk\nfull\r"}), "k: disk|||full|||",
       "\"disk|||full|||\""},
      {"null error", toValue(std::error_code()), "", ""},
      {"time span", toValue(30min), "", ""},
      {"instant", toValue(std::chrono::steady_clock::now()), "", ""},
      {"group", toValue(std::vector<attr>{kv("a", toValue(1))}), "", ""},
      {"string list", toValue(std::vector<std::string>{"a", "b"}), "", ""},
      {"null", toValue(nullptr), "", ""},
      {"lazy text", toValue(lazyText{}), "k: from lazy", "\"from lazy\""},
      {"lazy yielding lazy", toValue(lazyOfLazy{}), "k: 42", "42"},
      {"lazy forever", toValue(forever{}), "", ""},
  };
  const velmorHandler pretty = handlerWith(FormatPretty);
  const velmorHandler json = handlerWith(FormatJSON);
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const record r{fixedTime(), levelInfo, "m", {kv("k", c.v)}};
    // When the attribute is not shown, the brackets and the space before them go as well, so the
    // line ends right after the message.
    const std::string shown = c.pretty.empty() ? "" : " [" + std::string(c.pretty) + "]";
    EXPECT_EQ(pretty.formatPretty(r), std::string(fixedTimeText) + " [dirgate] INFO m" + shown + "\n");

    const std::string line = jsonLineOf(json, r);
    const std::string member = c.json.empty() ? "" : "\"k\":" + std::string(c.json);
    EXPECT_EQ(line, wantLine("INFO", "\"m\"", member));
    const boost::json::object obj = parseLine(line);
    EXPECT_EQ(obj.contains("properties"), !c.json.empty());
  }
}

TEST(attrRendering, integersSurviveAStandardParser) {
  const velmorHandler json = handlerWith(FormatJSON);
  const std::string line = jsonLineOf(json, record{fixedTime(), levelInfo, "m",
                                                   {kv("u", toValue(std::numeric_limits<std::uint64_t>::max())),
                                                    kv("i", toValue(std::numeric_limits<std::int64_t>::min()))}});
  const boost::json::object obj = parseLine(line);
  const boost::json::object& props = obj.at("properties").as_object();
  // The maximum, 18446744073709551615, does not fit in an int64, so the parser keeps it as a
  // uint64. The as_ accessors demand that exact kind, so a number written in float form would fail
  // here even if its value were close.
  EXPECT_EQ(props.at("u").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(props.at("i").as_int64(), std::numeric_limits<std::int64_t>::min());
}

TEST(attrRendering, floatsInBothFormats) {
  struct row {
    double v;
    std::string_view pretty, json;
  };
  // The two formats change to exponents at different places. Pretty does so at 0.00001 and at 1e6,
  // JSON below 1e-6 and at 1e21, and pretty pads the exponent to two digits where JSON does not:
  // 1e-07 against 1e-7. The rows sit on both sides of each limit. For 9223372036854775808 the
  // shortest digits that identify the double are 9223372036854776, and the plain form fills the
  // last three places with zeros. The 0.1f row shows the digits of the widened double, not of the
  // float.
  const row rows[] = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1.0, "1", "1"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {0.000001, "1e-06", "0.000001"},
      {9.999999999999997e-7, "9.999999999999997e-07", "9.999999999999997e-7"},
      {1e-7, "1e-07", "1e-7"},
      {-1.5e-7, "-1.5e-07", "-1.5e-7"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {5e-324, "5e-324", "5e-324"},
      {123456.0, "123456", "123456"},
      {999999.9, "999999.9", "999999.9"},
      {123456.789, "123456.789", "123456.789"},
      {1e6, "1e+06", "1000000"},
      {1234567.0, "1.234567e+06", "1234567"},
      {9223372036854775808.0, "9.223372036854776e+18", "9223372036854776000"},
      {1e20, "1e+20", "100000000000000000000"},
      {9.999999999999999e20, "9.999999999999999e+20", "999999999999999900000"},
      {1e21, "1e+21", "1e+21"},
      {-1.25e21, "-1.25e+21", "-1.25e+21"},
      {1e100, "1e+100", "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
  };
  const velmorHandler pretty = handlerWith(FormatPretty);
  const velmorHandler json = handlerWith(FormatJSON);
  for (const row& c : rows) {
    SCOPED_TRACE(c.pretty);
    const record r{fixedTime(), levelInfo, "m", {kv("v", toValue(c.v))}};
    EXPECT_EQ(pretty.formatPretty(r), std::string(fixedTimeText) + " [dirgate] INFO m [v: " + std::string(c.pretty) + "]\n");

    const std::string line = jsonLineOf(json, r);
    EXPECT_EQ(line, wantLine("INFO", "\"m\"", "\"v\":" + std::string(c.json)));
    parseLine(line);
    // The parser above rounds long numbers loosely, so the read-back check uses strtod.
    EXPECT_EQ(std::strtod(std::string(c.json).c_str(), nullptr), c.v) << "the digits must read back as the same double";
  }
}

TEST(attrRendering, nonFiniteFloats) {
  struct row {
    double v;
    std::string_view pretty;
    jsonError err;
  };
  const row rows[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN", jsonError::nanValue},
      {std::numeric_limits<double>::infinity(), "+Inf", jsonError::positiveInfinity},
      {-std::numeric_limits<double>::infinity(), "-Inf", jsonError::negativeInfinity},
  };
  const velmorHandler pretty = handlerWith(FormatPretty);
  const velmorHandler json = handlerWith(FormatJSON);
  for (const row& c : rows) {
    SCOPED_TRACE(c.pretty);
    // The valid attribute sorts ahead of the bad one, so the writer has already taken a:1 when the
    // float fails. The expected result is an error for the whole record, not a line without v.
    const record r{fixedTime(), levelInfo, "m", {kv("a", toValue(1)), kv("v", toValue(c.v))}};
    EXPECT_EQ(pretty.formatPretty(r),
              std::string(fixedTimeText) + " [dirgate] INFO m [a: 1, v: " + std::string(c.pretty) + "]\n");
    const auto line = json.formatJSON(r);
    // This must be fatal, because the checks below call error(), which has a meaning only when no
    // line was made.
    ASSERT_FALSE(line);
    // The enum is turned into an error_code for this comparison, so the category has to match as
    // well as the number.
    EXPECT_EQ(line.error(), c.err);
    // The message is expected to spell the value as the pretty line does: NaN, +Inf or -Inf.
    EXPECT_NE(line.error().message().find(std::string(c.pretty)), std::string::npos) << line.error().message();
  }
}

// A record that cannot be formatted must leave no partial text in the sink, and the handler must
// stay usable for the next one. Handle reports the failure as an error_code, while the logger
// drops it, so both paths are tried on the same sink.
TEST(Handle, aFailedJSONRecordWritesNothingAndTheNextIsWritten) {
  auto sink = std::make_shared<recordingSink>();
  const velmorHandler h(sink, std::make_shared<std::mutex>(), levelInfo, FormatJSON, "dirgate");
  const record bad{fixedTime(), levelInfo, "lost", {kv("v", toValue(std::nan("")))}};
  EXPECT_EQ(h.Handle(bad), jsonError::nanValue);
  EXPECT_TRUE(sink->lines.empty());

  // A float hidden behind a member-less later value still counts: the NaN member stays in place.
  const record alsoBad{fixedTime(), levelInfo, "lost", {kv("v", toValue(std::nan(""))), kv("v", toValue(1s))}};
  EXPECT_EQ(h.Handle(alsoBad), jsonError::nanValue);
  EXPECT_TRUE(sink->lines.empty());

  // A default error_code converts to false, so EXPECT_FALSE here means that the record was
  // written.
  EXPECT_FALSE(h.Handle(record{fixedTime(), levelInfo, "kept", {kv("v", toValue(1.5))}}));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], wantLine("INFO", "\"kept\"", "\"v\":1.5"));
  parseLine(sink->lines[0]);

  // Through the front end, which discards the failure.
  const logger lgr = NewFormat(sink, levelInfo, "dirgate", FormatJSON);
  lgr.info("lost", "v", -std::numeric_limits<double>::infinity());
  lgr.info("kept too", "v", 2);
  // One line came from h and one from lgr, which share the sink; the -Inf record between them
  // added nothing. The check is fatal because the next line indexes the second entry.
  ASSERT_EQ(sink->lines.size(), 2u);
  const boost::json::object obj = parseLine(sink->lines[1]);
  EXPECT_EQ(obj.at("message").as_string(), "kept too");
}

TEST(formatJSON, escapesStrings) {
  struct row {
    const char* name;
    std::string in;
    std::string_view asKey;   // JSON string for the text as a key or program id: no line-break markers
    std::string_view asText;  // JSON string for the text as a message or value
    std::string_view pretty;  // the text as it appears in a pretty line
  };
  const row rows[] = {
      {"plain", "abc", R"("abc")", R"("abc")", "abc"},
      {"quotation mark", "a\"b", R"("a\"b")", R"("a\"b")", "a\"b"},
      {"backslash", "a\\b", R"("a\\b")", R"("a\\b")", "a\\b"},
      {"backspace and form feed", "\b\f", R"("\b\f")", R"("\b\f")", R"(\u{8}\u{c})"},
      {"tab", "a\tb", R"("a\tb")", R"("a\tb")", "a\tb"},
      {"LF", "a\nb", R"("a\nb")", R"("a|||b")", "a|||b"},
      {"CR", "a\rb", R"("a\rb")", R"("a|||b")", "a|||b"},
      {"CR LF", "a\r\nb", R"("a\r\nb")", R"("a|||b")", "a|||b"},
      {"LF CR", "a\n\rb", R"("a\n\rb")", R"("a||||||b")", "a||||||b"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")", R"(a\u{0}b)"},
      {"other control bytes", "\x01\x1f", R"("\u0001\u001f")", R"("\u0001\u001f")", R"(\u{1}\u{1f})"},
      {"DEL", "\x7f", R"("\u007f")", R"("\u007f")", R"(\u{7f})"},
      {"C1 controls", "\xc2\x80\xc2\x9f", R"("\u0080\u009f")", R"("\u0080\u009f")", R"(\u{80}\u{9f})"},
      {"markup stays", "<a & b>", R"("<a & b>")", R"("<a & b>")", "<a & b>"},
      {"line and paragraph separators", "\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")",
       R"(\u{2028}|\u{2029})"},
      {"valid multi-byte text stays", "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\"",
       "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\"", "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"invalid byte", "a\xff", R"("a\ufffd")", R"("a\ufffd")", "a\xff"},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")", "a\x80z"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", "\xe2\x82"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")", "\xed\xa0\x80"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", "\xc0\xaf"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")",
       "\xf4\x90\x80\x80"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const std::string asText(c.asText);
    const std::string asKey(c.asKey);

    const velmorHandler json = handlerWith(FormatJSON);
    const std::string line = jsonLineOf(
        json, record{fixedTime(), levelInfo, c.in,
                     {kv("text", toValue(c.in)), kv("err", toValue(errorValue{c.in})), kv(c.in, toValue(1))}});
    // The text as a key sorts before or after "err" and "text" by its first byte.
    std::vector<std::pair<std::string, std::string>> members = {
        {c.in, asKey + ":1"}, {"err", "\"err\":" + asText}, {"text", "\"text\":" + asText}};
    // Pairs compare by raw key first, and std::string compares bytes as unsigned values, the same
    // order as the map in properties(). So "<a & b>" lands before err, DEL (0x7f) after text
    // (0x74), and keys starting at 0xc2 last. Sorting the escaped form instead would misplace keys
    // such as DEL, whose escaped text begins with a backslash.
    std::sort(members.begin(), members.end());
    std::string props;
    for (const auto& m : members) props += (props.empty() ? "" : ",") + m.second;
    EXPECT_EQ(line, wantLine("INFO", asText, props));
    parseLine(line);

    // The program id is written without replacing line breaks, so it is expected in the key form:
    // "a\nb" keeps its \n escape here and shows no |||.
    const velmorHandler named = handlerWith(FormatJSON, c.in);
    const std::string serviceLine = jsonLineOf(named, record{fixedTime(), levelInfo, "m", {}});
    EXPECT_EQ(serviceLine, "{\"level\":\"INFO\",\"message\":\"m\",\"service\":" + asKey + ",\"time\":\"" +
                               std::string(fixedTimeText) + "\"}\n");
    parseLine(serviceLine);

    const velmorHandler pretty = handlerWith(FormatPretty);
    EXPECT_EQ(pretty.formatPretty(record{fixedTime(), levelInfo, c.in, {kv("k", toValue(c.in))}}),
              std::string(fixedTimeText) + " [dirgate] INFO " + std::string(c.pretty) + " [k: " +
                  std::string(c.pretty) + "]\n");
  }
}

// A client's path is logged by the two project endpoints. Whatever control characters it holds, neither
// line format lets one reach a terminal raw; each is shown in its own escape, and the JSON line reads
// back as the path.
TEST(bothFormats, terminalControlsNeverReachTheLineRaw) {
  struct row {
    const char* name;
    std::string path;
    std::string_view pretty;  // the path in the pretty line
    std::string_view json;    // the path as a JSON string
  };
  // The CSI literal is split in two because a hex escape takes in every hex digit that follows, so
  // \x9b31 would be read as one escape. The last row holds U+00A0, the first code point past the
  // C1 range, and a backslash followed by the plain characters x1b: pretty leaves that text alone,
  // and JSON just doubles the backslash.
  const row rows[] = {
      {"ESC sequence", "p/\x1b[31mred\x1b]0;title\a", R"(p/\u{1b}[31mred\u{1b}]0;title\u{7})",
       R"("p/\u001b[31mred\u001b]0;title\u0007")"},
      {"BEL", "p\a", R"(p\u{7})", R"("p\u0007")"},
      {"NUL", std::string("p\0q", 3), R"(p\u{0}q)", R"("p\u0000q")"},
      // A tab drives no terminal and the pretty line keeps it.
      {"backspace, tab, vertical tab, form feed", "p\b\t\v\fq", "p\\u{8}\t\\u{b}\\u{c}q", R"("p\b\t\u000b\fq")"},
      {"last C0 control", "p\x1fq", R"(p\u{1f}q)", R"("p\u001fq")"},
      {"CR and LF, as before", "p\r\nq\rr", "p|||q|||r", R"("p|||q|||r")"},
      {"DEL", "p\x7fq", R"(p\u{7f}q)", R"("p\u007fq")"},
      {"first C1 control", "p\xc2\x80q", R"(p\u{80}q)", R"("p\u0080q")"},
      {"NEL", "p\xc2\x85q", R"(p\u{85}q)", R"("p\u0085q")"},
      {"CSI", "p\xc2\x9b" "31mq", R"(p\u{9b}31mq)", R"("p\u009b31mq")"},
      {"last C1 control", "p\xc2\x9fq", R"(p\u{9f}q)", R"("p\u009fq")"},
      {"line separator", "p\xe2\x80\xa8q", R"(p\u{2028}q)", R"("p\u2028q")"},
      {"paragraph separator", "p\xe2\x80\xa9q", R"(p\u{2029}q)", R"("p\u2029q")"},
      {"no control: unchanged", "p/\xc2\xa0\xc3\xa9 \\x1b", "p/\xc2\xa0\xc3\xa9 \\x1b",
       "\"p/\xc2\xa0\xc3\xa9 \\\\x1b\""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // The attributes are given out of byte order on purpose to show the difference: pretty keeps
    // the order path, created-root, created-vesk, while JSON sorts path to the end.
    const record r{
        fixedTime(),
        levelInfo,
        "ensured project folder",
        {kv("path", toValue(c.path)), kv("created-root", toValue(c.path)), kv("created-vesk", toValue(true))}};

    const std::string pretty = handlerWith(FormatPretty).formatPretty(r);
    EXPECT_EQ(pretty, std::string(fixedTimeText) + " [dirgate] INFO ensured project folder [path: " +
                          std::string(c.pretty) + ", created-root: " + std::string(c.pretty) +
                          ", created-vesk: true]\n");

    const std::string line = jsonLineOf(handlerWith(FormatJSON), r);
    EXPECT_EQ(line, wantLine("INFO", "\"ensured project folder\"",
                             "\"created-root\":" + std::string(c.json) + ",\"created-vesk\":true,\"path\":" +
                                 std::string(c.json)));
    const boost::json::object obj = parseLine(line);
    // Paths with CR or LF are left out because their breaks were replaced by |||, so parsing
    // cannot give the original back.
    if (c.path.find_first_of("\r\n") == std::string::npos) {
      EXPECT_EQ(obj.at("properties").at("path").as_string(), c.path);
    }

    for (const std::string& l : {pretty, line}) {
      // Stopping one byte short keeps next inside the string and also skips the LF that ends the
      // line, which the control check would otherwise report.
      for (std::size_t i = 0; i + 1 < l.size(); ++i) {
        // Plain char may be signed, and then bytes from 0x80 up would be negative and count as
        // below 0x20. The cast keeps UTF-8 text out of the control check.
        const auto b = static_cast<unsigned char>(l[i]);
        const auto next = static_cast<unsigned char>(l[i + 1]);
        EXPECT_FALSE((b < 0x20 && b != '\t') || b == 0x7f) << "control byte " << int(b) << " at " << i << " of " << l;
        // In UTF-8 the C1 controls U+0080 to U+009F are the byte 0xc2 followed by 0x80 to 0x9f, so
        // both bytes must be looked at; 0xc2 0xa0 is an ordinary character and passes.
        EXPECT_FALSE(b == 0xc2 && next >= 0x80 && next <= 0x9f) << "C1 control at " << i << " of " << l;
        // U+2028 and U+2029 are e2 80 a8 and e2 80 a9. Masking the lowest bit of the third byte
        // maps both to a8, so one comparison covers the two.
        EXPECT_FALSE(b == 0xe2 && next == 0x80 && i + 2 < l.size() &&
                     (static_cast<unsigned char>(l[i + 2]) & 0xfe) == 0xa8)
            << "separator at " << i << " of " << l;
      }
    }
  }
}

TEST(formatJSON, lineShape) {
  struct row {
    const char* name;
    int level;
    std::string message;
    std::vector<attr> attrs;
    std::string want;
  };
  // In the byte order row the empty key comes first, then B (0x42) and Z (0x5a) ahead of a (0x61);
  // a precedes a.b as its prefix, and the two-byte key starting at 0xc3 ends the list. In the
  // replacement rows a later value wins only if it has a JSON form: "two" replaces 1, but a time
  // span or a zero error_code leaves the 1 in place.
  const row rows[] = {
      {"idle record: no properties for a lone time span",
       levelInfo,
       "idle; shutting down",
       {kv("idle", toValue(15min))},
       wantLine("INFO", "\"idle; shutting down\"", "")},
      {"no attributes", levelWarn, "", {}, wantLine("WARNING", "\"\"", "")},
      {"levels by range", -5, "m", {}, wantLine("TRACE", "\"m\"", "")},
      {"ensured project folder",
       levelInfo,
       "ensured project folder",
       {kv("path", toValue("work/p1")), kv("created-root", toValue("work")), kv("created-vesk", toValue(true))},
       wantLine("INFO", "\"ensured project folder\"",
                R"("created-root":"work","created-vesk":true,"path":"work/p1")")},
      {"keys in byte order",
       levelError,
       "m",
       {kv("b", toValue(1)), kv("B", toValue(2)), kv("a", toValue(3)), kv("\xc3\xa9", toValue(4)), kv("Z", toValue(5)),
        kv("a.b", toValue(6)), kv("", toValue(7))},
       wantLine("ERROR", "\"m\"", "\"\":7,\"B\":2,\"Z\":5,\"a\":3,\"a.b\":6,\"b\":1,\"\xc3\xa9\":4")},
      {"a later value replaces an earlier one",
       levelInfo,
       "m",
       {kv("k", toValue(1)), kv("j", toValue("x")), kv("k", toValue("two"))},
       wantLine("INFO", "\"m\"", R"("j":"x","k":"two")")},
      {"a later member-less value leaves the earlier one",
       levelInfo,
       "m",
       {kv("k", toValue(1)), kv("k", toValue(5s)), kv("k", toValue(std::error_code()))},
       wantLine("INFO", "\"m\"", R"("k":1)")},
      {"a string list gives no member",
       levelInfo,
       "m",
       {kv("removed-dirs", toValue(std::vector<std::string>{"a"})), kv("n", toValue(3u))},
       wantLine("INFO", "\"m\"", R"("n":3)")},
  };
  const velmorHandler json = handlerWith(FormatJSON);
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const std::string line = jsonLineOf(json, record{fixedTime(), c.level, c.message, c.attrs});
    EXPECT_EQ(line, c.want);
    parseLine(line);
  }
}

TEST(formatJSON, groupsAndPresetAttrs) {
  auto sink = std::make_shared<recordingSink>();
  // WithGroup and WithAttrs return new handlers and leave base as it is, so the rows below can all
  // derive from it without seeing each other's groups or attributes. The derived handlers still
  // write to the same sink.
  const auto base =
      std::make_shared<const velmorHandler>(sink, std::make_shared<std::mutex>(), levelInfo, FormatJSON, "dirgate");
  const record r{fixedTime(), levelInfo, "m", {kv("id", toValue(7)), kv("b", toValue("rec"))}};
  struct row {
    const char* name;
    std::shared_ptr<const handler> h;
    std::string_view props;
  };
  const row rows[] = {
      {"groups prefix every key", base->WithGroup("req")->WithGroup("db"), R"("req.db.b":"rec","req.db.id":7)"},
      {"a record attribute replaces a preset one at its sorted place",
       base->WithAttrs({kv("id", toValue("preset")), kv("z", toValue(true)), kv("a", toValue(0))}),
       R"("a":0,"b":"rec","id":7,"z":true)"},
      {"a member-less preset gives nothing", base->WithAttrs({kv("span", toValue(1s))}), R"("b":"rec","id":7)"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // All rows share one sink, so the line of the previous row has to go before the size check
    // below can mean one line per record.
    sink->lines.clear();
    EXPECT_FALSE(c.h->Handle(r));
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], wantLine("INFO", "\"m\"", c.props));
    const boost::json::object obj = parseLine(sink->lines[0]);
    // Groups do not nest objects: req.db.id is looked up as a single member name that contains
    // dots. The check is tied to the row by its name, so renaming that row would silently skip it.
    if (std::string_view(c.name).starts_with("groups")) {
      EXPECT_EQ(obj.at("properties").as_object().at("req.db.id").as_int64(), 7);
    }
  }
}

TEST(formatJSON, writesThroughTheFrontEnd) {
  std::ostringstream out;
  const logger lgr = NewFormat(out, levelInfo, "dirgate", FormatJSON);
  // Debug is below the handler's level, so the logger returns before making a record, and two
  // lines are expected from three calls.
  lgr.debug("filtered");
  lgr.warn("authentication disabled (--insecure): any local account can use this port");
  // The values are a string, a bool, a string list and a size_t, each classified by its own type.
  // The list has no JSON form, which is why four pairs give three properties further down.
  lgr.info("cleaned up project folder", "path", std::string("work/p1"), "removed-vesk", false, "removed-dirs",
           std::vector<std::string>{"work/p1"}, "count", std::size_t{2});
  // getline strips the LF, so the loop adds it back before parseLine, which requires it.
  std::istringstream in(out.str());
  std::string line;
  std::vector<boost::json::object> objs;
  while (std::getline(in, line)) objs.push_back(parseLine(line + "\n"));
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0].at("level").as_string(), "WARNING");
  EXPECT_FALSE(objs[0].contains("properties"));
  EXPECT_EQ(objs[1].at("service").as_string(), "dirgate");
  const boost::json::object& props = objs[1].at("properties").as_object();
  EXPECT_EQ(props.size(), 3u);
  EXPECT_EQ(props.at("path").as_string(), "work/p1");
  EXPECT_EQ(props.at("removed-vesk").as_bool(), false);
  // The parser stores a small non-negative integer as int64 even though the logger held it as
  // unsigned, so as_uint64 would not match; to_number converts between the integer kinds.
  EXPECT_EQ(props.at("count").to_number<std::uint64_t>(), 2u);
  // The logger stamps the real clock's time, which cannot be known beforehand, so the check is
  // limited to the text having the usual length.
  EXPECT_EQ(objs[1].at("time").as_string().size(), fixedTimeText.size());
}

}  // namespace
}  // namespace slogger
