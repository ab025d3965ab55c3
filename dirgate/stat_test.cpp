/*
 * Calls the stat handler in process against files in a temporary home, and tests the two path
 * helpers beneath it directly. A table row goes through expectAnswers to postStat, and the answer
 * is compared whole with the text from statBody or errorBody. Fixtures must be complete before a
 * row runs, since each answer reflects the file system at that moment. Cases that hinge on
 * permission bits stand apart, because root passes those checks.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "dirgate/api.h"
#include "dirgate/config.h"
#include "dirgate/path_status.h"
#include "net/http.h"
#include "slogger/logger.h"
#include "tests/testutil.h"

namespace dirgate {
namespace {

struct answer {
  int status;
  std::string body;
};

answer postStat(const std::string& home, std::string body) {
  config cfg{};
  cfg.home = home;
  cfg.maxEntries = 100;
  // The handler takes only the home from the api record, so a default logger and a null tracker
  // are enough.
  api a(cfg, slogger::logger(), nullptr);
  net::request r;
  r.method = "POST";
  r.target = "/v1/stat";
  r.body = std::move(body);
  net::responseWriter w;
  a.stat(w, r);
  return {w.status(), w.body()};
}

// The key order must match the handler's, and rel is pasted in as it is, so a row whose path needs
// escaping passes the escaped form.
std::string statBody(std::string_view rel, bool exists, bool isDir, bool writable) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "{\"path\":\"" + std::string(rel) + "\",\"exists\":" + b(exists) + ",\"is_dir\":" + b(isDir) +
         ",\"writable\":" + b(writable) + "}\n";
}

std::string errorBody(std::string_view code) { return "{\"error\":\"" + std::string(code) + "\"}\n"; }

// Turns every failure into nullopt, not just a missing path, so writableTarget can be handed a
// path whose error it must meet again in its own walk.
std::optional<struct ::stat> statusOf(const std::string& p) {
  auto st = base::fs::statPath(p);
  if (!st) return std::nullopt;
  return *st;
}

struct row {
  std::string body;
  int status;
  std::string want;
};

void expectAnswers(const std::string& home, const row& c) {
  SCOPED_TRACE(c.body);
  answer got = postStat(home, c.body);
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.body, c.want);
}

// Fixtures whose answers do not depend on permission bits, so these rows hold for root as well.
TEST(stat, answersForEachKindOfPath) {
  tempHome h;
  h.dir("w/sub");
  h.file("plain", "x");
  h.chmod("plain", 0777);  // a file is never a writable target, whatever its mode
  h.symlink("w", "tow");
  h.symlink("plain", "toplain");
  h.symlink("missing", "dangling");
  h.symlink("w/nothere", "danglingInside");
  h.symlink("loop2", "loop1");
  h.symlink("loop1", "loop2");
  h.dir("real");
  const row rows[] = {
      {"", 200, statBody("", true, true, true)},
      {R"({"path":"~"})", 200, statBody("", true, true, true)},
      {R"({"path":"w"})", 200, statBody("w", true, true, true)},
      {R"({"path":"~/w/sub/"})", 200, statBody("w/sub", true, true, true)},
      {R"({"path":"plain"})", 200, statBody("plain", true, false, false)},
      {R"({"path":"tow"})", 200, statBody("tow", true, true, true)},
      {R"({"path":"toplain"})", 200, statBody("toplain", true, false, false)},
      {R"({"path":"w/a/b/c"})", 200, statBody("w/a/b/c", false, false, true)},
      {R"({"path":"tow/a/b"})", 200, statBody("tow/a/b", false, false, true)},
      {R"({"path":"dangling"})", 200, statBody("dangling", false, false, false)},
      {R"({"path":"dangling/x"})", 200, statBody("dangling/x", false, false, false)},
      {R"({"path":"dangling/x/y"})", 200, statBody("dangling/x/y", false, false, false)},
      {R"({"path":"danglingInside/x"})", 200, statBody("danglingInside/x", false, false, false)},
      {R"({"path":"a<b&c"})", 200, statBody("a\\u003cb\\u0026c", false, false, true)},
      {R"({"path":"plain/x"})", 422, errorBody("not_a_directory")},
      {R"({"path":"toplain/x/y"})", 422, errorBody("not_a_directory")},
      {R"({"path":"loop1"})", 422, errorBody("symlink_loop")},
      {R"({"path":"loop1/x"})", 422, errorBody("symlink_loop")},
      {R"({"path":")" + std::string(300, 'n') + R"("})", 422, errorBody("name_too_long")},
      {R"({"path":"real\u0000"})", 500, errorBody("io_error")},
      {R"({"path":"real\u0000/x"})", 500, errorBody("io_error")},
      {R"({"path":"/etc"})", 400, errorBody("invalid_path")},
      {R"({"path":"~//etc"})", 400, errorBody("invalid_path")},
      {R"({"path":1})", 400, errorBody("invalid_request")},
      {R"({"path":"w","prefix":""})", 400, errorBody("invalid_request")},
      {R"({"path":"w"}})", 400, errorBody("invalid_request")},
  };
  for (const row& c : rows) expectAnswers(h.path(), c);
}

TEST(stat, answersFollowPermissions) {
  if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  tempHome h;
  // All folders are made before any mode changes: closed/inner could not be created once closed
  // has mode 0.
  for (const char* d : {"ro", "wx", "wo", "closed", "closed/inner"}) h.dir(d);
  h.chmod("ro", 0555);
  h.chmod("wx", 0300);
  h.chmod("wo", 0600);
  h.chmod("closed", 0);
  // Creating an entry takes write and search permission: 0300 has both, 0555 lacks write and 0600
  // lacks search. Examining closed needs search only on its parent, hence 200, while a name inside
  // needs it on closed itself, so even a missing one gives 422 rather than "does not exist".
  const row rows[] = {
      {R"({"path":"ro"})", 200, statBody("ro", true, true, false)},
      {R"({"path":"wx"})", 200, statBody("wx", true, true, true)},
      {R"({"path":"wo"})", 200, statBody("wo", true, true, false)},
      {R"({"path":"closed"})", 200, statBody("closed", true, true, false)},
      {R"({"path":"ro/a/b/c"})", 200, statBody("ro/a/b/c", false, false, false)},
      {R"({"path":"wx/a/b"})", 200, statBody("wx/a/b", false, false, true)},
      {R"({"path":"closed/inner"})", 422, errorBody("permission_denied")},
      {R"({"path":"closed/missing"})", 422, errorBody("permission_denied")},
      {R"({"path":"wo/x"})", 422, errorBody("permission_denied")},
  };
  for (const row& c : rows) expectAnswers(h.path(), c);
}

TEST(stat, missingHomeIsJudgedByWhatLiesAboveIt) {
  tempHome h;
  h.dir("above");
  h.symlink("nowhere", "linked");
  const std::string missingHome = h.abs("above/gone/home");
  expectAnswers(missingHome, {"", 200, statBody("", false, false, true)});
  // The walk tries projects, home and gone, all missing, and ends at above.
  expectAnswers(missingHome, {R"({"path":"projects/x"})", 200, statBody("projects/x", false, false, true)});
  // A home that is a dangling link, or lies below one, could not be created.
  expectAnswers(h.abs("linked"), {"", 200, statBody("", false, false, false)});
  expectAnswers(h.abs("linked/home"), {"", 200, statBody("", false, false, false)});
  if (geteuid() == 0) return;
  // Only the mode of above changes, and the same request turns from true to false.
  h.chmod("above", 0555);
  expectAnswers(missingHome, {"", 200, statBody("", false, false, false)});
}

TEST(writableTarget, walksUpToTheNearestExistingAncestor) {
  tempHome h;
  h.dir("w");
  h.file("plain");
  h.symlink("missing", "dangling");
  struct target {
    std::string rel;
    bool want;
  };
  const target rows[] = {
      {"w", true},         {"w/x", true},        {"w/x/y/z", true}, {"plain", false},
      {"dangling", false}, {"dangling/x", false}, {"", true},        {"fresh", true},
      // Any failure other than "does not exist" ends the walk; it never skips past the failing level.
      {"w/" + std::string(300, 'n') + "/y", false},
  };
  for (const target& c : rows) {
    SCOPED_TRACE(c.rel);
    // The status has to belong to the same path: a value decides at once, and nullopt starts the
    // walk.
    const std::string p = h.abs(c.rel);
    EXPECT_EQ(writableTarget(p, statusOf(p)), c.want);
  }
}

TEST(writableTarget, stopsAtTheRoot) {
  // Nothing on the way exists, so the root decides; the walk must end there rather than loop.
  const std::string p = "/dirgate-no-such-folder/a/b";
  ASSERT_FALSE(statusOf("/dirgate-no-such-folder"));
  // canWriteSearch returns an error that is empty on success, hence the negation. Asking it here
  // lets the test hold for root and ordinary accounts alike.
  EXPECT_EQ(writableTarget(p, std::nullopt), !base::fs::canWriteSearch("/"));
}

TEST(writableTarget, aPlainFileIsNeverWritableEvenWhenAccessAllowsIt) {
  tempHome h;
  const std::string p = h.file("script", "#!/bin/sh\n");
  h.chmod("script", 0777);
  // With access granted, the refusal below can come only from the folder check.
  ASSERT_FALSE(base::fs::canWriteSearch(p)) << "access(2) should grant write and execute here";
  EXPECT_FALSE(writableTarget(p, statusOf(p)));
}

TEST(danglingLink, trueOnlyWhenSomethingIsThereWithoutFollowing) {
  tempHome h;
  h.dir("d");
  h.symlink("missing", "dangling");
  h.symlink("d", "good");
  struct target {
    std::string path;
    bool want;
  };
  // Success of lstat is the whole test, so a good link and a plain folder count too;
  // writableTarget asks only about paths without a status. In dangling/x the link is no longer the
  // last component, so it is followed and fails. The last row needs the explicit length to keep
  // its NUL, and must not be read as dangling.
  const target rows[] = {
      {h.abs("dangling"), true},     {h.abs("good"), true},        {h.abs("d"), true},
      {h.abs("missing"), false},     {h.abs("dangling/x"), false}, {h.abs("dangling") + std::string("\0", 1), false},
  };
  for (const target& c : rows) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(danglingLink(c.path), c.want);
  }
}

}  // namespace
}  // namespace dirgate
