/*
 * Checks folder listing against real directory trees, both by calling subdirectories() directly
 * and by sending request bodies through api::list and comparing the exact answer bytes. Tests that
 * touch the disk build their own tree in a tempHome, so they share no state and can run in any
 * order. Pages of a large folder are compared with a deliberately simple reference:
 * sortedThenFiltered() builds the full list and pageOf() cuts and writes the page, while the code
 * under test only partially sorts its entries. Expected names are in byte order, with uppercase
 * letters before lowercase ones.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "base/unicode.h"
#include "dirgate/api.h"
#include "dirgate/config.h"
#include "dirgate/listing.h"
#include "net/http.h"
#include "slogger/logger.h"
#include "tests/testutil.h"

namespace dirgate {
namespace {

// The largest offset, limit and maxEntries a request or config can hold; rows that use it would
// expose an overflow if the window were computed as offset plus page size.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Returns "name" for a folder and "name@" for a link to a folder, in the order listed.
std::vector<std::string> describe(const subdirPage& items) {
  // The names are copied into strings, so the result stays usable after the page it came from is
  // gone.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.push_back(std::string(items[i].name) + (items[i].symlink ? "@" : ""));
  }
  return out;
}

std::vector<std::string> listed(const std::string& dir, std::string_view prefix) {
  // The prefix is the only filter passed, so offset and page size take their declared defaults.
  // The failure text is evaluated only when the check fails, which is what makes calling error()
  // there valid. A failed read returns a "<failed>" entry so that it cannot pass for an empty
  // folder.
  auto got = subdirectories(dir, prefix);
  EXPECT_TRUE(got) << got.error().message();
  return got ? describe(*got) : std::vector<std::string>{"<failed>"};
}

struct answer {
  int status;
  std::string body;
};

answer postList(const tempHome& h, std::string body, std::int64_t maxEntries = 100) {
  // maxEntries plays two roles in the handler: it is the limit when the body names none, and the
  // cap on a larger one. The handler is called directly, so method and target select no route
  // here, and the null tracker is fine because listing never uses it.
  config cfg{};
  cfg.home = h.path();
  cfg.maxEntries = maxEntries;
  api a(cfg, slogger::logger(), nullptr);
  net::request r;
  r.method = "POST";
  r.target = "/v1/list";
  r.body = std::move(body);
  net::responseWriter w;
  a.list(w, r);
  return {w.status(), w.body()};
}

// The answer writer ends each body with a newline, so the expected text needs one too.
std::string errorBody(std::string_view code) { return "{\"error\":\"" + std::string(code) + "\"}\n"; }

TEST(subdirectories, sortsByBytesAndLeavesOutFiles) {
  tempHome h;
  for (const char* d : {"b", "A", "c", "B", "a", "_x", "Z9"}) h.dir(std::string("top/") + d);
  h.file("top/d");
  h.file("top/0file");
  // Bytes decide the order: "Z9" starts with 0x5a, "_x" with 0x5f and "a" with 0x61, so the
  // underscore falls between the two cases. The prefix "d" matches only the plain file top/d, so
  // nothing is left.
  EXPECT_EQ(listed(h.abs("top"), ""), (std::vector<std::string>{"A", "B", "Z9", "_x", "a", "b", "c"}));
  EXPECT_EQ(listed(h.abs("top"), "d"), std::vector<std::string>{});
}

TEST(subdirectories, prefixIgnoresCaseAndDotNamesNeedADotPrefix) {
  tempHome h;
  // The Kelvin sign's literal is split before "elvin" because a hex escape takes every hex digit
  // that follows, and the "e" would otherwise become part of \xaa.
  for (const char* d : {"projects", "Prod", "prose", "other", ".config", ".cache", ".Private", "\xc3\x84rger",
                        "kelvin", "\xe2\x84\xaa" "elvin", "bad\xff", "a<b"})
    h.dir(std::string("home/") + d);
  // These two files match the prefixes ".p" and "PRO", so they show that a matching name is not
  // enough: the entry must also be a folder.
  h.file("home/.profile");
  h.file("home/program");
  struct row {
    const char* prefix;
    std::vector<std::string> want;
  };
  // Matching compares lower-cased code points, so the two sides may differ in length: the
  // three-byte Kelvin sign maps to the single byte "k" and satisfies the prefix "K". A slash gets
  // no special meaning: "projects/" needs a ninth byte, but the name "projects" ends after eight,
  // so the match fails.
  const row rows[] = {
      {"", {"Prod", "a<b", "bad\xff", "kelvin", "other", "projects", "prose", "\xc3\x84rger", "\xe2\x84\xaa" "elvin"}},
      {"PRO", {"Prod", "projects", "prose"}},
      {"proj", {"projects"}},
      {"projects", {"projects"}},
      {"projectsX", {}},
      {".", {".Private", ".cache", ".config"}},
      {".C", {".cache", ".config"}},
      {".p", {".Private"}},
      {"/", {}},
      {"projects/", {}},
      {"prod/", {}},
      {"\xc3\xa4", {"\xc3\x84rger"}},                       // ä matches Ä
      {"\xc3\x84R", {"\xc3\x84rger"}},                      // and Ä matches itself in any case
      {"K", {"kelvin", "\xe2\x84\xaa" "elvin"}},            // the Kelvin sign lower-cases to k
      {"\xe2\x84\xaa" "E", {"kelvin", "\xe2\x84\xaa" "elvin"}},
      {"bad\xff", {"bad\xff"}},                            // an invalid byte counts as U+FFFD on both sides
      {"bad\xfe", {"bad\xff"}},
      {"bad\xef\xbf\xbd", {"bad\xff"}},
      {"bad\xef\xbf", {}},                                  // a cut sequence is two U+FFFD, not one
      {"A<", {"a<b"}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(std::string("prefix \"") + c.prefix + "\"");
    EXPECT_EQ(listed(h.abs("home"), c.prefix), c.want);
  }
}

TEST(subdirectories, listsOnlyLinksThatLeadToFolders) {
  tempHome h;
  h.dir("outside/target");
  h.dir("top/real");
  h.file("top/file");
  // Relative targets resolve from top, where the links live. A chain such as totoreal, toreal,
  // real still counts as one link to a folder and keeps its link mark. The links to a file, to
  // nothing, in a loop or through a file are dropped silently, without failing the listing.
  h.symlink("real", "top/toreal");
  h.symlink("toreal", "top/totoreal");
  h.symlink(h.abs("outside/target"), "top/toabsolute");
  h.symlink("file", "top/tofile");
  h.symlink("missing", "top/dangling");
  h.symlink("loop2", "top/loop1");
  h.symlink("loop1", "top/loop2");
  h.symlink("file/below", "top/throughfile");
  EXPECT_EQ(listed(h.abs("top"), ""), (std::vector<std::string>{"real", "toabsolute@", "toreal@", "totoreal@"}));
  EXPECT_EQ(listed(h.abs("top"), "to"), (std::vector<std::string>{"toabsolute@", "toreal@", "totoreal@"}));
}

TEST(subdirectories, linkToAFolderWithoutSearchPermissionStillLeadsToAFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  tempHome h;
  h.dir("top/closed");
  h.dir("top/shut/inner");
  h.symlink("closed", "top/toclosed");
  h.symlink("shut/inner", "top/throughshut");
  h.chmod("top/closed", 0);
  // Querying a folder needs search permission on the folders leading to it, not on the folder
  // itself. That is why toclosed survives with mode 0 on its target, while throughshut must pass
  // through shut and fails. The prefix "t" keeps closed and shut themselves out of the expected
  // list.
  h.chmod("top/shut", 0);
  // The link to a closed folder can still be queried; the one through a closed folder cannot and is left out.
  EXPECT_EQ(listed(h.abs("top"), "t"), (std::vector<std::string>{"toclosed@"}));
}

TEST(subdirectories, followsALinkThatNamesTheFolderItself) {
  tempHome h;
  h.dir("real/one");
  h.dir("real/two");
  h.symlink("real", "link");
  EXPECT_EQ(listed(h.abs("link"), ""), (std::vector<std::string>{"one", "two"}));
  // Opening the folder follows a final link with or without the trailing slash, so neither
  // spelling lists the link itself or fails.
  EXPECT_EQ(listed(h.abs("link") + "/", ""), (std::vector<std::string>{"one", "two"}));
}

TEST(subdirectories, passesReadFailuresOn) {
  tempHome h;
  h.file("plain");
  h.dir("real");
  h.symlink("loop2", "loop1");
  h.symlink("loop1", "loop2");
  struct row {
    std::string path;
    std::errc want;
  };
  // The 256-letter name is one byte past the usual 255-byte limit for a file name. The last path
  // is built with an explicit length so that it keeps its zero byte; cut at that byte it would
  // name the existing folder "real" and list successfully, so the expected failure proves the
  // whole string is checked.
  const row rows[] = {
      {h.abs("missing"), std::errc::no_such_file_or_directory},
      {h.abs("plain"), std::errc::not_a_directory},
      {h.abs("loop1"), std::errc::too_many_symbolic_link_levels},
      {h.abs(std::string(256, 'x')), std::errc::filename_too_long},
      {h.abs("real") + std::string("\0x", 2), std::errc::invalid_argument},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.path);
    auto got = subdirectories(c.path, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

// --- Pages of a large folder, held against the plain way: read every name, sort them all, then filter
// in that order, and cut the page out of the result.

struct refItem {
  std::string name;
  bool symlink;
};

// Lower-cases the whole name and queries full paths, whereas the code under test compares code
// point by code point and queries through the open folder. Sharing neither shortcut is what makes
// this a useful reference. An empty prefix matches every name but still leaves out those starting
// with a dot.
std::vector<refItem> sortedThenFiltered(const std::string& dir, std::string_view prefix) {
  const std::string lowerPrefix = base::lowerUTF8(prefix);
  std::vector<refItem> out;
  for (const std::string& n : names(dir)) {  // every name, sorted by bytes
    if (n.starts_with('.') && !lowerPrefix.starts_with('.')) continue;
    if (!base::lowerUTF8(n).starts_with(lowerPrefix)) continue;
    const std::string full = dir + "/" + n;
    struct ::stat st{};
    if (::lstat(full.c_str(), &st) != 0) continue;
    // The link test must run before the stat call, which overwrites st with the target's status.
    // For a link to a folder, lstat reports a link, stat then reports a directory, and the item is
    // recorded as a link. A dangling link makes stat fail and is skipped.
    if (S_ISDIR(st.st_mode)) {
      out.push_back({n, false});
    } else if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back({n, true});
    }
  }
  return out;
}

// The answer a list request must give for the items from start, at most pageSize of them.
std::string pageOf(const std::vector<refItem>& all, std::string_view rel, std::size_t offset, std::size_t pageSize) {
  // Clamping first keeps the subtraction from wrapping. With 5 items, offset 3 and page size 10,
  // start is 3 and end is 3 + min(10, 2) = 5, so next_offset is null. An offset past the end gives
  // an empty page, also with null. The rel argument must not be empty, because a slash is put
  // before each name.
  const std::size_t start = std::min(offset, all.size());
  const std::size_t end = start + std::min(pageSize, all.size() - start);
  base::json::writer doc;
  doc.beginObject().key("path").string(rel).key("entries").beginArray();
  for (std::size_t i = start; i < end; ++i) {
    doc.beginObject()
        .key("name")
        .string(all[i].name)
        .key("path")
        .string(std::string(rel) + "/" + all[i].name)
        .key("symlink")
        .boolean(all[i].symlink)
        .endObject();
  }
  doc.endArray().key("next_offset");
  if (end < all.size()) {
    doc.integer(static_cast<std::int64_t>(end));
  } else {
    doc.null();
  }
  doc.endObject();
  return doc.str() + "\n";
}

// Thousands of entries in scrambled order of creation: names in both cases, names that are prefixes of
// others, bytes above 0x7f, hidden folders, plain files, and links to folders, to files and to nothing.
void fillLargeFolder(const tempHome& h) {
  constexpr int n = 3000;
  for (int k = 0; k < n; ++k) {
    // For k = 1, 2, 3 this gives 1237, 2474 and 711. The last digit of i then picks the kind of
    // name, so each kind gets 300 values of i.
    const int i = (k * 1237) % n;  // 1237 and n share no factor: every i once, far from sorted
    const std::string num = std::to_string(i);
    std::string name;
    switch (i % 10) {
      case 0: name = "Proj-" + num; break;
      case 1: name = "proj-" + num; break;
      case 2: name = "PROJ" + num; break;
      case 3: name = "pro" + num.substr(0, 2); break;  // short names, many a prefix of another
      case 4: name = "\xc3\x84pfel" + num; break;       // Ä
      case 5: name = "\xc3\xa4pfel-" + num; break;      // ä
      case 6: name = ".hidden" + num; break;
      case 7: name = ".Proj" + num; break;
      case 8: name = "zeta\xff" + num; break;           // not UTF-8
      default: name = "_" + num; break;
    }
    h.dir("big/" + name);  // "pro" names repeat: made once
    if (i % 7 == 0) h.file("big/proj-file-" + num);
    if (i % 11 == 0) {
      // Targets resolve inside big. For i = 33 the visible link leads to the folder Proj-0 and is
      // listed; for i = 22 it leads to a file and for i = 11 to nothing, so both are left out. The
      // hidden links depend on parity instead: 22 leads to a folder, 11 and 33 do not. Proj-0
      // comes from i = 0, the first round.
      const char* target = i % 3 == 0 ? "Proj-0" : i % 3 == 1 ? "proj-file-0" : "missing";
      h.symlink(target, "big/proj-link-" + num);
      h.symlink(i % 2 == 0 ? "Proj-0" : "nowhere", "big/.proj-link-" + num);
    }
  }
}

TEST(list, pagesOfALargeFolderMatchAFullSort) {
  tempHome h;
  h.dir("big");
  h.file("big/proj-file-0");
  fillLargeFolder(h);
  constexpr std::int64_t maxEntries = 100;
  // Each prefix is pasted into the JSON body as it stands, so a new one must not contain
  // characters that need escaping there.
  for (const char* prefix : {"", "p", "PROJ-", "pRo", ".", ".p", "\xc3\xa4", "zeta\xef\xbf\xbd", "nothing"}) {
    const std::vector<refItem> all = sortedThenFiltered(h.abs("big"), prefix);
    const std::size_t count = all.size();
    // Guards against a comparison of two nearly empty lists, which would pass and prove little.
    // Seven of the ten name kinds are visible and distinct for each number, so 2100 folders alone
    // qualify.
    if (std::string_view(prefix).empty()) {
      ASSERT_GT(count, 1000u);  // the folder is as large as meant
    }
    for (std::int64_t limit : {1, 7, 100, 1000}) {
      // The handler caps the limit at maxEntries, so a request for 1000 must give the same page as
      // one for 100.
      const std::size_t pageSize = static_cast<std::size_t>(std::min(limit, maxEntries));
      const std::size_t half = count / 2;
      // The offsets sit where the partial sort changes its path: at the start, in the middle,
      // where the page just reaches the end, at the last item, and past the end. The conditions
      // stop unsigned subtraction from wrapping when nothing matches: with a count of 0, the
      // guarded offsets become 0.
      for (std::size_t offset : {std::size_t{0}, std::size_t{1}, half ? half - 1 : 0, half, half + 1, half + 37,
                                 count > pageSize ? count - pageSize : 0, count ? count - 1 : 0, count, count + 10}) {
        const std::string body = std::string(R"({"path":"big","prefix":")") + prefix + R"(","offset":)" +
                                 std::to_string(offset) + R"(,"limit":)" + std::to_string(limit) + "}";
        SCOPED_TRACE(body + " of " + std::to_string(count));
        answer got = postList(h, body, maxEntries);
        ASSERT_EQ(got.status, 200);
        ASSERT_EQ(got.body, pageOf(all, "big", offset, pageSize));
      }
    }
    // The whole list as one page, and the whole list as the pages next_offset leads through.
    answer whole = postList(h, std::string(R"({"path":"big","prefix":")") + prefix + "\"}", 1 << 20);
    // With no limit in the body the raised maxEntries applies and covers the whole folder. The
    // reference page size is one more than the count, so its end lands on the count and
    // next_offset is null.
    EXPECT_EQ(whole.body, pageOf(all, "big", 0, all.size() + 1));
  }
}

TEST(list, nextOffsetWalksALargeFolderInSortedOrder) {
  tempHome h;
  h.dir("big");
  h.file("big/proj-file-0");
  fillLargeFolder(h);
  for (const char* prefix : {"", "p"}) {
    const std::vector<refItem> all = sortedThenFiltered(h.abs("big"), prefix);
    std::vector<std::string> walked;
    std::int64_t offset = 0;
    // Every page reads the folder again, so the walk joins up only if each call settles on the
    // same order. The bound stops a walk that makes no progress; 1000 pages of 97 are far more
    // than the folder holds.
    for (int pages = 0; pages < 1000; ++pages) {
      SCOPED_TRACE(offset);
      auto got = subdirectories(h.abs("big"), prefix, static_cast<std::uint64_t>(offset), 97);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->count(), all.size());
      ASSERT_EQ(got->start(), static_cast<std::size_t>(offset));
      for (std::size_t i = 0; i < got->size(); ++i) {
        walked.push_back(std::string((*got)[i].name) + ((*got)[i].symlink ? "@" : ""));
      }
      if (got->end() == got->count()) break;
      // Only the final page may be short. A short page before it would mean entries were lost or
      // the walk had stalled.
      ASSERT_EQ(got->size(), 97u);
      offset = static_cast<std::int64_t>(got->end());
    }
    std::vector<std::string> want;
    for (const refItem& r : all) want.push_back(r.name + (r.symlink ? "@" : ""));
    EXPECT_EQ(walked, want) << "prefix \"" << prefix << "\"";
  }
}

TEST(optionalInt, defaultsAndRejectsNegatives) {
  struct row {
    std::optional<std::int64_t> value;
    std::int64_t def;
    std::optional<std::int64_t> want;  // empty: a failure
  };
  // An explicit 0 is kept and not replaced by the default, since absent and zero differ: an offset
  // of 0 is valid, while list itself refuses a limit of 0. The smallest and largest values check
  // both ends of the range.
  const row rows[] = {
      {std::nullopt, 0, 0},        {std::nullopt, 100, 100},   {0, 100, 0},
      {7, 100, 7},                 {int64Max, 1, int64Max},    {-1, 100, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), 0, std::nullopt},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.value ? std::to_string(*c.value) : "absent");
    auto got = optionalInt(c.value, c.def);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(list, answersWithPathsRelativeToHome) {
  tempHome h;
  h.dir("projects/one");
  h.dir("projects/two/deeper");
  h.dir("docs");
  h.symlink("projects/two", "shortcut");
  h.file("notes.txt");
  struct row {
    const char* body;
    std::string want;
  };
  // An empty body lists the home folder, and a null offset or limit counts as absent. In the third
  // row ".." cancels "projects" and the answer keeps the link's own name, "shortcut", rather than
  // the folder it leads to. Paths directly under home have no leading slash.
  const row rows[] = {
      {"", R"({"path":"","entries":[{"name":"docs","path":"docs","symlink":false},)"
           R"({"name":"projects","path":"projects","symlink":false},)"
           R"({"name":"shortcut","path":"shortcut","symlink":true}],"next_offset":null})"},
      {R"({"path":"projects"})",
       R"({"path":"projects","entries":[{"name":"one","path":"projects/one","symlink":false},)"
       R"({"name":"two","path":"projects/two","symlink":false}],"next_offset":null})"},
      {R"({"path":"~/projects/../shortcut/","prefix":"D"})",
       R"({"path":"shortcut","entries":[{"name":"deeper","path":"shortcut/deeper","symlink":false}],"next_offset":null})"},
      {R"({"path":"projects/one"})", R"({"path":"projects/one","entries":[],"next_offset":null})"},
      {R"({"prefix":"docs/"})", R"({"path":"","entries":[],"next_offset":null})"},
      {R"({"PATH":"projects","Offset":null,"limit":null})",
       R"({"path":"projects","entries":[{"name":"one","path":"projects/one","symlink":false},)"
       R"({"name":"two","path":"projects/two","symlink":false}],"next_offset":null})"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.body);
    answer got = postList(h, c.body);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.want + "\n");
  }
}

TEST(list, pagesThroughTheFilteredList) {
  tempHome h;
  for (const char* d : {"f1", "f2", "f3", "f4", "f5"}) h.dir(std::string("p/") + d);
  h.dir("p/other");  // filtered out by the prefix before the page window applies
  struct row {
    std::optional<std::int64_t> offset, limit;
    std::int64_t maxEntries;
    std::vector<std::string> names;
    std::optional<std::int64_t> next;
  };
  // The window is cut from the five matching names. Offset 2 with limit 2 gives f3 and f4 and
  // continues at 4; limit 10 with maxEntries 3 gives three names and continues at 3. With the
  // largest limit at offset 4, one name remains, so the end is 4 + 1 = 5 and next_offset is null.
  const row rows[] = {
      {0, 2, 100, {"f1", "f2"}, 2},
      {2, 2, 100, {"f3", "f4"}, 4},
      {4, 2, 100, {"f5"}, std::nullopt},
      {5, std::nullopt, 100, {}, std::nullopt},
      {50, std::nullopt, 100, {}, std::nullopt},
      {std::nullopt, 200, 100, {"f1", "f2", "f3", "f4", "f5"}, std::nullopt},
      {std::nullopt, 5, 100, {"f1", "f2", "f3", "f4", "f5"}, std::nullopt},
      {std::nullopt, 4, 100, {"f1", "f2", "f3", "f4"}, 4},
      {std::nullopt, std::nullopt, 3, {"f1", "f2", "f3"}, 3},
      {std::nullopt, 10, 3, {"f1", "f2", "f3"}, 3},
      {3, std::nullopt, 3, {"f4", "f5"}, std::nullopt},
      {1, 1, 3, {"f2"}, 2},
      {int64Max, int64Max, int64Max, {}, std::nullopt},
      {1, int64Max, int64Max, {"f2", "f3", "f4", "f5"}, std::nullopt},
      {4, int64Max, int64Max, {"f5"}, std::nullopt},
  };
  for (const row& c : rows) {
    std::string body = R"({"path":"p","prefix":"F")";
    // Fields without a value are left out of the body altogether, so these rows exercise the
    // handler's defaults.
    if (c.offset) body += ",\"offset\":" + std::to_string(*c.offset);
    if (c.limit) body += ",\"limit\":" + std::to_string(*c.limit);
    body += "}";
    SCOPED_TRACE(body + " with maxEntries " + std::to_string(c.maxEntries));

    std::string want = R"({"path":"p","entries":[)";
    for (const std::string& n : c.names) {
      // Comparing addresses finds the first element, which takes no comma before it. For an empty
      // list the loop body never runs, so front() is not called on an empty vector.
      if (&n != &c.names.front()) want += ",";
      want += R"({"name":")" + n + R"(","path":"p/)" + n + R"(","symlink":false})";
    }
    want += R"(],"next_offset":)" + (c.next ? std::to_string(*c.next) : "null") + "}\n";

    answer got = postList(h, body, c.maxEntries);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, want);
  }
}

TEST(list, validatesInOrderBeforeReading) {
  tempHome h;
  h.dir("real");
  h.file("plain");
  h.symlink("loop2", "loop1");
  h.symlink("loop1", "loop2");
  h.symlink("missing", "dangling");
  struct row {
    std::string body;
    int status;
    const char* code;
  };
  // Rows with two mistakes pin the order of the checks: the body is decoded first, then come path,
  // offset and limit, and only then is the folder opened. So a missing folder with offset -1
  // answers invalid_offset, not not_found. Unlike the keep-alive request, this one refuses unknown
  // fields and text after the object. A zero byte in the path gets past the path check and
  // surfaces as io_error.
  const row rows[] = {
      {R"({"path":"/etc"})", 400, "invalid_path"},
      {R"({"path":"~//etc"})", 400, "invalid_path"},
      {R"({"path":"/etc","offset":-1,"limit":0})", 400, "invalid_path"},
      {R"({"offset":-1})", 400, "invalid_offset"},
      {R"({"offset":-1,"limit":0})", 400, "invalid_offset"},
      {R"({"path":"missing","offset":-1})", 400, "invalid_offset"},
      {R"({"limit":0})", 400, "invalid_limit"},
      {R"({"limit":-3})", 400, "invalid_limit"},
      {R"({"path":"missing","limit":0})", 400, "invalid_limit"},
      {R"({"offset":1.5})", 400, "invalid_request"},
      {R"({"offset":"1"})", 400, "invalid_request"},
      {R"({"offset":-1,"limit":1e2})", 400, "invalid_request"},
      {R"({"path":"real","depth":1})", 400, "invalid_request"},
      {R"({"path":"real"} x)", 400, "invalid_request"},
      {R"(["real"])", 400, "invalid_request"},
      {R"({"path":"missing"})", 404, "not_found"},
      {R"({"path":"dangling"})", 404, "not_found"},
      {R"({"path":"plain"})", 422, "not_a_directory"},
      {R"({"path":"plain/below"})", 422, "not_a_directory"},
      {R"({"path":"loop1"})", 422, "symlink_loop"},
      {R"({"path":"loop1/below"})", 422, "symlink_loop"},
      {R"({"path":")" + std::string(300, 'n') + R"("})", 422, "name_too_long"},
      {R"({"path":"real\u0000"})", 500, "io_error"},
      {R"({"path":"real\u0000/x"})", 500, "io_error"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.body);
    answer got = postList(h, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, errorBody(c.code));
  }
}

TEST(list, unreadableFolderIsPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  tempHome h;
  h.dir("closed/inside");
  h.dir("noread");
  h.chmod("closed", 0);
  // Mode 0300 allows writing and searching but not reading, so the path resolves and only reading
  // the folder's entries is refused. The closed folder covers the other case, where a folder
  // inside it cannot even be reached.
  h.chmod("noread", 0300);
  for (const char* body : {R"({"path":"closed"})", R"({"path":"closed/inside"})", R"({"path":"noread"})"}) {
    SCOPED_TRACE(body);
    answer got = postList(h, body);
    EXPECT_EQ(got.status, 422);
    EXPECT_EQ(got.body, errorBody("permission_denied"));
  }
}

TEST(list, escapesNamesByTheWriterRules) {
  tempHome h;
  for (const char* d : {"a<b>", "x&y", "bad\xff", "line\xe2\x80\xa8sep", "quote\"back\\"}) h.dir(std::string("w/") + d);
  answer got = postList(h, R"({"path":"w"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"path":"w","entries":[)"
                      R"({"name":"a\u003cb\u003e","path":"w/a\u003cb\u003e","symlink":false},)"
                      R"({"name":"bad\ufffd","path":"w/bad\ufffd","symlink":false},)"
                      R"({"name":"line\u2028sep","path":"w/line\u2028sep","symlink":false},)"
                      R"({"name":"quote\"back\\","path":"w/quote\"back\\","symlink":false},)"
                      R"({"name":"x\u0026y","path":"w/x\u0026y","symlink":false}],"next_offset":null})"
                      "\n");
}

}  // namespace
}  // namespace dirgate
