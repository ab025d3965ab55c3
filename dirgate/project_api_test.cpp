/*
 * Sends requests to the ensure and cleanup handlers of api and compares the status, the exact JSON
 * body, the names left on disk and the log lines. In most tests a service supplies a home folder,
 * a log stream and an api, post calls the handler directly, and ensured or cleaned builds the
 * expected body. The descriptor test calls the handler in a forked child and gets the result back
 * through a pipe, and the exception test goes through front and serve. Tests that need a failing
 * marker swap the process-wide writeMarkerFile through scopedMarkerWriter, so the guard must live
 * until the request has returned.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "dirgate/api.h"
#include "dirgate/config.h"
#include "dirgate/project.h"
#include "net/http.h"
#include "slogger/slogger.h"
#include "tests/testutil.h"

namespace dirgate {
namespace {

using strings = std::vector<std::string>;
using handlerFn = void (api::*)(net::responseWriter&, const net::request&) const;

// These bodies are compared byte for byte, including the newline at the end. The first three carry
// the message text of a fixedError, so rewording such a message breaks these tests too.
const std::string homeRefused = "{\"error\":\"a project folder cannot be the home directory\"}\n";
const std::string notAncestor = "{\"error\":\"created_root must be the project folder or one of its parents\"}\n";
const std::string notRelative = "{\"error\":\"path must be relative to the home directory\"}\n";
const std::string invalidRequest = "{\"error\":\"invalid_request\"}\n";
const std::string invalidPath = "{\"error\":\"invalid_path\"}\n";
const std::string notADirectory = "{\"error\":\"not_a_directory\"}\n";
const std::string ioError = "{\"error\":\"io_error\"}\n";

// A service over a fresh home folder whose log lines go to a string.
struct service {
  // The order of these members matters: a is built from home.path() and log, and members are
  // initialised in the order of their declaration, so both must stand before a.
  tempHome home;
  std::ostringstream log;
  api a;

  service() : a(configFor(home.path()), slogger::New(log, slogger::levelInfo, "dirgate"), nullptr) {}

  // Static, so that the constructor can call it before a exists and so that tests which build
  // their own api can use it without a service. Fields other than home keep the values that config
  // c{} gives them.
  static config configFor(const std::string& home) {
    config c{};
    c.home = home;
    return c;
  }
};

struct answer {
  int status;
  std::string body;
};

// Calls the handler through the member pointer, so no routing and no token check takes part. The
// header is checked with EXPECT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one.
answer post(const api& a, handlerFn h, std::string body) {
  net::request r;
  r.method = "POST";
  r.body = std::move(body);
  net::responseWriter w;
  (a.*h)(w, r);
  EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
  return {w.status(), w.body()};
}

// The log lines without their time stamps.
strings logLines(const std::ostringstream& log) {
  strings out;
  std::istringstream in(log.str());
  // Cuts each line after its first space, which takes a time stamp without spaces for granted. A
  // line with no space stays whole, since find then gives npos and npos + 1 wraps to 0.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

std::string ensured(std::string_view path, bool dir, std::string_view root, bool vesk) {
  return "{\"path\":\"" + std::string(path) + "\",\"created_dir\":" + (dir ? "true" : "false") +
         ",\"created_root\":\"" + std::string(root) + "\",\"created_vesk\":" + (vesk ? "true" : "false") + "}\n";
}

// Takes the folder list as finished JSON text, such as ["a/b","a"], with the deepest folder first,
// because that is the order in which the walk removes them.
std::string cleaned(std::string_view path, bool vesk, std::string_view dirsJSON) {
  return "{\"path\":\"" + std::string(path) + "\",\"removed_vesk\":" + (vesk ? "true" : "false") +
         ",\"removed_dirs\":" + std::string(dirsJSON) + "}\n";
}

TEST(ensureProjectHandler, answers) {
  struct row {
    const char* name;
    std::function<void(const tempHome&)> setup;
    std::string body;
    int status;
    // Inside row this name hides the type answer. The loop below stands outside row, so answer got
    // still names the type there.
    std::string answer;
    // Holds only the names directly in the home folder: for work/p1 it lists work and says nothing
    // about p1.
    strings homeAfter;
  };
  // A few rows rest on less obvious rules. A null body is accepted and leaves the path empty, so
  // it is refused as the home folder and not as an invalid request. The path a/.. ends at the home
  // and gets the same refusal. After the shorthand, ~//etc leaves an absolute path, which is
  // invalid. Data after the JSON value is ignored. In the dangling link row the link itself must
  // survive the failure.
  const row rows[] = {
      {"new folder below a new parent", [](const tempHome&) {}, R"({"path":"work/p1","vesk":true})", 200,
       ensured("work/p1", true, "work", true), {"work"}},
      {"trailing slash", [](const tempHome& h) { h.dir("work"); }, R"({"path":"work/analysis/"})", 200,
       ensured("work/analysis", true, "work/analysis", false), {"work"}},
      {"existing folder", [](const tempHome& h) { h.dir("p"); }, R"({"path":"~/p"})", 200, ensured("p", false, "", false),
       {"p"}},
      {"keys in other case, unknown keys and trailing data",
       [](const tempHome&) {}, R"({"PATH":"q","Vesk":true,"other":[1,{"x":null}]} and more)", 200,
       ensured("q", true, "q", true), {"q"}},
      {"characters escaped for HTML", [](const tempHome&) {}, R"({"path":"a<b&c"})", 200,
       ensured("a\\u003cb\\u0026c", true, "a\\u003cb\\u0026c", false), {"a<b&c"}},
      {"empty path", [](const tempHome&) {}, R"({"path":""})", 400, homeRefused, {}},
      {"tilde", [](const tempHome&) {}, R"({"path":"~","vesk":true})", 400, homeRefused, {}},
      {"dot", [](const tempHome&) {}, R"({"path":"."})", 400, homeRefused, {}},
      {"climbs back to the home", [](const tempHome&) {}, R"({"path":"a/.."})", 400, homeRefused, {}},
      {"null body", [](const tempHome&) {}, "null", 400, homeRefused, {}},
      {"absolute path", [](const tempHome&) {}, R"({"path":"/etc"})", 400, invalidPath, {}},
      {"absolute after the shorthand", [](const tempHome&) {}, R"({"path":"~//etc"})", 400, invalidPath, {}},
      {"empty body", [](const tempHome&) {}, "", 400, invalidRequest, {}},
      {"array body", [](const tempHome&) {}, "[]", 400, invalidRequest, {}},
      {"number as path", [](const tempHome&) {}, R"({"path":1})", 400, invalidRequest, {}},
      {"text as vesk", [](const tempHome&) {}, R"({"path":"p","vesk":"yes"})", 400, invalidRequest, {}},
      {"a regular file", [](const tempHome& h) { h.file("f"); }, R"({"path":"f","vesk":true})", 422, notADirectory,
       {"f"}},
      {"below a regular file", [](const tempHome& h) { h.file("f"); }, R"({"path":"f/x"})", 422, notADirectory, {"f"}},
      {"a dangling link in the folder's place", [](const tempHome& h) { h.symlink("gone", "p"); },
       R"({"path":"p/q","vesk":true})", 500, ioError, {"p"}},
      {"a NUL in the path", [](const tempHome&) {}, R"({"path":"a\u0000b"})", 500, ioError, {}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // Each row gets its own home and log, so the names and the line count checked below come from
    // this row's request alone.
    service s;
    c.setup(s.home);
    answer got = post(s.a, &api::ensureProject, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
    EXPECT_EQ(names(s.home.path()), c.homeAfter);
    // The handler writes its info line only on the way to a 200. A failure adds a line only when
    // the rollback leaves folders behind, which happens in none of these rows.
    EXPECT_EQ(logLines(s.log).size(), c.status == 200 ? 1u : 0u);
  }
}

// The folder check follows the link, so nothing is created and created_root stays empty. The
// marker lands in the folder real but takes its name from the requested path, hence lnk.Vesk and
// not real.Vesk.
TEST(ensureProjectHandler, linkToAFolderCountsAsExisting) {
  service s;
  s.home.dir("real");
  s.home.symlink("real", "lnk");
  answer got = post(s.a, &api::ensureProject, R"({"path":"lnk","vesk":true})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, ensured("lnk", false, "", true));
  EXPECT_EQ(names(s.home.abs("real")), strings{"lnk.Vesk"});
}

TEST(ensureProjectHandler, logsWhatItDid) {
  service s;
  ASSERT_EQ(post(s.a, &api::ensureProject, R"({"path":"work/p1","vesk":true})").status, 200);
  // The same request again finds the folder and the marker of the first one. It still succeeds and
  // logs, but with an empty created-root and created-vesk false.
  ASSERT_EQ(post(s.a, &api::ensureProject, R"({"path":"work/p1","vesk":true})").status, 200);
  ASSERT_EQ(post(s.a, &api::ensureProject, R"({"path":"/abs"})").status, 400);
  EXPECT_EQ(logLines(s.log),
            (strings{"[dirgate] INFO ensured project folder [path: work/p1, created-root: work, created-vesk: true]",
                     "[dirgate] INFO ensured project folder [path: work/p1, created-root: , created-vesk: false]"}));
}

TEST(ensureProjectHandler, refusedCreationIsPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  service s;
  s.home.dir("ro");
  // Mode 0555 allows looking up names in ro but not adding any, so ro/x/y is seen as missing and
  // the failure comes from creating ro/x. Nothing was made by then, so there is nothing to roll
  // back.
  s.home.chmod("ro", 0555);
  answer got = post(s.a, &api::ensureProject, R"({"path":"ro/x/y"})");
  EXPECT_EQ(got.status, 422);
  EXPECT_EQ(got.body, "{\"error\":\"permission_denied\"}\n");
  EXPECT_EQ(names(s.home.abs("ro")), strings{});
}

// Leaves 7 of the 13 marker bytes in the file before it reports EIO. ensureProject must therefore
// delete a half-written file whose contents do not match a marker. If it stayed, the project
// folder would not be empty and the rollback could not remove it.
std::error_code failingWriter(const base::fs::file& f) {
  base::fs::writeOnce(f, "Version");
  return {EIO, std::system_category()};
}

TEST(ensureProjectHandler, failedMarkerRollsBackWhatItCreated) {
  struct row {
    const char* name;
    std::function<void(const tempHome&)> setup;
    std::string path;
    strings homeAfter;
    std::string inspect;  // a folder whose entries are checked afterwards
    strings inspectAfter;
  };
  // In the last two rows the first ~ stands for the home and the second is a real folder name, so
  // ~/~/x resolves to the relative path ~/x. Resolving that result once more would point the
  // rollback at x in the home. The empty folder x set up there would then vanish and the new ~/x
  // would stay, which the expected names rule out.
  const row rows[] = {
      {"all new folders", [](const tempHome&) {}, "a/b/c", {}, "", {}},
      {"below an existing folder", [](const tempHome& h) { h.dir("a"); }, "a/b/c", {"a"}, "a", {}},
      {"existing project folder", [](const tempHome& h) { h.file("p/keep"); }, "p", {"p"}, "p", {"keep"}},
      {"a folder named ~ that exists", [](const tempHome& h) {
         h.dir("~");
         h.dir("x");
       },
       "~/~/x", {"x", "~"}, "~", {}},
      {"a folder named ~ that is new", [](const tempHome& h) { h.dir("x/y"); }, "~/~/x/y", {"x"}, "x", {"y"}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    service s;
    c.setup(s.home);
    // Declared after s and local to the loop body, so the normal writer is back before the next
    // row starts.
    scopedMarkerWriter guard(failingWriter);
    answer got = post(s.a, &api::ensureProject, R"({"path":")" + c.path + R"(","vesk":true})");
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, ioError);
    EXPECT_EQ(names(s.home.path()), c.homeAfter);
    if (!c.inspect.empty()) {
      EXPECT_EQ(names(s.home.abs(c.inspect)), c.inspectAfter);
    }
    // A rollback that removes everything leaves walk.left empty, so no warning is logged, and the
    // info line belongs to successful requests.
    EXPECT_EQ(logLines(s.log), strings{});
  }
}

// With a home folder of ".", the path that the creation resolved is a relative path: the rollback must
// still find and remove the folders it made.
TEST(ensureProjectHandler, rollbackWorksWithARelativeHome) {
  tempHome h;
  h.dir("keep");
  // The home "." means whatever the working folder is, so h must be the working folder while the
  // request runs. Being declared after h, this object is also destroyed before it.
  workingFolder inHome(h.path());
  config cfg{};
  cfg.home = ".";
  std::ostringstream log;
  const api a(cfg, slogger::New(log, slogger::levelInfo, "dirgate"), nullptr);
  scopedMarkerWriter guard(failingWriter);
  answer got = post(a, &api::ensureProject, R"({"path":"n/p","vesk":true})");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, ioError);
  EXPECT_EQ(names(h.path()), strings{"keep"});
}

TEST(cleanupProjectHandler, answers) {
  // The same 13 bytes as markerContents. The row with the edited marker ends in \r\n and so has 14
  // bytes: that file is kept, its folder is therefore not empty, and the answer is still a 200
  // with nothing removed.
  const std::string marker = "Version: 1.0\n";
  struct row {
    const char* name;
    std::function<void(const tempHome&)> setup;
    std::string body;
    int status;
    std::string answer;
    strings homeAfter;
  };
  // The root a is a leading part of the text ab/c but not one of its components, so it is refused.
  // A folder in the marker's place fails the marker step, which comes before the walk, so no
  // folder is removed. Below the regular file f the marker step fails with not_a_directory, while
  // without it the walk merely stops at f and the answer is a 200 with an empty list.
  const row rows[] = {
      {"nothing asked", [](const tempHome& h) { h.dir("a/b"); }, R"({"path":"a/b"})", 200, cleaned("a/b", false, "[]"),
       {"a"}},
      {"marker and three folders",
       [&](const tempHome& h) { h.file("a/b/c/c.Vesk", marker); }, R"({"path":"a/b/c","created_root":"a","vesk":true})",
       200, cleaned("a/b/c", true, R"(["a/b/c","a/b","a"])"), {}},
      {"root spelled ~/a", [](const tempHome& h) { h.dir("a/b"); }, R"({"path":"a/b/","created_root":"~/a"})", 200,
       cleaned("a/b", false, R"(["a/b","a"])"), {}},
      {"folder not empty", [](const tempHome& h) { h.file("a/b/x"); }, R"({"path":"a/b","created_root":"a"})", 200,
       cleaned("a/b", false, "[]"), {"a"}},
      {"edited marker", [](const tempHome& h) { h.file("p/p.Vesk", "Version: 1.0\r\n"); },
       R"({"path":"p","created_root":"p","vesk":true})", 200, cleaned("p", false, "[]"), {"p"}},
      {"unknown keys and trailing data", [](const tempHome& h) { h.dir("p"); },
       R"({"Created_Root":"p","path":"p","x":1}})", 200, cleaned("p", false, R"(["p"])"), {}},
      {"root not a whole-component ancestor", [](const tempHome& h) { h.dir("ab/c"); },
       R"({"path":"ab/c","created_root":"a"})", 400, notAncestor, {"ab"}},
      {"root is the home (~)", [](const tempHome& h) { h.dir("a"); }, R"({"path":"a","created_root":"~"})", 400,
       notAncestor, {"a"}},
      {"root is the home (.)", [](const tempHome& h) { h.dir("a"); }, R"({"path":"a","created_root":"."})", 400,
       notAncestor, {"a"}},
      {"empty path", [](const tempHome&) {}, R"({"path":""})", 400, homeRefused, {}},
      {"tilde path", [](const tempHome&) {}, R"({"path":"~","created_root":"a"})", 400, homeRefused, {}},
      {"null body", [](const tempHome&) {}, "null", 400, homeRefused, {}},
      {"absolute path", [](const tempHome&) {}, R"({"path":"/etc/x","created_root":"a"})", 400, notRelative, {}},
      {"absolute root", [](const tempHome& h) { h.dir("a"); }, R"({"path":"a","created_root":"/a"})", 400,
       notRelative, {"a"}},
      {"empty body", [](const tempHome&) {}, "", 400, invalidRequest, {}},
      {"bool as path", [](const tempHome&) {}, R"({"path":true})", 400, invalidRequest, {}},
      {"folder in the marker's place", [](const tempHome& h) { h.dir("a/p/p.Vesk"); },
       R"({"path":"a/p","created_root":"a","vesk":true})", 500, ioError, {"a"}},
      {"below a regular file, marker asked", [](const tempHome& h) { h.file("f"); },
       R"({"path":"f/p","created_root":"f","vesk":true})", 422, notADirectory, {"f"}},
      {"below a regular file, no marker", [](const tempHome& h) { h.file("f"); },
       R"({"path":"f/p","created_root":"f"})", 200, cleaned("f/p", false, "[]"), {"f"}},
      {"link as the project folder",
       [](const tempHome& h) {
         // The walk looks at a/l itself and not at the folder it leads to. A link is not a real
         // folder, so the walk stops there, and both t and a remain.
         h.dir("t");
         h.symlink("../t", "a/l");
       },
       R"({"path":"a/l","created_root":"a"})", 200, cleaned("a/l", false, "[]"), {"a", "t"}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    service s;
    c.setup(s.home);
    answer got = post(s.a, &api::cleanupProject, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
    EXPECT_EQ(names(s.home.path()), c.homeAfter);
    // A cleanup that removed nothing is a success as well and logs its line like any other.
    EXPECT_EQ(logLines(s.log).size(), c.status == 200 ? 1u : 0u);
  }
}

TEST(cleanupProjectHandler, unreadableMarkerIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  service s;
  s.home.file("p/p.Vesk", "Version: 1.0\n");
  // With mode 0 the contents cannot be compared, so the marker cannot be shown to be unchanged.
  // The request fails before the walk, and the file must still be there under its own name.
  s.home.chmod("p/p.Vesk", 0);
  answer got = post(s.a, &api::cleanupProject, R"({"path":"p","created_root":"p","vesk":true})");
  EXPECT_EQ(got.status, 422);
  EXPECT_EQ(got.body, "{\"error\":\"permission_denied\"}\n");
  EXPECT_EQ(names(s.home.abs("p")), strings{"p.Vesk"});
}

TEST(cleanupProjectHandler, logsWhatItDid) {
  service s;
  s.home.file("a/b/c/c.Vesk", "Version: 1.0\n");
  ASSERT_EQ(post(s.a, &api::cleanupProject, R"({"path":"a/b/c","created_root":"a","vesk":true})").status, 200);
  ASSERT_EQ(post(s.a, &api::cleanupProject, R"({"path":"a/b/c"})").status, 200);
  EXPECT_EQ(logLines(s.log),
            (strings{"[dirgate] INFO cleaned up project folder [path: a/b/c, removed-vesk: true]",
                     "[dirgate] INFO cleaned up project folder [path: a/b/c, removed-vesk: false]"}));
}

TEST(projectHandlers, ensureThenCleanupLeavesNothing) {
  service s;
  s.home.dir("work");
  answer made = post(s.a, &api::ensureProject, R"({"path":"work/x/y","vesk":true})");
  ASSERT_EQ(made.body, ensured("work/x/y", true, "work/x", true));
  // Passes on the created_root of the first answer, as a client would. It is work/x because work
  // existed before, and that is what keeps work from being removed although it ends up empty.
  answer undone = post(s.a, &api::cleanupProject, R"({"path":"work/x/y","created_root":"work/x","vesk":true})");
  EXPECT_EQ(undone.body, cleaned("work/x/y", true, R"(["work/x/y","work/x"])"));
  EXPECT_EQ(names(s.home.path()), strings{"work"});
  EXPECT_EQ(names(s.home.abs("work")), strings{});
}


// What a handler did in a child process whose every free descriptor was taken first: its answer and its
// log lines, or a note of what went wrong in the child.
struct starvedOutcome {
  answer got{};
  strings log;
  // Empty when the child delivered a report. Tests check it first, since got and log hold nothing
  // useful otherwise.
  std::string failure;
};

// Runs the handler h with body over the home folder in a child process that first takes every descriptor
// it may still open, with the descriptor reserve held or given up before.
starvedOutcome postStarved(const tempHome& home, handlerFn h, const std::string& body, bool reserve) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {{}, {}, "pipe failed"};
  // The child works on its own copy of the memory, so a gtest failure recorded there would be
  // lost. It therefore checks nothing itself and sends its result through the pipe.
  const pid_t pid = ::fork();
  if (pid < 0) return {{}, {}, "fork failed"};
  if (pid == 0) {
    ::close(out[0]);
    if (reserve) {
      holdDescriptorReserve();
    } else {
      // The child inherits the reserve that the test process may hold, so it gives up slots until
      // releaseSlot returns false. This must come before the loop that takes all descriptors:
      // slots freed later would be open to the handler.
      while (base::fs::releaseSlot()) {
      }
    }
    rlimit lim{};  // a bounded table, however many descriptors the test process may have
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Lowers the soft limit only: 1048576 becomes 1024, while 256 stays 256.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // Copies the pipe's write end until no number is free. As all copies refer to the same pipe,
    // the parent reads the end of the file only once the child has exited and they are closed.
    while (::fcntl(out[1], F_DUPFD_CLOEXEC, 0) >= 0) {
    }
    std::ostringstream log;
    api a(service::configFor(home.path()), slogger::New(log, slogger::levelInfo, "dirgate"), nullptr);
    net::request r;
    r.method = "POST";
    r.body = body;
    net::responseWriter w;
    (a.*h)(w, r);
    // The report is the status on one line, the body with its own newline, then the log lines.
    // Leaving through _exit runs no destructors, so the child's copy of the temporary home does
    // not touch the folder that the parent goes on to inspect.
    const std::string report = std::to_string(w.status()) + "\n" + w.body() + log.str();
    ::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  // A child that hangs costs ten seconds at most: the loop ends at the deadline and the child is
  // then killed. For a child that has already exited the kill changes nothing, and its pid cannot
  // be reused before waitpid.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    pollfd p{out[0], POLLIN, 0};
    // A timeout and an interrupted poll both lead back to the deadline check.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::istringstream in(report);
  starvedOutcome o;
  std::string status, line;
  // Fewer than two lines mean that the child died or hung before it could report. Whatever did
  // arrive goes into the failure text.
  if (!std::getline(in, status) || !std::getline(in, o.got.body)) return {{}, {}, "no report: " + report};
  o.got.status = std::atoi(status.c_str());
  // getline took away the newline that ends the body, and the expected bodies include it.
  o.got.body += "\n";
  while (std::getline(in, line)) o.log.push_back(line.substr(line.find(' ') + 1));
  return o;
}

// With every descriptor taken, the creation fails. The reserve lets the rollback remove what it made;
// without it, the log names the folders that no client can know of. A cleanup likewise finishes with the
// reserve, and without it answers the failure rather than a success that removed nothing.
TEST(projectHandlers, outOfDescriptorsTheAnswersAndTheLogTellWhatIsOnDisk) {
  for (const bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "with the reserve" : "without the reserve");
    tempHome home;
    home.file("old/x/y/y.Vesk", "Version: 1.0\n");
    // The folders w, w/a and w/a/b do get made. The request fails afterwards, when the marker step
    // has to open w/a/b, so there are three folders to roll back.
    starvedOutcome made = postStarved(home, &api::ensureProject, R"({"path":"w/a/b","vesk":true})", reserve);
    ASSERT_EQ(made.failure, "");
    EXPECT_EQ(made.got.status, 500);
    EXPECT_EQ(made.got.body, ioError);
    if (reserve) {
      EXPECT_EQ(made.log, strings{});
      EXPECT_EQ(names(home.path()), strings{"old"});  // the marker's private name needs no descriptor either
    } else {
      // The three folders form one chain, so there is one warning, and it names them from the
      // deepest up to the created root.
      EXPECT_EQ(made.log, strings{"[dirgate] WARNING rollback left folders [path: w/a/b, left: w/a/b, w/a, w, "
                                  "error: Too many open files]"});
      EXPECT_EQ(names(home.abs("w/a")), strings{"b"});
    }

    // Runs on the same home as the request before, in a new child, so what the first child left on
    // disk is still there.
    starvedOutcome undone =
        postStarved(home, &api::cleanupProject, R"({"path":"old/x/y","created_root":"old","vesk":true})", reserve);
    ASSERT_EQ(undone.failure, "");
    if (reserve) {
      EXPECT_EQ(undone.got.body, cleaned("old/x/y", true, R"(["old/x/y","old/x","old"])"));
      EXPECT_EQ(names(home.path()), strings{});
    } else {
      EXPECT_EQ(undone.got.status, 500);
      EXPECT_EQ(undone.got.body, ioError);
      // The marker is unchanged and still in place, so the same cleanup can be asked for again
      // once descriptors are free.
      EXPECT_EQ(names(home.abs("old/x/y")), strings{"y.Vesk"});
    }
  }
}

// A handler that throws costs its request only, and the client still reads an error body.
TEST(projectHandlers, anExceptionIsAnsweredAsAnIoError) {
  tempHome home;
  config c = service::configFor(home.path());
  // The request below carries the same value in its token header, so front leaves it unanswered
  // and returns the endpoint that serve needs.
  c.childToken = "t";
  auto a = std::make_shared<const api>(c, slogger::logger(), nullptr);
  auto h = a->routes();
  net::request r;
  r.method = "POST";
  r.target = "/v1/ensure_project";
  r.headers.push_back({"X-Service-Proxy-Child-Token", "t"});
  r.body = R"({"path":"p","vesk":true})";
  net::responseWriter front;
  const net::decision d = h->front(front, r);
  ASSERT_FALSE(d.answered);
  // The throw leaves ensureProject in the middle of the marker step, so no error code reaches the
  // handler and the answer has to come from the code that calls it.
  scopedMarkerWriter throwing([](const base::fs::file&) -> std::error_code { throw std::runtime_error("bug"); });
  net::responseWriter w;
  // Stands for a header set before the exception. The error answer must drop it, so that the
  // client does not get parts of an unfinished answer mixed with the error.
  w.setHeader("X-Half-Written", "yes");
  h->serve(d.endpoint, w, r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
  EXPECT_EQ(w.headerValue("X-Half-Written"), "");
  EXPECT_EQ(w.body(), ioError);
}

}  // namespace
}  // namespace dirgate
