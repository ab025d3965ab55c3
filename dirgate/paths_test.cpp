/*
 * Pins down how homePath maps client text to its relative and absolute forms, and how joinRel
 * extends a relative path. Most cases are table rows passed to expectResolves, which compares both
 * forms. Paths that must fail, and a result fed back in, are checked directly.
 */
#include "dirgate/paths.h"

#include <gtest/gtest.h>

#include "dirgate/errors.h"

namespace dirgate {
namespace {

struct row {
  std::string_view in, rel, abs;
};

void expectResolves(std::string_view home, const row& c) {
  SCOPED_TRACE(std::string("home ") + std::string(home) + ", client path \"" + std::string(c.in) + "\"");
  auto got = homePath(home, c.in);
  // A failed assertion leaves only this helper, so the caller's remaining rows still run.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->rel, c.rel);
  EXPECT_EQ(got->abs, c.abs);
}

TEST(homePath, workedExamples) {
  // "../../etc" is cleaned as "/../../etc", which stops at the virtual root and gives "etc".
  const row rows[] = {
      {"", "", "/home/u"},
      {"~", "", "/home/u"},
      {"~/", "", "/home/u"},
      {".", "", "/home/u"},
      {"projects", "projects", "/home/u/projects"},
      {"~/projects/a/", "projects/a", "/home/u/projects/a"},
      {"a//b/./c", "a/b/c", "/home/u/a/b/c"},
      {"a/../b", "b", "/home/u/b"},
      {"../../etc", "etc", "/home/u/etc"},
      {"a/../..", "", "/home/u"},
      {"~x", "~x", "/home/u/~x"},
      {"~/~/x", "~/x", "/home/u/~/x"},
  };
  for (const row& c : rows) expectResolves("/home/u", c);
}

TEST(homePath, tildeIsShorthandOnlyAtTheVeryStart) {
  // In "./~" the tilde is not first, so it stays and names an ordinary folder.
  const row rows[] = {
      {"~user/x", "~user/x", "/home/u/~user/x"},
      {"~~/x", "~~/x", "/home/u/~~/x"},
      {"a/~/b", "a/~/b", "/home/u/a/~/b"},
      {"~/..", "", "/home/u"},
      {"./~", "~", "/home/u/~"},
      {"~/./", "", "/home/u"},
      {"..", "", "/home/u"},
  };
  for (const row& c : rows) expectResolves("/home/u", c);
}

TEST(homePath, absolutePathsFail) {
  // Even a path inside the home folder fails when written absolutely.
  for (std::string_view in : {"/etc", "~//etc", "/", "//", "~///", "/home/u/projects"}) {
    SCOPED_TRACE(in);
    auto got = homePath("/home/u", in);
    ASSERT_FALSE(got) << "resolved to " << got->abs;
    EXPECT_EQ(got.error(), fixedError::errPathNotRelative);
  }
}

TEST(homePath, relativeResultWithLeadingTildeIsNotAFixedPoint) {
  auto first = homePath("/home/u", "~/~/x");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rel, "~/x");
  // The tilde in rel is a folder name, but a second pass strips it as shorthand and lands in
  // another folder.
  auto again = homePath("/home/u", first->rel);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rel, "x");
  EXPECT_EQ(again->abs, "/home/u/x");
}

TEST(homePath, otherHomeFolders) {
  expectResolves("/", {"", "", "/"});
  expectResolves("/", {"a/b", "a/b", "/a/b"});
  expectResolves("/", {"../..", "", "/"});
  // The configured home need not be absolute.
  expectResolves(".", {"", "", "."});
  expectResolves(".", {"a", "a", "a"});
  // The client's ".." is resolved before joining, so only the home's own ".." remains.
  expectResolves("..", {"a/../b", "b", "../b"});
}

TEST(homePath, keepsNulAndOtherBytesInsideElements) {
  // The explicit length keeps the bytes after the NUL, where a plain literal would end at "a".
  const std::string nul("a\0b/c", 5);
  const std::string nulAbs = "/home/u/" + nul;
  expectResolves("/home/u", {nul, nul, nulAbs});
  // A backslash is no separator, so this is one element and nothing climbs.
  expectResolves("/home/u", {"a\\..\\b", "a\\..\\b", "/home/u/a\\..\\b"});
  expectResolves("/home/u", {"caf\xc3\xa9/\xff", "caf\xc3\xa9/\xff", "/home/u/caf\xc3\xa9/\xff"});
}

TEST(joinRel, addsOneSlashUnlessTheFolderIsHome) {
  struct joinRow {
    std::string_view rel, name, want;
  };
  // The last row shows that ".." passes through uncleaned.
  const joinRow rows[] = {{"", "a", "a"}, {"p/q", "a", "p/q/a"}, {"p", ".hidden", "p/.hidden"}, {"", "..", ".."}};
  for (const joinRow& c : rows) {
    SCOPED_TRACE(std::string(c.rel) + " + " + std::string(c.name));
    EXPECT_EQ(joinRel(c.rel, c.name), c.want);
  }
}

}  // namespace
}  // namespace dirgate
