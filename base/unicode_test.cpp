#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace base {
namespace {

// ICU is the reference here only; the service itself uses the generated tables.
TEST(simpleLower, matchesICUOnEveryCodePoint) {
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const char32_t want = static_cast<char32_t>(u_tolower(c));
    const char32_t got = simpleLower(static_cast<char32_t>(c));
    if (got != want && ++mismatches <= 20) ADD_FAILURE() << std::hex << "U+" << c << ": got " << std::uint32_t{got} << ", ICU " << std::uint32_t{want};
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(simpleFold, matchesICUOnEveryCodePoint) {
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const char32_t want = static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    const char32_t got = simpleFold(static_cast<char32_t>(c));
    if (got != want && ++mismatches <= 20) ADD_FAILURE() << std::hex << "U+" << c << ": got " << std::uint32_t{got} << ", ICU " << std::uint32_t{want};
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(lowerUTF8, mapsEachCodePointAndReplacesInvalidBytes) {
  struct row {
    std::string_view in, want;
  };
  const row rows[] = {
      {"", ""},
      {"Projects-2024_A.Z@[`{", "projects-2024_a.z@[`{"},
      {"\xE2\x84\xAA", "k"},                        // Kelvin sign, three bytes in, one out
      {"\xC5\xBF", "\xC5\xBF"},                     // long s is already lower case
      {"\xC4\xB0x", "ix"},                          // capital I with dot above lowers to plain i
      {"\xC3\x84RGER \xC3\x9C", "\xC3\xA4rger \xC3\xBC"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},     // Greek capital sigma stays the medial form
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},     // Deseret, four bytes each way
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // truncated sequence: one U+FFFD per byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong slash
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(lowerUTF8(c.in), c.want);
  }
}

TEST(lowerUTF8, handlesLongMixedInput) {
  std::string in, want;
  for (int i = 0; i < 1000; ++i) {
    in += "Name\xC3\x89";
    want += "name\xC3\xA9";
  }
  EXPECT_EQ(lowerUTF8(in), want);
}

TEST(equalFold, comparesUnderSimpleFolding) {
  struct row {
    std::string_view a, b;
    bool want;
  };
  const row rows[] = {
      {"", "", true},
      {"path", "PATH", true},
      {"path", "Path", true},
      {"path", "pat", false},
      {"pat", "path", false},
      {"path", "paths", false},
      {"@", "`", false},                        // differ by the case bit but are not letters
      {"[", "{", false},
      {"\xE2\x84\xAA", "k", true},              // Kelvin sign
      {"\xE2\x84\xAA", "K", true},
      {"\xC5\xBF", "s", true},                  // long s
      {"\xC5\xBF", "S", true},
      {"pa\xC5\xBFh", "PATH", false},
      {"\xC5\xBFta\xE2\x84\xAA" "e", "STAKE", true},
      {"\xC3\x9F", "ss", false},                // sharp s folds to two letters only under full folding
      {"\xCF\x82", "\xCF\x83", true},           // final sigma and sigma
      {"\xC4\xB0", "i", false},                 // capital I with dot above has no simple folding
      {"\xFF", "\xFE", true},                   // both invalid, both U+FFFD
      {"\xFF", "\xEF\xBF\xBD", true},
      {"\xE2\x82", "\xEF\xBF\xBD", false},      // two replacement characters against one
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {std::string_view("a\0", 2), "a", false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " vs " + testing::PrintToString(std::string(c.b)));
    EXPECT_EQ(equalFold(c.a, c.b), c.want);
    EXPECT_EQ(equalFold(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace base
