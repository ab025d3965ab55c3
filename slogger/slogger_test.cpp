/*
 * Checks the path of a log call in stages, from the conversion of arguments to tagged values,
 * through the text helpers and the pretty line, to handlers, sinks and the logger front end. The
 * helper tests compare tables of inputs and outputs, and most of the later tests write into
 * in-memory sinks whose text they read back. Lines made from a record with the fixed time are
 * compared whole, while lines stamped by the logger are matched by pattern or by their tail.
 * Handlers derived from one another share a sink and a mutex, which the last test exercises from
 * several threads.
 */
#include "slogger/slogger.h"
#include "slogger/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace slogger {
namespace {

using namespace std::chrono_literals;
using testing::fixedTime;
using testing::fixedTimeText;
using testing::recordingSink;

// Fails its first write with EIO and records the ones after it.
class failOnceSink final : public writer {
 public:
  // Stands in for a sink that loses one line. The failed call stores nothing, so lines holds just
  // what arrived after the failure.
  writeResult write(std::string_view bytes) override {
    if (!failed) {
      failed = true;
      return {0, std::error_code(EIO, std::generic_category())};
    }
    lines.emplace_back(bytes);
    return {bytes.size(), {}};
  }
  bool failed = false;
  std::vector<std::string> lines;
};

// Builds a handler for tests that look at the text or the returned error. The default sink is made
// anew at each call, so two handlers from here share neither sink nor mutex unless the caller
// passes the same sink.
velmorHandler prettyHandler(std::shared_ptr<writer> sink = std::make_shared<recordingSink>(), int level = levelInfo) {
  return velmorHandler(std::move(sink), std::make_shared<std::mutex>(), level, FormatPretty, "dirgate");
}

// Takes a finished value, so callers choose the conversion themselves: toValue to test it along
// the way, or a value::of function to bypass it.
attr kv(std::string key, value v) { return attr{std::move(key), std::move(v)}; }

// Has a logValue member but does not derive from valuer. toValue must therefore recognise the
// member itself and also convert the plain string it returns.
struct lazyText {
  std::string logValue() const { return "from lazy"; }
};
// Yields another lazy value n times before it yields 42.
struct countdown {
  // Lazy steps left before the number appears; countdown{0} yields 42 directly.
  int n;
  value logValue() const { return n == 0 ? value::ofSigned(42) : toValue(countdown{n - 1}); }
};
// Yields its own type again, so a resolver without a bound on its steps would loop for ever.
struct forever {
  forever logValue() const { return {}; }
};
// Declares an int result so that it qualifies as a lazy object, yet each request for the value
// ends in an exception.
struct throwing {
  int logValue() const { throw std::runtime_error("no value"); }
};
// A scoped enum does not convert to an integer implicitly, so it has no kind of its own and must
// come out as "other".
enum class colour { red };

TEST(toValue, classifiesByType) {
  // Typed as a character pointer, it takes the route for C strings, unlike the nullptr literal.
  // Building a std::string from it would be undefined, so the conversion has to notice the null
  // first.
  const char* nullText = nullptr;
  char buf[] = "buffer";
  struct row {
    const char* name;
    // The conversion runs while the table is built; the loop below only compares kinds.
    value v;
    valueKind kind;
  };
  const row rows[] = {
      {"std::string", toValue(std::string("s")), valueKind::text},
      {"string_view", toValue(std::string_view("s")), valueKind::text},
      {"literal", toValue("s"), valueKind::text},
      {"char buffer", toValue(buf), valueKind::text},
      {"bool true", toValue(true), valueKind::boolean},
      {"bool false", toValue(false), valueKind::boolean},
      {"int8_t", toValue(std::int8_t{-1}), valueKind::signedInt},
      {"short", toValue(short{-1}), valueKind::signedInt},
      {"int", toValue(-1), valueKind::signedInt},
      {"long long", toValue(-1LL), valueKind::signedInt},
      {"uint8_t", toValue(std::uint8_t{1}), valueKind::unsignedInt},
      {"unsigned short", toValue(static_cast<unsigned short>(1)), valueKind::unsignedInt},
      {"unsigned", toValue(1u), valueKind::unsignedInt},
      {"size_t", toValue(std::size_t{1}), valueKind::unsignedInt},
      {"uintptr_t", toValue(std::uintptr_t{1}), valueKind::unsignedInt},
      {"float", toValue(1.5f), valueKind::floating},
      {"double", toValue(1.5), valueKind::floating},
      {"nanoseconds", toValue(5ns), valueKind::span},
      {"minutes", toValue(2min), valueKind::span},
      {"steady instant", toValue(std::chrono::steady_clock::now()), valueKind::instant},
      {"wall instant", toValue(std::chrono::system_clock::now()), valueKind::instant},
      {"attr list", toValue(std::vector<attr>{kv("a", value::ofSigned(1))}), valueKind::group},
      {"lazy object", toValue(lazyText{}), valueKind::lazy},
      {"error_code", toValue(std::make_error_code(std::errc::permission_denied)), valueKind::other},
      {"zero error_code", toValue(std::error_code()), valueKind::other},
      {"errorValue", toValue(errorValue{"custom"}), valueKind::other},
      {"string list", toValue(std::vector<std::string>{"a", "b"}), valueKind::other},
      {"nullptr", toValue(nullptr), valueKind::other},
      {"null char pointer", toValue(nullText), valueKind::other},
      {"enum", toValue(colour::red), valueKind::other},
      {"value", toValue(value::ofText("t")), valueKind::text},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.kind(), c.kind);
  }
}

TEST(toValue, keepsWhatEachKindHolds) {
  // The lowest int8_t shows that widening to 64 bits keeps the sign.
  EXPECT_EQ(toValue(std::int8_t{-128}).signedInt(), -128);
  EXPECT_EQ(toValue(std::numeric_limits<std::int64_t>::min()).signedInt(), std::numeric_limits<std::int64_t>::min());
  // 255 has the same bits as -1 in a signed byte, so this fails if the value passes through a
  // signed 8-bit type.
  EXPECT_EQ(toValue(std::uint8_t{255}).unsignedInt(), 255u);
  // Equal only where size_t has 64 bits, which this expectation takes for granted.
  EXPECT_EQ(toValue(std::numeric_limits<std::size_t>::max()).unsignedInt(), std::numeric_limits<std::uint64_t>::max());
  // Widening keeps the float's rounding error: 0.1f becomes about 0.100000001490, not the double
  // 0.1, so the expected side must start from the float too.
  EXPECT_EQ(toValue(0.1f).floating(), static_cast<double>(0.1f));
  EXPECT_TRUE(toValue(true).boolean());
  // Spans are stored in nanoseconds whatever unit came in: 2 min is 120 s, or 120,000,000,000 ns.
  EXPECT_EQ(toValue(2min).span(), 120'000'000'000ns);
  EXPECT_EQ(toValue(std::chrono::sys_seconds{3s}).instant(), 3'000'000'000ns);
  // A group keeps members that hold nothing. Leaving such values out is the business of the
  // formatters, not of the conversion.
  EXPECT_EQ(toValue(std::vector<attr>{kv("a", value()), kv("b", value())}).group().size(), 2u);

  const std::error_code ec = std::make_error_code(std::errc::permission_denied);
  ASSERT_NE(toValue(ec).error(), nullptr);
  // error() points into the value it is called on. The temporary lives until the end of this
  // expression, so the pointer may be used here but not kept for a later statement.
  EXPECT_EQ(toValue(ec).error()->message, ec.message());
  // A zero error_code means success, so it carries no error and the pretty line leaves its
  // attribute out.
  EXPECT_EQ(toValue(std::error_code()).error(), nullptr);
  EXPECT_EQ(toValue(std::vector<std::string>{"a"}).error(), nullptr);
  ASSERT_NE(toValue(errorValue{"custom"}).error(), nullptr);
  EXPECT_EQ(toValue(errorValue{"custom"}).error()->message, "custom");
}

TEST(value, resolvesLazyValues) {
  const value text = toValue(lazyText{}).resolved();
  // The check must stop the test on a mismatch, because text() throws when the value holds another
  // type.
  ASSERT_EQ(text.kind(), valueKind::text);
  EXPECT_EQ(text.text(), "from lazy");

  // Needs 21 steps: countdown{20} down to countdown{1} give twenty more lazy values, and
  // countdown{0} gives 42. Lowering the bound in resolved() below 21 breaks this.
  const value chained = toValue(countdown{20}).resolved();
  ASSERT_EQ(chained.kind(), valueKind::signedInt);
  EXPECT_EQ(chained.signedInt(), 42);

  // Neither of these may hang or escape the log call.
  EXPECT_EQ(toValue(forever{}).resolved().kind(), valueKind::lazy);
  // resolved() must catch the exception and hand back the lazy value, which formatAttr then leaves
  // out of the line.
  EXPECT_EQ(toValue(throwing{}).resolved().kind(), valueKind::lazy);

  // A value that is not lazy passes through unchanged, so formatters can call resolved() on
  // whatever they get.
  EXPECT_EQ(toValue(7).resolved().signedInt(), 7);
}

TEST(levelName, namesLevelsByRange) {
  struct row {
    int level;
    std::string_view name;
  };
  // Each threshold is tested on both sides: 8 and 7, 4 and 3, 0 and -1, -4 and -5. The int limits
  // show that the outer ranges are open-ended.
  const row rows[] = {{INT_MAX, "ERROR"}, {8, "ERROR"}, {7, "WARNING"}, {4, "WARNING"}, {3, "INFO"},
                      {0, "INFO"},        {-1, "DEBUG"}, {-4, "DEBUG"},  {-5, "TRACE"},  {INT_MIN, "TRACE"}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(levelName(c.level), c.name);
  }
}

TEST(stripNewlines, replacesEachLineBreakWithOneMarker) {
  struct row {
    std::string_view in, out;
  };
  // Only CR directly followed by LF counts as one break. In "\r\r\n" the first CR stands alone and
  // the second pairs with the LF, giving two markers; "\n\r" is no pair, so it gives two as well.
  const row rows[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"a\r\nb\nc\rd", "a|||b|||c|||d"},
      {"\n\r", "||||||"},
      {"\r\n\r\n", "||||||"},
      {"\r\r\n", "||||||"},
      {"\n\n", "||||||"},
      {"\r", "|||"},
      {"end\n", "end|||"},
      {"\r\nstart", "|||start"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripNewlines(c.in), c.out);
  }
}

TEST(escapeControls, writesEachControlAsItsCodePoint) {
  struct row {
    std::string_view in, out;
  };
  // The NUL row passes its length, since a view made from the bare literal would be empty.
  // Literals are split before "b" and "c" because a hex escape swallows every hex digit after it.
  // For E2 80 A8 the code point is 0x2000 + (0xA8 & 0x3F) = 0x2028. C2 followed by 7F is no C1
  // control, so C2 stays and only the 7F is escaped.
  const row rows[] = {
      {"", ""},
      {"work/p1", "work/p1"},
      // Text that merely looks like an escape is not touched: only a line with a control changes.
      {"a\\u{1b}b \\x1b", "a\\u{1b}b \\x1b"},
      {std::string_view("\0", 1), "\\u{0}"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"\a\b\t\v\f\x0e\x1f", "\\u{7}\\u{8}\t\\u{b}\\u{c}\\u{e}\\u{1f}"},
      {"\r\n", "\\u{d}\\u{a}"},
      {" ~\x7f", " ~\\u{7f}"},
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\\u{80}\\u{85}\\u{9b}\\u{9f}"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u{2028}b\\u{2029}c"},
      // Printable neighbours, and invalid bytes, stay as they are.
      {"\xc2\x7f", "\xc2\\u{7f}"},
      {"\xc2\xa0\xc3\x85\xe2\x80\xa7\xe2\x80\xaa\xe2\x81\xa8", "\xc2\xa0\xc3\x85\xe2\x80\xa7\xe2\x80\xaa\xe2\x81\xa8"},
      {"\x80\x9b\xc2", "\x80\x9b\xc2"},
      {"\xe2\x80", "\xe2\x80"},
      {"\xff\x1b", "\xff\\u{1b}"},
  };
  for (const row& c : rows) {
    // Prints the input in escaped form, so a failure message does not send raw control bytes to
    // the terminal.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(escapeControls(c.in), c.out);
  }
}

TEST(timeText, printsUtcWithSixTruncatedDigits) {
  using std::chrono::sys_days;
  using std::chrono::year;
  struct row {
    const char* name;
    timeStamp t;
    std::string_view text;
  };
  // Zone offsets are applied by hand, because a timeStamp is UTC already. The row before the epoch
  // depends on rounding down: -500 ms falls in the day before 1970-01-01, at 86399.5 s into it,
  // hence 23:59:59.5.
  const row rows[] = {
      // Local 07:08:09.999999999 at +02:00: the zone goes, the last three digits are dropped, not rounded.
      {"two hours east", sys_days{year{2024} / 3 / 5} + 7h + 8min + 9s + 999999999ns - 2h,
       "2024-03-05T05:08:09.999999Z"},
      {"east zone crosses the year", sys_days{year{2024} / 1 / 1} + 1h + 500ns - 2h, "2023-12-31T23:00:00.000000Z"},
      {"west zone crosses the day", sys_days{year{2024} / 2 / 28} + 23h + 30min + 5h, "2024-02-29T04:30:00.000000Z"},
      {"epoch", timeStamp{}, "1970-01-01T00:00:00.000000Z"},
      {"before the epoch", timeStamp{} - 500ms, "1969-12-31T23:59:59.500000Z"},
      {"one microsecond", sys_days{year{2000} / 12 / 31} + 1us + 999ns, "2000-12-31T00:00:00.000001Z"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timeText(c.t), c.text);
  }
}

TEST(formatPretty, lineLayout) {
  struct row {
    const char* name;
    int level;
    std::string message;
    std::vector<attr> attrs;
    // The expected line from the space after the timestamp on, LF included.
    std::string_view afterTime;
  };
  // Hidden attributes must leave no trace: no empty brackets when all are hidden, and no doubled
  // separator when one sits between two shown ones. An empty message keeps its surrounding spaces,
  // so two spaces come before the bracket. The debug row is written because formatPretty does not
  // look at the minimum level; that is left to Enabled.
  const row rows[] = {
      {"no attributes", levelInfo, "hello", {}, " [dirgate] INFO hello\n"},
      {"only hidden attributes",
       levelWarn,
       "hello",
       {kv("idle", toValue(5min)), kv("err", toValue(std::error_code()))},
       " [dirgate] WARNING hello\n"},
      {"several attributes keep their order",
       levelError,
       "failed",
       {kv("b", toValue(1)), kv("hidden", toValue(1s)), kv("a", toValue("x"))},
       " [dirgate] ERROR failed [b: 1, a: x]\n"},
      {"empty message with attributes", levelInfo, "", {kv("k", toValue("v"))}, " [dirgate] INFO  [k: v]\n"},
      {"empty message without attributes", levelInfo, "", {}, " [dirgate] INFO \n"},
      {"empty key", levelInfo, "m", {kv("", toValue("v"))}, " [dirgate] INFO m [: v]\n"},
      {"empty text value", levelInfo, "m", {kv("created-root", toValue("")), kv("created-vesk", toValue(false))},
       " [dirgate] INFO m [created-root: , created-vesk: false]\n"},
      {"line breaks in the message", levelInfo, "a\r\nb\nc\rd", {}, " [dirgate] INFO a|||b|||c|||d\n"},
      {"LF CR in the message", levelInfo, "x\n\ry", {}, " [dirgate] INFO x||||||y\n"},
      {"line breaks in key, value and error",
       levelInfo,
       "m",
       {kv("k\ney", toValue("v\r\nw")), kv("e", toValue(errorValue{"bad\rthing"}))},
       " [dirgate] INFO m [k|||ey: v|||w, e: bad|||thing]\n"},
      {"invalid bytes pass unchanged", levelInfo, "a\xff" "b", {kv("k", toValue("\xe2\x82 \x80\x9b"))},
       " [dirgate] INFO a\xff" "b [k: \xe2\x82 \x80\x9b]\n"},
      {"controls are escaped in key, value and message",
       levelInfo,
       "a\tb\x1b[2J",
       {kv("k\x07", toValue("\xe2\x80\xa8")), kv("e", toValue(errorValue{"bad\x7fthing"}))},
       " [dirgate] INFO a\tb\\u{1b}[2J [k\\u{7}: \\u{2028}, e: bad\\u{7f}thing]\n"},
      {"below the minimum level", levelDebug, "still written", {}, " [dirgate] DEBUG still written\n"},
  };
  // One handler serves all rows, since formatPretty is const and keeps nothing between calls.
  const velmorHandler h = prettyHandler();
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.formatPretty(record{fixedTime(), c.level, c.message, c.attrs}),
              std::string(fixedTimeText) + std::string(c.afterTime));
  }
}

TEST(formatPretty, programIDIsWrittenUnchanged) {
  const velmorHandler h(std::make_shared<recordingSink>(), std::make_shared<std::mutex>(), levelInfo, FormatPretty,
                        "dir\ngate");
  // The line feed stays because only the message and the attribute text go through stripNewlines
  // and escapeControls.
  EXPECT_EQ(h.formatPretty(record{fixedTime(), levelInfo, "m", {}}),
            std::string(fixedTimeText) + " [dir\ngate] INFO m\n");
}

// The rendering of every value kind, in both formats, is tabled in json_test.cpp.

TEST(velmorHandler, derivedHandlersAddGroupsAndPresetAttrs) {
  auto sink = std::make_shared<recordingSink>();
  // Held by its concrete type, so that mu, attrs and groups can be read at the end of the test.
  const auto base = std::make_shared<const velmorHandler>(sink, std::make_shared<std::mutex>(), levelInfo, FormatPretty,
                                                          "dirgate");
  // The empty key shows that the group prefix is written even when no name follows it, as in
  // "req.db.: e".
  const record r{fixedTime(), levelInfo, "m", {kv("id", toValue(7)), kv("", toValue("e"))}};

  struct row {
    const char* name;
    std::shared_ptr<const handler> h;
    std::string_view afterTime;
  };
  // Groups are kept as a list and joined only when a line is made. A preset added before
  // WithGroup("g") therefore prints as "g.a", just like one added after it.
  const row rows[] = {
      {"no groups", base, " [dirgate] INFO m [id: 7, : e]\n"},
      {"two groups", base->WithGroup("req")->WithGroup("db"), " [dirgate] INFO m [req.db.id: 7, req.db.: e]\n"},
      {"empty group name", base->WithGroup(""), " [dirgate] INFO m [id: 7, : e]\n"},
      {"preset with the same key prints first",
       base->WithAttrs({kv("id", toValue("preset"))}),
       " [dirgate] INFO m [id: preset, id: 7, : e]\n"},
      {"presets keep their order across calls",
       base->WithAttrs({kv("a", toValue(1))})->WithAttrs({kv("b", toValue(2)), kv("hidden", toValue(1s))}),
       " [dirgate] INFO m [a: 1, b: 2, id: 7, : e]\n"},
      {"presets take the prefix of the open groups",
       base->WithAttrs({kv("a", toValue(1))})->WithGroup("g"),
       " [dirgate] INFO m [g.a: 1, g.id: 7, g.: e]\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // All rows write to the same sink, so it is emptied before each one to make the count of one
    // line meaningful.
    sink->lines.clear();
    // An error_code converts to true when it holds an error, so false here means success.
    EXPECT_FALSE(c.h->Handle(r));
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], std::string(fixedTimeText) + std::string(c.afterTime));
  }

  const auto derived = base->WithGroup("g")->WithAttrs({kv("a", toValue(1))});
  EXPECT_FALSE(derived->Enabled(levelDebug)) << "the minimum level carries over";
  EXPECT_TRUE(derived->Enabled(levelInfo));
  // The deriving methods return the handler interface, which has no mu; the cast gets back to the
  // class that does.
  const auto* dv = dynamic_cast<const velmorHandler*>(derived.get());
  ASSERT_NE(dv, nullptr);
  // Compares the pointers: an equal but separate mutex would let lines of the two handlers mix in
  // the shared sink.
  EXPECT_EQ(dv->mu, base->mu) << "derived handlers must serialise with their origin";
  // Deriving works on copies of the lists, so the original handler keeps its empty ones.
  EXPECT_EQ(base->attrs.size(), 0u);
  EXPECT_EQ(base->groups.size(), 0u);
}

TEST(velmorHandler, unknownFormatValuesWritePrettyLines) {
  // Format has int as its fixed underlying type, so these casts are well defined although no
  // enumerator has the value. Handle compares with FormatJSON alone and treats everything else as
  // pretty.
  for (int f : {-1, 2, 100}) {
    SCOPED_TRACE(f);
    auto sink = std::make_shared<recordingSink>();
    const velmorHandler h(sink, std::make_shared<std::mutex>(), levelInfo, static_cast<Format>(f), "dirgate");
    EXPECT_FALSE(h.Handle(record{fixedTime(), levelInfo, "m", {kv("k", toValue(1))}}));
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], std::string(fixedTimeText) + " [dirgate] INFO m [k: 1]\n");
  }
}

TEST(velmorHandler, sinkFailureIsReturnedAndTheNextLineIsWritten) {
  auto sink = std::make_shared<failOnceSink>();
  const velmorHandler h = prettyHandler(sink);
  // The sink's own code must come back unaltered. The lost line is not retried, and the lock is
  // released on return, so the next Handle can go ahead.
  EXPECT_EQ(h.Handle(record{fixedTime(), levelInfo, "lost", {}}), std::error_code(EIO, std::generic_category()));
  EXPECT_FALSE(h.Handle(record{fixedTime(), levelInfo, "kept", {}}));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], std::string(fixedTimeText) + " [dirgate] INFO kept\n");
}

// A stream buffer whose first put fails, as a closed pipe would.
class failOnceBuf final : public std::stringbuf {
 protected:
  // ostream::write hands its bytes to this function. A returned count below n makes the stream set
  // its bad bit, which is how the failure reaches streamWriter.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!failed_) {
      failed_ = true;
      return 0;
    }
    return std::stringbuf::xsputn(s, n);
  }

 private:
  bool failed_ = false;
};

TEST(streamWriter, reportsABadStreamAndRecovers) {
  failOnceBuf buf;
  std::ostream os(&buf);
  streamWriter w(os);
  const writeResult first = w.write("one\n");
  // The stream only knows that it went bad, not why, so the writer reports the general stream
  // error.
  EXPECT_EQ(first.err, std::io_errc::stream);
  EXPECT_TRUE(os.good()) << "the stream state is cleared for the next line";
  const writeResult second = w.write("two\n");
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.bytes, 4u);
  // Nothing of "one\n" got into the buffer, and the writer did not send it again.
  EXPECT_EQ(buf.str(), "two\n");
}

TEST(New, writesFilteredPrettyLinesToAStream) {
  std::ostringstream err;
  const logger lgr = New(err, levelInfo, "dirgate");
  // The arguments are named variables of the types a caller would hold, so the test covers 64-bit
  // signed, string, size_t and nanoseconds conversions through the public call.
  const std::int64_t port = 8080;
  const std::string home = "/home/u1";
  const std::size_t maxEntries = 100;
  const std::chrono::nanoseconds idle = 30min;
  // Debug is -4, below the minimum of 0, so this call gives no line and the expected list starts
  // with the next one.
  lgr.debug("not wanted", "k", 1);
  lgr.info("dirgate listening", "port", port, "home", home, "max-entries", maxEntries, "idle", idle);
  lgr.error("failed to bind", "port", port, "error", std::error_code(EADDRINUSE, std::generic_category()));
  lgr.warn("authentication disabled (--insecure): any local account can use this port");
  lgr.info("cleaned up project folder", "path", "work/p1", "removed-vesk", true, "removed-dirs",
           std::vector<std::string>{"work/p1", "work"});

  // The text for an error number depends on the platform, so the expected line is built from the
  // same source instead of a literal.
  const std::string inUse = std::error_code(EADDRINUSE, std::generic_category()).message();
  const std::vector<std::string> want = {
      "INFO dirgate listening [port: 8080, home: /home/u1, max-entries: 100]",
      "ERROR failed to bind [port: 8080, error: " + inUse + "]",
      "WARNING authentication disabled (--insecure): any local account can use this port",
      "INFO cleaned up project folder [path: work/p1, removed-vesk: true]",
  };
  // Group 1 is the time, which varies from run to run; group 2 is the rest, which is compared
  // exactly.
  const std::regex shape(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) \[dirgate\] (.*))");
  std::istringstream in(err.str());
  std::string line;
  // Declared outside the loop so that its final value also reveals missing lines, not just surplus
  // ones.
  std::size_t i = 0;
  for (; std::getline(in, line); ++i) {
    SCOPED_TRACE(line);
    ASSERT_LT(i, want.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape));
    EXPECT_EQ(m[2], want[i]);
  }
  EXPECT_EQ(i, want.size());
  // getline accepts a last line without LF, so the closing line feed needs its own check.
  EXPECT_EQ(err.str().back(), '\n');
}

TEST(logger, stampsRecordsWithTheCurrentTime) {
  auto sink = std::make_shared<recordingSink>();
  const logger lgr = New(sink, levelInfo, "dirgate");
  const auto before = std::chrono::system_clock::now();
  lgr.info("now");
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(sink->lines.size(), 1u);
  // timeText gives 27 characters for any four-digit year, so the fixed stamp's length cuts out the
  // real one.
  const std::string stamp = sink->lines[0].substr(0, fixedTimeText.size());
  // The texts compare in time order, so the stamp lies between the two readings.
  EXPECT_LE(timeText(std::chrono::time_point_cast<std::chrono::nanoseconds>(before)), stamp);
  // Both bounds allow equality, since readings within the same microsecond print the same text.
  EXPECT_GE(timeText(std::chrono::time_point_cast<std::chrono::nanoseconds>(after)), stamp);
}

TEST(logger, pairsArgumentsAndDerives) {
  auto sink = std::make_shared<recordingSink>();
  const logger lgr = New(sink, levelWarn, "svc");
  // A key may be an owned string as well as a literal.
  const std::string key = "owned-key";
  // A finished attr takes one argument and a key with its value takes two, in any mixture. These
  // six arguments give four attributes in the order written.
  lgr.warn("mixed", attr{"ready", value::ofSigned(1)}, "b", 2, key, std::string_view("v"), attr{"last", toValue(true)});
  lgr.info("below the minimum");
  // The id is added after the group is opened and n comes with the call, yet both print under
  // "req.".
  const logger derived = lgr.withGroup("req").with("id", 7u);
  derived.error("derived", "n", -1);
  // 5 has no name of its own and falls in the range 4 to 7, so it passes the minimum and prints as
  // WARNING.
  lgr.log(5, "plain log call");
  const logger none;
  none.error("a logger without a handler drops this");

  // The info call and the call on the logger without a handler leave nothing, which makes three
  // lines out of five calls.
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_NE(sink->lines[0].find(" [svc] WARNING mixed [ready: 1, b: 2, owned-key: v, last: true]\n"), std::string::npos)
      << sink->lines[0];
  EXPECT_NE(sink->lines[1].find(" [svc] ERROR derived [req.id: 7, req.n: -1]\n"), std::string::npos) << sink->lines[1];
  EXPECT_NE(sink->lines[2].find(" [svc] WARNING plain log call\n"), std::string::npos) << sink->lines[2];
}

// Appends one byte at a time and yields in between, so writes that were not serialised would interleave.
class slowSink final : public writer {
 public:
  // Takes no lock of its own and relies on the caller holding the handler's mutex. Without that,
  // appending to out from several threads would be a data race.
  writeResult write(std::string_view bytes) override {
    for (char c : bytes) {
      out += c;
      std::this_thread::yield();
    }
    return {bytes.size(), {}};
  }
  std::string out;
};

TEST(logger, concurrentRecordsGiveWholeLines) {
  auto sink = std::make_shared<slowSink>();
  const logger lgr = New(sink, levelInfo, "dirgate");
  constexpr int threads = 4;
  constexpr int perThread = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // Half of the threads log through a derived logger, which must share the mutex.
    const logger l = t % 2 == 0 ? lgr : lgr.with("derived", true);
    // Captures by copy, because both l and t go out of scope while the thread may still be
    // running.
    ts.emplace_back([l, t] {
      for (int n = 0; n < perThread; ++n) l.info("tick", "t", t, "n", n);
    });
  }
  // All threads must have finished before out is read, since the reading below takes no lock.
  for (auto& th : ts) th.join();

  // The optional group tells lines of the derived logger from the others. A single digit is enough
  // for the thread number while threads stays at ten or fewer.
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \[dirgate\] INFO tick \[(derived: true, )?t: (\d), n: (\d+)\])");
  std::map<int, std::vector<int>> seen;
  std::istringstream in(sink->out);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // The whole line must match, so a fragment of another record inside it fails here.
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[2]);
    // Odd threads used the derived logger, so the preset must appear in their lines and in no
    // others.
    EXPECT_EQ(m[1].matched, t % 2 == 1) << line;
    seen[t].push_back(std::stoi(m[3]));
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
  for (const auto& [t, ns] : seen) {
    SCOPED_TRACE(t);
    ASSERT_EQ(ns.size(), static_cast<std::size_t>(perThread));
    // Each call returns only after its line is written, so one thread's numbers must come out as 0
    // to 49 in order, however the threads interleave.
    for (int n = 0; n < perThread; ++n) EXPECT_EQ(ns[static_cast<std::size_t>(n)], n);
  }
}

}  // namespace
}  // namespace slogger
