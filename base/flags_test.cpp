/*
 * Runs the option parser and quote against tables of inputs and expected results. A parsing case
 * starts from a fresh set of four options, feeds it an argument list and a string stream, then
 * compares the returned message, the text in the stream and the variables the options write to.
 * The number rules are reached only through parse, by way of the option n. The last test compares
 * quote with the installed Unicode data and is skipped when that file cannot be opened.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace {

// A small option set that covers both kinds, a true default, a negative default and a one-letter name.
struct testFlags {
  bool v = false;
  // This and the two integers start with values other than their registered defaults, so the
  // checks on defaults pass only if registration itself writes the targets.
  bool on = false;
  std::int64_t n = -1;
  std::int64_t size = -1;
  // Holds pointers to the members above, so a testFlags must stay where it was built: the set in a
  // copy would still write to the members of the original.
  base::flagSet set{"prog"};

  testFlags() {
    // The registration order size, v, n, on differs from the name order n, on, size, v, so the
    // usage check fails if the listing is not sorted.
    set.intVar(size, "size", -3, "how big");
    set.boolVar(v, "v", false, "verbose output");
    set.intVar(n, "n", 0, "a count");
    set.boolVar(on, "on", true, "switched on");
  }
};

// A default is listed only when it is not zero, which is why n (0) and v (false) show none. The
// word int follows the names of integer options only.
constexpr std::string_view testUsage =
    "Usage of prog:\n"
    "  -n int\n"
    "    \ta count\n"
    "  -on\n"
    "    \tswitched on (default true)\n"
    "  -size int\n"
    "    \thow big (default -3)\n"
    "  -v\n"
    "    \tverbose output\n";

TEST(flagSet, registeringSetsDefaultsAndUsageSortsByName) {
  testFlags f;
  EXPECT_FALSE(f.v);
  EXPECT_TRUE(f.on);
  EXPECT_EQ(f.n, 0);
  EXPECT_EQ(f.size, -3);
  EXPECT_EQ(f.set.usage(), testUsage);
}

TEST(flagSet, parsesArgumentLists) {
  enum output { nothing, usageOnly, messageAndUsage };
  // Rows fill these fields by position. The last four are the values expected after parse, on
  // failure too; an option not reached keeps its registered default.
  struct row {
    std::vector<std::string> args;
    std::optional<std::string> error;
    output written;
    bool v, on;
    std::int64_t n, size;
  };
  // The name is cut at '=' before it is looked up. So "-n==3" gives the name n and the value "=3",
  // which fails at its first character, and "-h=" is still a help request. Messages show a single
  // dash even for "--size", since the dashes are stripped first. In the row with "-n=x" and
  // "-bogus" only the first failure is reported, because parse returns at once.
  const row rows[] = {
      {{}, {}, nothing, false, true, 0, -3},
      {{"-v", "--on=false", "-n", "5", "--size=9"}, {}, nothing, true, false, 5, 9},
      // One or two dashes mean the same; a lone dash, "--" and any other word end parsing quietly.
      {{"--v", "-on=0"}, {}, nothing, true, false, 0, -3},
      {{"-n=1", "word", "-n=2", "--undefined"}, {}, nothing, false, true, 1, -3},
      {{"-n=1", "-", "-n=2"}, {}, nothing, false, true, 1, -3},
      {{"-n=1", "--", "-n=2"}, {}, nothing, false, true, 1, -3},
      {{"", "-n=2"}, {}, nothing, false, true, 0, -3},
      // A boolean never takes the next argument, so "false" here ends parsing.
      {{"-v", "false", "-n=3"}, {}, nothing, true, true, 0, -3},
      // An integer takes the next argument even when it looks like an option.
      {{"-n", "-7"}, {}, nothing, false, true, -7, -3},
      {{"-n", "--v"}, "invalid value \"--v\" for flag -n: parse error", messageAndUsage, false, true, 0, -3},
      // The first '=' splits; the rest belongs to the value.
      {{"-n==3"}, "invalid value \"=3\" for flag -n: parse error", messageAndUsage, false, true, 0, -3},
      {{"-on=true=1"}, "invalid boolean value \"true=1\" for -on: parse error", messageAndUsage, false, true, 0, -3},
      // The last value wins, and values set before a failure stay set.
      {{"-n=1", "-n=2", "--n", "3"}, {}, nothing, false, true, 3, -3},
      {{"-n=4", "-bogus", "-n=5"}, "flag provided but not defined: -bogus", messageAndUsage, false, true, 4, -3},
      {{"--bogus=1"}, "flag provided but not defined: -bogus", messageAndUsage, false, true, 0, -3},
      {{"-n=x", "-bogus"}, "invalid value \"x\" for flag -n: parse error", messageAndUsage, false, true, 0, -3},
      {{"---v"}, "bad flag syntax: ---v", messageAndUsage, false, true, 0, -3},
      {{"-=v"}, "bad flag syntax: -=v", messageAndUsage, false, true, 0, -3},
      {{"--=v"}, "bad flag syntax: --=v", messageAndUsage, false, true, 0, -3},
      {{"-n"}, "flag needs an argument: -n", messageAndUsage, false, true, 0, -3},
      {{"-v", "--size"}, "flag needs an argument: -size", messageAndUsage, true, true, 0, -3},
      {{"-n="}, "invalid value \"\" for flag -n: parse error", messageAndUsage, false, true, 0, -3},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error", messageAndUsage, false, true, 0, -3},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error", messageAndUsage, false, true, 0, -3},
      {{"-v=tRUE"}, "invalid boolean value \"tRUE\" for -v: parse error", messageAndUsage, false, true, 0, -3},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range",
       messageAndUsage, false, true, 0, -3},
      {{"-n=\n"}, "invalid value \"\\n\" for flag -n: parse error", messageAndUsage, false, true, 0, -3},
      // h and help ask for the listing only while no option has that name.
      {{"-h"}, "flag: help requested", usageOnly, false, true, 0, -3},
      {{"--help"}, "flag: help requested", usageOnly, false, true, 0, -3},
      {{"--help=x"}, "flag: help requested", usageOnly, false, true, 0, -3},
      {{"-v", "-h=", "-n=1"}, "flag: help requested", usageOnly, true, true, 0, -3},
      {{"-help", "-bogus"}, "flag: help requested", usageOnly, false, true, 0, -3},
      {{"--helpme"}, "flag provided but not defined: -helpme", messageAndUsage, false, true, 0, -3},
  };
  for (const row& c : rows) {
    std::string trace;
    // The brackets make an empty argument and the argument boundaries visible: the list "", "-n=2"
    // is traced as "[] [-n=2] ".
    for (const std::string& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // Built anew for each row, because parse writes into the targets and a value from one row
    // would leak into the next.
    testFlags f;
    std::ostringstream err;
    std::optional<std::string> got = f.set.parse(c.args, err);
    EXPECT_EQ(got, c.error);
    switch (c.written) {
      case nothing: EXPECT_EQ(err.str(), ""); break;
      case usageOnly: EXPECT_EQ(err.str(), testUsage); break;
      // With value_or, a row that asks for a message but gives none fails the comparison instead
      // of reading an empty optional.
      case messageAndUsage: EXPECT_EQ(err.str(), c.error.value_or("?") + "\n" + std::string(testUsage)); break;
    }
    EXPECT_EQ(f.v, c.v);
    EXPECT_EQ(f.on, c.on);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.size, c.size);
  }
}

TEST(flagSet, acceptsEveryBooleanSpelling) {
  const std::pair<std::string_view, bool> rows[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    testFlags f;
    // Both targets are set to the opposite of the wanted value after registration, so a default
    // that happens to match cannot hide a parse that stores nothing.
    f.v = !want;
    f.on = !want;
    std::ostringstream err;
    const std::vector<std::string> args = {"-v=" + std::string(text), "--on=" + std::string(text)};
    EXPECT_EQ(f.set.parse(args, err), std::nullopt);
    EXPECT_EQ(f.v, want);
    EXPECT_EQ(f.on, want);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(flagSet, readsSigned64BitIntegers) {
  constexpr std::int64_t maxV = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t minV = std::numeric_limits<std::int64_t>::min();
  struct row {
    std::string text;
    std::optional<std::int64_t> value;  // absent: fails with `failure`
    // The end of the message, after "flag -n: "; read only when value is absent.
    std::string_view failure = "";
  };
  // A leading zero with more text after it selects base 8 unless a prefix letter follows: "017" is
  // 1*8+7 = 15, and "08080" fails at the digit 8. In "0_x1" the underscore follows the zero, so no
  // prefix is seen and x is a bad octal digit. For "0x8000000000000000" the value before the last
  // digit is 2^59, above (2^63-1)/16 rounded down, hence out of range; with a minus sign the limit
  // is 2^63 and the same digits just fit.
  const row rows[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"-42", -42},
      {"8080", 8080},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"010", 8},
      {"0b101", 5},
      {"0B101", 5},
      {"8_080", 8080},
      {"1_2_3", 123},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"0o_7", 7},
      {"0_17", 15},
      {"-1_0", -10},
      {"9223372036854775807", maxV},
      {"-9223372036854775808", minV},
      {"0x7fffffffffffffff", maxV},
      {"-0x8000000000000000", minV},
      {"-0b1000000000000000000000000000000000000000000000000000000000000000", minV},
      {"0000000000000000000000000000000000000001", 1},
      {"", {}, "parse error"},
      {"+", {}, "parse error"},
      {"-", {}, "parse error"},
      {"++1", {}, "parse error"},
      {"+-1", {}, "parse error"},
      {"08080", {}, "parse error"},
      {"09", {}, "parse error"},
      {"0x", {}, "parse error"},
      {"0o", {}, "parse error"},
      {"0b", {}, "parse error"},
      {"0b2", {}, "parse error"},
      {"0o8", {}, "parse error"},
      {"0x1g", {}, "parse error"},
      {"1a", {}, "parse error"},
      {"_8080", {}, "parse error"},
      {"8080_", {}, "parse error"},
      {"8__0", {}, "parse error"},
      {"0x__1", {}, "parse error"},
      {"0x_", {}, "parse error"},
      {"0_x1", {}, "parse error"},
      {"-_1", {}, "parse error"},
      {"_", {}, "parse error"},
      {" 1", {}, "parse error"},
      {"1 ", {}, "parse error"},
      {"1e3", {}, "parse error"},
      {"1.0", {}, "parse error"},
      {"\xef\xbc\x91", {}, "parse error"},  // a full-width digit one
      {"9223372036854775808", {}, "value out of range"},
      {"-9223372036854775809", {}, "value out of range"},
      {"0x8000000000000000", {}, "value out of range"},
      {"99999999999999999999", {}, "value out of range"},
      {"1_000_000_000_000_000_000_000", {}, "value out of range"},
      // Syntax is judged on the whole text before the range.
      {"99999999999999999999x", {}, "parse error"},
      {"99999999999999999999_", {}, "parse error"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.text);
    // The attached form and the separate-argument form must agree.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n=" + c.text}, std::vector<std::string>{"--n", c.text}}) {
      // Each form gets its own set, so a number stored by the attached form cannot make the
      // separate form pass.
      testFlags f;
      std::ostringstream err;
      std::optional<std::string> got = f.set.parse(args, err);
      if (c.value) {
        EXPECT_EQ(got, std::nullopt);
        EXPECT_EQ(f.n, *c.value);
      } else {
        // The expected message is built with quote itself, so this test says nothing about
        // escaping; the quote tests below cover that.
        const std::string msg = "invalid value " + base::quote(c.text) + " for flag -n: " + std::string(c.failure);
        EXPECT_EQ(got, msg);
        EXPECT_EQ(err.str(), msg + "\n" + std::string(testUsage));
        // A failed number leaves the target at its default, since parse stores the result only
        // after the whole text has been accepted.
        EXPECT_EQ(f.n, 0);
      }
    }
  }
}

TEST(quote, escapesQuotesBackslashesAndUnprintables) {
  struct row {
    std::string_view in, out;
  };
  const row rows[] = {
      {"", R"("")"},
      {"port", R"("port")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f~ ", R"("\x7f~ ")"},
      // Bytes that are not valid UTF-8 are shown one by one.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable non-ASCII text passes through, an encoded U+FFFD included.
      {"h\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x82\xac \xef\xbf\xbd",
       "\"h\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x82\xac \xef\xbf\xbd\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},  // a combining accent
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\x9f", R"("\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xb7\x90", R"("\ufdd0")"},
      {"\xef\xbf\xbe\xef\xbf\xbf", R"("\ufffe\uffff")"},
      {"\xf0\x9f\xbf\xbe", R"("\U0001fffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base::quote(c.in), c.out);
  }
}

// Checks the table of unprintable code points against the Unicode character database that Debian's
// unicode-data package installs: controls, format characters, private use and separators other than
// the ASCII space are escaped; letters, marks, numbers, punctuation and symbols are not.
TEST(quote, agreesWithUnicodeCategories) {
  std::ifstream db("/usr/share/unicode/UnicodeData.txt");
  if (!db) GTEST_SKIP() << "the unicode-data package is not installed";
  std::string line;
  // The database writes large blocks as two lines, one named "First" and the next "Last". The
  // start is remembered here until the second line supplies the end.
  char32_t rangeStart = 0;
  int checked = 0;
  while (std::getline(db, line)) {
    std::vector<std::string> field;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ';');) field.push_back(f);
    // Stops the test on a short line, because the fields 0 to 2 are indexed below.
    ASSERT_GE(field.size(), 3u) << line;
    const char32_t cp = static_cast<char32_t>(std::stoul(field[0], nullptr, 16));
    if (field[1].ends_with(", First>")) {
      rangeStart = cp;
      continue;
    }
    const char32_t first = field[1].ends_with(", Last>") ? rangeStart : cp;
    const std::string& cat = field[2];
    // Surrogates have no valid UTF-8 form, so they cannot be passed to quote as characters.
    if (cat == "Cs") continue;
    // Noncharacters and unassigned code points have no line in the database, so this loop does not
    // test them; the table in the previous test has rows for some noncharacters.
    const bool hidden = cat == "Cc" || cat == "Cf" || cat == "Co" || cat == "Zl" || cat == "Zp" ||
                        (cat == "Zs" && cp != U' ');
    for (char32_t r = first; r <= cp; ++r) {
      // Both are printable, yet quote puts a backslash before them, so they would look hidden
      // here.
      if (r == U'"' || r == U'\\') continue;
      std::string s;
      base::appendRune(s, r);
      // Tells only whether the character came through unchanged, not which escape was used.
      const bool kept = base::quote(s) == "\"" + s + "\"";
      EXPECT_EQ(kept, !hidden) << "U+" << std::hex << static_cast<std::uint32_t>(r) << " " << cat;
      ++checked;
    }
  }
  // Guards against an empty or cut-off database, which would otherwise pass with hardly any
  // comparisons. Blocks make up much of the count: private use from F0000 to FFFFD alone adds
  // 65534.
  EXPECT_GT(checked, 100000);
}

}  // namespace
