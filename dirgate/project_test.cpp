#include "dirgate/project.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "dirgate/errors.h"
#include "tests/testutil.h"

namespace dirgate {
namespace {

using strings = std::vector<std::string>;

const std::error_code notADirectory{ENOTDIR, std::system_category()};

bool exists(const std::string& path) { return static_cast<bool>(base::fs::lstatPath(path)); }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ensureProjectResult ensure(const tempHome& h, const std::string& rel, bool vesk) {
  return ensureProject(h.abs(rel), rel, vesk);
}

std::error_code failingWriter(const base::fs::file& f) {
  base::fs::writeOnce(f, "Vers");  // a partly written marker must not survive either
  return {EIO, std::system_category()};
}

TEST(ensureProject, createsFoldersAndMarker) {
  struct row {
    const char* name;
    std::function<void(const tempHome&)> setup;
    std::string rel;
    bool vesk;
    bool createdDir;
    std::string createdRoot;
    bool createdVesk;
    std::string markerWritten;  // where the 13 bytes must be found, when a marker is written
  };
  const row rows[] = {
      {"existing folder, no marker asked", [](const tempHome& h) { h.dir("p"); }, "p", false, false, "", false, ""},
      {"one new folder below an existing one", [](const tempHome& h) { h.dir("projects"); }, "projects/new", false,
       true, "projects/new", false, ""},
      {"three new folders", [](const tempHome&) {}, "a/b/c", false, true, "a", false, ""},
      {"three new folders with marker", [](const tempHome&) {}, "a/b/c", true, true, "a", true, "a/b/c/c.Vesk"},
      {"existing folder gets a marker", [](const tempHome& h) { h.dir("work/analysis"); }, "work/analysis", true,
       false, "", true, "work/analysis/analysis.Vesk"},
      {"marker of another name in upper case", [](const tempHome& h) { h.file("p/Old.VESK"); }, "p", true, false, "",
       false, ""},
      {"any name with the extension", [](const tempHome& h) { h.file("p/other.vesk", "edited"); }, "p", true, false,
       "", false, ""},
      {"a file named just .vesk", [](const tempHome& h) { h.file("p/.vesk"); }, "p", true, false, "", false, ""},
      {"a dangling link with the extension", [](const tempHome& h) { h.symlink("nowhere", "p/x.Vesk"); }, "p", true,
       false, "", false, ""},
      {"a link to a folder with the extension",
       [](const tempHome& h) {
         h.dir("elsewhere");
         h.symlink("../elsewhere", "p/x.vesk");
       },
       "p", true, false, "", false, ""},
      {"another extension after .vesk", [](const tempHome& h) { h.file("p/x.vesk.bak"); }, "p", true, false, "", true,
       "p/p.Vesk"},
      {"a sub-folder with the extension", [](const tempHome& h) { h.dir("p/x.vesk"); }, "p", true, false, "", true,
       "p/p.Vesk"},
      {"vesk only as a name, not an extension", [](const tempHome& h) { h.file("p/vesk"); }, "p", true, false, "",
       true, "p/p.Vesk"},
      {"a folder holds the marker's name", [](const tempHome& h) { h.dir("p/p.Vesk"); }, "p", true, false, "", false,
       ""},
      {"a link to a folder counts as existing",
       [](const tempHome& h) {
         h.dir("real");
         h.symlink("real", "lnk");
       },
       "lnk", true, false, "", true, "real/lnk.Vesk"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    tempHome h;
    c.setup(h);
    auto [resp, err, made] = ensure(h, c.rel, c.vesk);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.Path, c.rel);
    EXPECT_EQ(resp.CreatedDir, c.createdDir);
    EXPECT_EQ(resp.CreatedRoot, c.createdRoot);
    EXPECT_EQ(resp.CreatedVesk, c.createdVesk);
    auto st = base::fs::statPath(h.abs(c.rel));
    ASSERT_TRUE(st && S_ISDIR(st->st_mode));
    if (!c.markerWritten.empty()) {
      EXPECT_EQ(contents(h.abs(c.markerWritten)), "Version: 1.0\n");
      auto m = base::fs::lstatPath(h.abs(c.markerWritten));
      ASSERT_TRUE(m);
      EXPECT_TRUE(S_ISREG(m->st_mode));
    }
  }
}

TEST(ensureProject, existingMarkerEntriesStayUntouched) {
  tempHome h;
  h.file("p/Old.VESK", "mine");
  h.dir("q/q.Vesk");
  h.file("q/q.Vesk/inside", "x");
  ASSERT_FALSE(ensure(h, "p", true).err);
  ASSERT_FALSE(ensure(h, "q", true).err);
  EXPECT_EQ(names(h.abs("p")), strings{"Old.VESK"});
  EXPECT_EQ(contents(h.abs("p/Old.VESK")), "mine");
  EXPECT_EQ(names(h.abs("q/q.Vesk")), strings{"inside"});
}

TEST(ensureProject, secondRequestReportsNothingCreated) {
  tempHome h;
  auto first = ensure(h, "a/b", true);
  ASSERT_FALSE(first.err);
  EXPECT_TRUE(first.resp.CreatedDir);
  EXPECT_TRUE(first.resp.CreatedVesk);
  auto second = ensure(h, "a/b", true);
  ASSERT_FALSE(second.err);
  EXPECT_FALSE(second.resp.CreatedDir);
  EXPECT_EQ(second.resp.CreatedRoot, "");
  EXPECT_FALSE(second.resp.CreatedVesk);
  EXPECT_EQ(names(h.abs("a/b")), strings{"b.Vesk"});
}

TEST(ensureProject, failures) {
  struct row {
    const char* name;
    std::function<void(const tempHome&)> setup;
    std::string rel;
    std::error_code err;
    std::string createdRoot;  // set only when a folder was made: a failed mkdir made nothing to roll back
    strings homeAfter;  // the home folder's entries afterwards: nothing new
  };
  const row rows[] = {
      {"the home folder itself", [](const tempHome&) {}, "", fixedError::errHomeAsProject, "", {}},
      {"a regular file", [](const tempHome& h) { h.file("f", "x"); }, "f", notADirectory, "", {"f"}},
      {"a link to a regular file",
       [](const tempHome& h) {
         h.file("f");
         h.symlink("f", "l");
       },
       "l", notADirectory, "", {"f", "l"}},
      {"below a regular file", [](const tempHome& h) { h.file("f"); }, "f/x/y", notADirectory, "", {"f"}},
      {"a dangling link in the folder's place", [](const tempHome& h) { h.symlink("gone", "p"); }, "p",
       std::error_code{EEXIST, std::system_category()}, "", {"p"}},
      {"a dangling link above the folder", [](const tempHome& h) { h.symlink("gone", "p"); }, "p/q",
       std::error_code{EEXIST, std::system_category()}, "", {"p"}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    tempHome h;
    c.setup(h);
    auto [resp, err, made] = ensure(h, c.rel, true);
    EXPECT_EQ(err, c.err) << err.message();
    EXPECT_EQ(resp.Path, c.rel);
    EXPECT_FALSE(resp.CreatedDir);
    EXPECT_EQ(resp.CreatedRoot, c.createdRoot);
    EXPECT_EQ(made, strings{});
    EXPECT_FALSE(resp.CreatedVesk);
    EXPECT_EQ(names(h.path()), c.homeAfter);
  }
}

TEST(ensureProject, failedMarkerWriteLeavesNoMarker) {
  tempHome h;
  h.dir("old");
  {
    scopedMarkerWriter guard(failingWriter);
    auto created = ensure(h, "a/b", true);
    EXPECT_EQ(created.err, std::errc::io_error);
    EXPECT_TRUE(created.resp.CreatedDir);
    EXPECT_EQ(created.resp.CreatedRoot, "a");  // so that the caller can roll the folders back
    EXPECT_FALSE(created.resp.CreatedVesk);
    EXPECT_EQ(names(h.abs("a/b")), strings{});

    auto existing = ensure(h, "old", true);
    EXPECT_EQ(existing.err, std::errc::io_error);
    EXPECT_EQ(existing.resp.CreatedRoot, "");
    EXPECT_EQ(names(h.abs("old")), strings{});
  }
  // The guard has put the real writer back.
  auto again = ensure(h, "old", true);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_TRUE(again.resp.CreatedVesk);
  EXPECT_EQ(contents(h.abs("old/old.Vesk")), "Version: 1.0\n");
}

// A failed write takes away only the file this request created: a file that took the marker's name in
// the meantime is someone else's and stays.
TEST(ensureProject, failedMarkerWriteRemovesOnlyItsOwnFile) {
  tempHome h;
  h.dir("p");
  const std::string marker = h.abs("p/p.Vesk");
  {
    scopedMarkerWriter guard([&](const base::fs::file& f) {
      base::fs::writeOnce(f, "Vers");
      // Another program moves the half-written file away and puts its own in its place.
      EXPECT_EQ(::rename(marker.c_str(), h.abs("p/moved").c_str()), 0);
      std::ofstream(marker, std::ios::binary) << "someone else's";
      return std::error_code{EIO, std::system_category()};
    });
    auto got = ensure(h, "p", true);
    EXPECT_EQ(got.err, std::errc::io_error);
    EXPECT_FALSE(got.resp.CreatedVesk);
  }
  EXPECT_EQ(contents(marker), "someone else's");
  EXPECT_EQ(names(h.abs("p")), (strings{"moved", "p.Vesk"}));
}

// A marker that a cut-off cleanup left under its private name counts as the marker: no second one is
// written beside it. A name that only looks similar does not count.
TEST(ensureProject, aStrandedPrivateMarkerCountsAsTheMarker) {
  struct row {
    const char* name;
    std::string entry;
    bool written;
  };
  const row rows[] = {
      {"the marker's private name", "p.Vesk.dirgate-0123456789abcdef", false},
      {"another marker's private name", "old.vesk.dirgate-fedcba9876543210", false},
      {"too few digits", "p.Vesk.dirgate-0123456789abcde", true},
      {"upper-case digits", "p.Vesk.dirgate-0123456789ABCDEF", true},
      {"no marker before it", "notes.dirgate-0123456789abcdef", true},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    tempHome h;
    h.file("p/" + c.entry, "Version: 1.0\n");
    auto got = ensure(h, "p", true);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.resp.CreatedVesk, c.written);
    EXPECT_EQ(exists(h.abs("p/p.Vesk")), c.written);
  }
}

TEST(ensureProject, markerIsNewFileWithCreationMode) {
  tempHome h;
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_FALSE(ensure(h, "n/p", true).err);
  auto dirSt = base::fs::statPath(h.abs("n"));
  auto markerSt = base::fs::statPath(h.abs("n/p/p.Vesk"));
  ASSERT_TRUE(dirSt && markerSt);
  EXPECT_EQ(dirSt->st_mode & 0777, 0777 & ~mask);
  EXPECT_EQ(markerSt->st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(markerSt->st_size, 13);
}

TEST(chainsOf, splitsWhatARequestMadeWhereAnotherRequestsFolderComesBetween) {
  struct row {
    strings made;
    strings want;  // deepest and highest of each chain, deepest chain first
  };
  const row rows[] = {
      {{}, {}},
      {{"a"}, {"a", "a"}},
      {{"a", "a/b", "a/b/c"}, {"a/b/c", "a"}},
      {{"a", "a/b/c"}, {"a/b/c", "a/b/c", "a", "a"}},  // a/b was another request's
      {{"~", "~/x"}, {"~/x", "~"}},
  };
  for (const row& c : rows) {
    strings got;
    for (const folderChain& ch : chainsOf(c.made)) {
      got.push_back(ch.deepest);
      got.push_back(ch.highest);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(topmostMissing, climbsToTheHighestMissingFolder) {
  struct row {
    const char* name;
    std::function<void(const tempHome&)> setup;
    std::string rel, want;
  };
  const row rows[] = {
      {"single component", [](const tempHome&) {}, "p", "p"},
      {"nothing exists", [](const tempHome&) {}, "a/b/c", "a"},
      {"first exists", [](const tempHome& h) { h.dir("a"); }, "a/b/c", "a/b"},
      {"parent exists", [](const tempHome& h) { h.dir("a/b"); }, "a/b/c", "a/b/c"},
      {"a file as the parent ends the climb", [](const tempHome& h) { h.file("a/f"); }, "a/f/c", "a/f/c"},
      {"a failure other than absence climbs too", [](const tempHome& h) { h.file("f"); }, "f/b/c", "f/b"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    tempHome h;
    c.setup(h);
    EXPECT_EQ(topmostMissing(h.abs(c.rel), c.rel), c.want);
  }
}

TEST(hasVeskFile, failsForUnreadableFolder) {
  tempHome h;
  auto got = hasVeskFile(h.abs("missing"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::errc::no_such_file_or_directory);
  got = hasVeskFile(h.path());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(markerPath, usesTheFoldersLastComponent) {
  EXPECT_EQ(markerPath("/home/u/work/analysis"), "/home/u/work/analysis/analysis.Vesk");
  EXPECT_EQ(markerPath("/home/u/~"), "/home/u/~/~.Vesk");
}

// ---- cleanup ----

TEST(cleanupProject, walksUpToTheCreatedRoot) {
  struct row {
    const char* name;
    std::function<void(const tempHome&)> setup;
    std::string path, root;
    bool vesk;
    bool removedVesk;
    strings removed;
    strings homeAfter;
  };
  const std::string marker = "Version: 1.0\n";
  const row rows[] = {
      {"no created root", [](const tempHome& h) { h.dir("a/b"); }, "a/b", "", false, false, {}, {"a"}},
      {"three empty folders", [](const tempHome& h) { h.dir("a/b/c"); }, "a/b/c", "a", false, false,
       {"a/b/c", "a/b", "a"}, {}},
      {"root written as a/", [](const tempHome& h) { h.dir("a/b"); }, "a/b", "a/", false, false, {"a/b", "a"}, {}},
      {"root written as ./a", [](const tempHome& h) { h.dir("a/b"); }, "a/b", "./a", false, false, {"a/b", "a"}, {}},
      {"root written as ~/a", [](const tempHome& h) { h.dir("a/b"); }, "a/b", "~/a", false, false, {"a/b", "a"}, {}},
      {"paths written loosely", [](const tempHome& h) { h.dir("a/b"); }, "~/a//b/", "a/../a", false, false,
       {"a/b", "a"}, {}},
      {"root is the project folder", [](const tempHome& h) { h.dir("a/b"); }, "a/b", "a/b", false, false, {"a/b"},
       {"a"}},
      {"project folder holds an entry", [](const tempHome& h) { h.file("a/b/keep"); }, "a/b", "a", false, false, {},
       {"a"}},
      {"ancestor holds another entry",
       [](const tempHome& h) {
         h.dir("a/b");
         h.file("a/keep");
       },
       "a/b", "a", false, false, {"a/b"}, {"a"}},
      {"project folder already gone", [](const tempHome& h) { h.dir("a/b"); }, "a/b/c", "a", false, false,
       {"a/b", "a"}, {}},
      {"name too long is passed over", [](const tempHome& h) { h.dir("a"); }, "a/" + std::string(300, 'n'), "a",
       false, false, {"a"}, {}},
      {"unchanged marker", [&](const tempHome& h) { h.file("p/p.Vesk", marker); }, "p", "p", true, true, {"p"}, {}},
      {"marker asked, none there", [](const tempHome& h) { h.dir("p"); }, "p", "p", true, false, {"p"}, {}},
      {"marker kept when not asked", [&](const tempHome& h) { h.file("p/p.Vesk", marker); }, "p", "p", false, false,
       {}, {"p"}},
      {"marker deleted, no folder removed without a root", [&](const tempHome& h) { h.file("p/p.Vesk", marker); },
       "p", "", true, true, {}, {"p"}},
      {"only the own name is a marker to delete", [&](const tempHome& h) { h.file("p/other.Vesk", marker); }, "p",
       "p", true, false, {}, {"p"}},
      {"a regular file on the way stops the walk", [](const tempHome& h) { h.file("a/f"); }, "a/f/c", "a", false,
       false, {}, {"a"}},
      {"the project folder is a link", [](const tempHome& h) {
         h.dir("t");
         h.symlink("../t", "a/l");
       },
       "a/l", "a", false, false, {}, {"a", "t"}},
      {"a link to a folder below the root",
       [](const tempHome& h) {
         h.dir("t/c");
         h.symlink("../t", "a/l");
       },
       "a/l/c", "a", false, false, {}, {"a", "t"}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    tempHome h;
    c.setup(h);
    auto [resp, err] = cleanupProject(h.path(), c.path, c.root, c.vesk);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.RemovedVesk, c.removedVesk);
    EXPECT_EQ(resp.RemovedDirs, c.removed);
    EXPECT_EQ(names(h.path()), c.homeAfter);
  }
}

TEST(cleanupProject, linksStopTheWalkAndSurvive) {
  tempHome h;
  h.dir("t/c");
  h.symlink("../t", "a/l");
  ASSERT_FALSE(cleanupProject(h.path(), "a/l/c", "a", false).err);
  ASSERT_FALSE(cleanupProject(h.path(), "a/l", "a", false).err);
  auto link = base::fs::lstatPath(h.abs("a/l"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  EXPECT_EQ(names(h.abs("t")), strings{"c"});
}

// A marker is deleted through links above the created root, or with no created root at all, as any path
// is followed; never through a link at or below the created root, and never when the marker's name is
// itself a link, even to a file with the marker's contents.
TEST(cleanupProject, linksDecideWhichMarkerIsTheCleanups) {
  const std::string marker = "Version: 1.0\n";
  struct row {
    const char* name;
    std::function<void(const tempHome&)> setup;
    std::string path, root;
    bool removedVesk;
    strings removed;
    std::string markerAt;  // the file with the marker contents, which must be gone exactly when removed
  };
  const row rows[] = {
      {"the project folder is a link, no created root", [](const tempHome& h) { h.symlink("t", "p"); }, "p", "",
       true, {}, "t/p.Vesk"},
      {"a link above the created root", [](const tempHome& h) { h.symlink("t", "s"); }, "s/n", "s/n", true, {"s/n"},
       "t/n/n.Vesk"},
      {"the project folder is a link and the created root", [](const tempHome& h) { h.symlink("t", "p"); }, "p", "p",
       false, {}, "t/p.Vesk"},
      {"a link below the created root", [](const tempHome& h) { h.symlink("../t", "a/l"); }, "a/l/c", "a", false, {},
       "t/c/c.Vesk"},
      {"a dangling link below the created root", [](const tempHome& h) { h.symlink("../gone", "a/l"); }, "a/l/c",
       "a", false, {}, ""},
      {"the marker's name is a link to an unchanged marker", [](const tempHome& h) { h.symlink("../t", "p/p.Vesk"); },
       "p", "p", false, {}, "t"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    tempHome h;
    if (!c.markerAt.empty()) h.file(c.markerAt, marker);
    c.setup(h);
    auto [resp, err] = cleanupProject(h.path(), c.path, c.root, true);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.RemovedVesk, c.removedVesk);
    EXPECT_EQ(resp.RemovedDirs, c.removed);
    if (!c.markerAt.empty()) {
      EXPECT_EQ(exists(h.abs(c.markerAt)), !c.removedVesk);
    }
  }
}

// A home folder given as a relative path names a folder relative to the working folder; "." makes the
// absolute paths of homePath relative paths too, and the cleanup still removes what it should.
TEST(cleanupProject, worksWithARelativeHome) {
  tempHome h;
  workingFolder inHome(h.path());
  ASSERT_FALSE(ensureProject("a/b/c", "a/b/c", true).err);
  auto [resp, err] = cleanupProject(".", "a/b/c", "a", true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(resp.RemovedVesk);
  EXPECT_EQ(resp.RemovedDirs, (strings{"a/b/c", "a/b", "a"}));
  EXPECT_EQ(names(h.path()), strings{});

  h.dir("x/y");
  EXPECT_EQ(removeCreatedDirs(".", "x/y", "x").removed, (strings{"x/y", "x"}));
  EXPECT_EQ(names(h.path()), strings{});
}

TEST(cleanupProject, editedMarkerStays) {
  const std::string edits[] = {
      "Version: 1.0\r\n", "Version: 1.0", "Version: 1.0\n\n", "version: 1.0\n", "\xEF\xBB\xBFVersion: 1.0\n", "",
      "Version: 1.0\nmore",
  };
  for (const std::string& e : edits) {
    SCOPED_TRACE(testing::PrintToString(e));
    tempHome h;
    h.file("p/p.Vesk", e);
    auto [resp, err] = cleanupProject(h.path(), "p", "p", true);
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(resp.RemovedVesk);
    EXPECT_EQ(resp.RemovedDirs, strings{});
    EXPECT_EQ(contents(h.abs("p/p.Vesk")), e);
  }
}

TEST(cleanupProject, validationRefusesBeforeTouchingAnything) {
  struct row {
    std::string path, root;
    std::error_code err;
  };
  const std::error_code notRelative = fixedError::errPathNotRelative;
  const std::error_code home = fixedError::errHomeAsProject;
  const std::error_code notAncestor = fixedError::errCreatedRootNotAncestor;
  const row rows[] = {
      {"/etc", "", notRelative},    {"~//a", "a", notRelative}, {"a/b", "/a", notRelative},
      {"", "", home},               {"~", "a", home},            {".", "", home},
      {"a/..", "/a", home},         {"ab/c", "a", notAncestor},  {"a/b", "~", notAncestor},
      {"a/b", ".", notAncestor},    {"a/b", "..", notAncestor},  {"a/b", "a/b/c", notAncestor},
      {"a/b", "A", notAncestor},    {"a/b", "b", notAncestor},   {"a/bc", "a/b", notAncestor},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.path + " | " + c.root);
    tempHome h;
    h.file("a/b/b.Vesk", "Version: 1.0\n");
    h.dir("a/bc");
    h.dir("ab/c");
    auto [resp, err] = cleanupProject(h.path(), c.path, c.root, true);
    EXPECT_EQ(err, c.err) << err.message();
    EXPECT_FALSE(resp.RemovedVesk);
    EXPECT_EQ(resp.RemovedDirs, strings{});
    EXPECT_EQ(names(h.abs("a/b")), strings{"b.Vesk"});
    EXPECT_EQ(names(h.abs("a")), (strings{"b", "bc"}));
    EXPECT_EQ(names(h.abs("ab")), strings{"c"});
  }
}

TEST(cleanupProject, markerStepFailuresRemoveNothing) {
  tempHome h;
  h.dir("a/p/p.Vesk");
  auto [resp, err] = cleanupProject(h.path(), "a/p", "a", true);
  EXPECT_EQ(err, std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(names(h.abs("a/p/p.Vesk")), strings{});

  h.file("f");
  auto below = cleanupProject(h.path(), "f/p", "f", true);
  EXPECT_EQ(below.err, notADirectory);
  auto noMarker = cleanupProject(h.path(), "f/p", "f", false);
  EXPECT_FALSE(noMarker.err);
  EXPECT_EQ(noMarker.resp.RemovedDirs, strings{});
  EXPECT_TRUE(exists(h.abs("f")));
}

// The next cleanup finishes what a cleanup cut off after moving the marker aside left: it deletes an
// unchanged leftover and gives an edited one the marker's name back; entries that are not its leftovers,
// and a leftover's edited copy where the marker's name is taken, stay as they are.
TEST(cleanupProject, finishesAMarkerLeftUnderItsPrivateName) {
  const std::string marker = "Version: 1.0\n";
  struct row {
    const char* name;
    std::map<std::string, std::string> files;  // in the project folder p
    bool removedVesk;
    std::map<std::string, std::string> after;
  };
  const std::string left = "p.Vesk.dirgate-0123456789abcdef";
  const std::string left2 = "p.Vesk.dirgate-00000000000000ff";
  const row rows[] = {
      {"an unchanged leftover", {{left, marker}}, true, {}},
      {"two of them beside the marker", {{"p.Vesk", marker}, {left, marker}, {left2, marker}}, true, {}},
      {"an edited leftover", {{left, marker + "x"}}, false, {{"p.Vesk", marker + "x"}}},
      {"an edited leftover while the name is taken",
       {{"p.Vesk", "mine"}, {left, marker + "x"}}, false, {{"p.Vesk", "mine"}, {left, marker + "x"}}},
      {"an unchanged leftover beside an edited marker",
       {{"p.Vesk", "mine"}, {left, marker}}, true, {{"p.Vesk", "mine"}}},
      {"look-alikes", {{"p.Vesk.dirgate-0123", marker}, {"q.Vesk.dirgate-0123456789abcdef", marker}}, false,
       {{"p.Vesk.dirgate-0123", marker}, {"q.Vesk.dirgate-0123456789abcdef", marker}}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    tempHome h;
    h.dir("p");
    for (const auto& [name, text] : c.files) h.file("p/" + name, text);
    auto [resp, err] = cleanupProject(h.path(), "p", "p", true);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.RemovedVesk, c.removedVesk);
    EXPECT_EQ(resp.RemovedDirs, c.after.empty() ? strings{"p"} : strings{});
    std::map<std::string, std::string> after;
    if (exists(h.abs("p")))
      for (const std::string& name : names(h.abs("p"))) after[name] = contents(h.abs("p/" + name));
    EXPECT_EQ(after, c.after);
  }
}

// The search for leftovers needs to read the folder; a folder that may only be searched still has its
// marker deleted, as before there was such a search.
TEST(cleanupProject, markerInAFolderThatCannotBeListedIsStillDeleted) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  tempHome h;
  h.file("a/p/p.Vesk", "Version: 1.0\n");
  h.chmod("a/p", 0311);
  auto [resp, err] = cleanupProject(h.path(), "a/p", "a/p", true);
  if (exists(h.abs("a/p"))) h.chmod("a/p", 0755);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(resp.RemovedVesk);
  EXPECT_EQ(resp.RemovedDirs, strings{"a/p"});
  EXPECT_EQ(names(h.abs("a")), strings{});
}

// A Unix socket in the marker's place cannot be opened (ENXIO): the marker step fails with that, as a read
// by path would.
TEST(cleanupProject, aSocketInTheMarkersPlaceFailsTheMarkerStep) {
  tempHome h;
  h.dir("p");
  const std::string marker = h.abs("p/p.Vesk");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(marker.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, marker.c_str(), marker.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  auto [resp, err] = cleanupProject(h.path(), "p", "p", true);
  ::close(fd);
  EXPECT_EQ(err, std::error_code(ENXIO, std::system_category()));
  EXPECT_FALSE(resp.RemovedVesk);
  EXPECT_EQ(resp.RemovedDirs, strings{});
  EXPECT_EQ(names(h.abs("p")), strings{"p.Vesk"});
}

// A tree deeper than the system's path limit: the folders whose paths are too long are passed over and
// nothing is removed, and the marker, whose path is too long, fails the marker step with ENAMETOOLONG,
// as the same cleanup on paths would.
TEST(cleanupProject, foldersBeyondThePathLimitKeepThePathOutcome) {
  tempHome h;
  constexpr int levels = 96;
  const std::string name(44, 'd');
  std::string rel;
  int fd = ::open(h.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    rel += (i ? "/" : "") + name;
  }
  const int m = ::openat(fd, (name + ".Vesk").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(m, 0);
  ASSERT_EQ(::write(m, "Version: 1.0\n", 13), 13);
  ::close(m);
  ::close(fd);
  ASSERT_GT(h.abs(rel).size(), 4096u);

  auto withMarker = cleanupProject(h.path(), rel, name, true);
  EXPECT_EQ(withMarker.err, std::error_code(ENAMETOOLONG, std::system_category()));
  EXPECT_FALSE(withMarker.resp.RemovedVesk);
  auto walkOnly = cleanupProject(h.path(), rel, name, false);
  EXPECT_FALSE(walkOnly.err) << walkOnly.err.message();
  EXPECT_EQ(walkOnly.resp.RemovedDirs, strings{});
  // The deepest folder and its marker are still there, found by handles.
  int at = ::open(h.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && at >= 0; ++i) {
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  ASSERT_GE(at, 0) << "a folder of the tree is gone";
  struct ::stat st{};
  EXPECT_EQ(::fstatat(at, (name + ".Vesk").c_str(), &st, 0), 0) << "the marker is gone";
  ::close(at);
  // The tree is taken down by handles: its paths are too long for the home folder's own clean-up.
  for (int depth = levels; depth > 0; --depth) {
    int parent = ::open(h.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth - 1; ++i) {
      const int next = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(parent);
      parent = next;
    }
    if (depth == levels) {
      const int last = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::unlinkat(last, (name + ".Vesk").c_str(), 0);
      ::close(last);
    }
    EXPECT_EQ(::unlinkat(parent, name.c_str(), AT_REMOVEDIR), 0);
    ::close(parent);
  }
}

enum class childOutcome { keptMarker, removedMarker, failed, blocked };

// Runs the cleanup of path, with the marker step and path as its own created root, in a child process that
// is killed after ten seconds, so a read that blocks or never ends fails the test instead of stalling it.
childOutcome cleanupInChild(const std::string& home, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid < 0) return childOutcome::failed;
  if (pid == 0) {
    auto got = cleanupProject(home, path, path, true);
    ::_exit(got.err ? 2 : got.resp.RemovedVesk ? 1 : 0);
  }
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (!WIFEXITED(status)) return childOutcome::failed;
      switch (WEXITSTATUS(status)) {
        case 0: return childOutcome::keptMarker;
        case 1: return childOutcome::removedMarker;
        default: return childOutcome::failed;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return childOutcome::blocked;
}

TEST(cleanupProject, markerReadNeverBlocksOrRunsAway) {
  struct row {
    const char* name;
    std::function<void(const std::string& marker)> make;
  };
  const row rows[] = {
      {"a FIFO", [](const std::string& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }},
      {"one byte more", [](const std::string& m) { std::ofstream(m, std::ios::binary) << "Version: 1.0\nx"; }},
      {"a huge sparse file with the right start",
       [](const std::string& m) {
         std::ofstream(m, std::ios::binary) << "Version: 1.0\n";
         ASSERT_EQ(::truncate(m.c_str(), off_t{1} << 40), 0);
       }},
      {"a link to an endless device", [](const std::string& m) { ASSERT_EQ(::symlink("/dev/zero", m.c_str()), 0); }},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    tempHome h;
    h.dir("p");
    const std::string marker = h.abs("p/p.Vesk");
    c.make(marker);
    auto st = base::fs::lstatPath(marker);
    ASSERT_TRUE(st);
    EXPECT_EQ(cleanupInChild(h.path(), "p"), childOutcome::keptMarker);
    auto after = base::fs::lstatPath(marker);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->st_mode, st->st_mode);
    EXPECT_EQ(after->st_size, st->st_size);
  }
}

// Some network file systems refuse every flag of renameat2 with EINVAL. A child process gets a system
// call filter that does the same, and must still delete an unchanged marker and keep an edited one.
TEST(cleanupProject, deletesTheMarkerWhereRenameFlagsAreRefused) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  GTEST_SKIP() << "no system call filter written for this architecture";
  constexpr std::uint32_t arch = 0;
#endif
  tempHome h;
  h.file("p/p.Vesk", "Version: 1.0\n");
  h.file("q/q.Vesk", "Version: 1.0\nedited");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The flags are the fifth argument; its low word comes first on these little-endian machines.
    struct ::sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct ::seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct ::seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct ::seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct ::sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(10);
    // The filter is in force: the flag is refused even where the rename would fail for another reason.
    if (::renameat2(AT_FDCWD, "missing", AT_FDCWD, "other", RENAME_NOREPLACE) == 0 || errno != EINVAL) ::_exit(11);
    auto p = cleanupProject(h.path(), "p", "p", true);
    if (p.err || !p.resp.RemovedVesk || p.resp.RemovedDirs != strings{"p"}) ::_exit(12);
    auto q = cleanupProject(h.path(), "q", "q", true);
    if (q.err || q.resp.RemovedVesk || !q.resp.RemovedDirs.empty()) ::_exit(13);
    ::_exit(0);
  }
  const std::optional<int> ended = waitForChild(pid, std::chrono::seconds(10));
  ASSERT_TRUE(ended) << "the child did not finish";
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no filter, 11: filter not in force, 12: marker, 13: edited marker";
  EXPECT_EQ(names(h.path()), strings{"q"});
  EXPECT_EQ(names(h.abs("q")), strings{"q.Vesk"});
  EXPECT_EQ(contents(h.abs("q/q.Vesk")), "Version: 1.0\nedited");
}

TEST(cleanupProject, refusedPermissionEndsTheWalkQuietly) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  tempHome h;
  h.dir("a/b/c");
  h.chmod("a", 0555);  // a/b can no longer be removed from a
  auto [resp, err] = cleanupProject(h.path(), "a/b/c", "a", false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.RemovedDirs, strings{"a/b/c"});
  h.chmod("a", 0755);
  EXPECT_EQ(names(h.abs("a")), strings{"b"});

  h.chmod("a", 0);  // nothing below a can even be examined
  auto blind = cleanupProject(h.path(), "a/b", "a", false);
  h.chmod("a", 0755);
  ASSERT_FALSE(blind.err) << blind.err.message();
  EXPECT_EQ(blind.resp.RemovedDirs, strings{});
  EXPECT_EQ(names(h.abs("a")), strings{"b"});
}

TEST(removeCreatedDirs, walksResolvedPathsDeepestFirst) {
  tempHome h;
  h.dir("~/x/y");
  h.dir("x/y");  // what "~/x/y" would name if it were resolved again
  EXPECT_EQ(removeCreatedDirs(h.path(), "~/x/y", "~/x").removed, (strings{"~/x/y", "~/x"}));
  EXPECT_EQ(names(h.abs("~")), strings{});
  EXPECT_EQ(names(h.abs("x")), strings{"y"});
}

// Whatever the caller hands over, nothing outside the folders between the created root and the project
// folder is removed: not through links, not through a root that is no ancestor, not above the home.
TEST(removeCreatedDirs, neverLeavesTheCreatedFolders) {
  tempHome outside;
  tempHome h;
  outside.dir("victim/c");
  outside.dir("victim2/c");
  h.dir("a");
  h.symlink(outside.abs("victim"), "a/l");
  h.symlink(outside.abs("victim2"), "l2");
  h.dir("b/c");

  EXPECT_EQ(removeCreatedDirs(h.path(), "a/l/c", "a").removed, strings{});
  EXPECT_EQ(removeCreatedDirs(h.path(), "l2/c", "l2").removed, strings{});
  EXPECT_EQ(removeCreatedDirs(h.path(), "b/c", "c").removed, strings{});            // root is no ancestor
  EXPECT_EQ(removeCreatedDirs(h.path(), "b/c", "b/c/d").removed, strings{});        // root below the project
  EXPECT_EQ(removeCreatedDirs(h.path(), "b/../b/c", "b").removed, strings{});     // not a relative folder path
  EXPECT_EQ(removeCreatedDirs(h.path(), "b/./c", "b").removed, strings{});
  EXPECT_EQ(removeCreatedDirs(h.abs("b"), "../b/c", "..").removed, strings{});
  EXPECT_EQ(removeCreatedDirs(h.path(), "b/c", "").removed, strings{});

  // The last path climbs out of the home folder into the other folder by name; it stays inside the home.
  const std::string outsideName = outside.path().substr(outside.path().rfind('/') + 1);
  for (const std::string& path : strings{"a/l/c", "l2/c", "../" + outsideName + "/victim/c"}) {
    for (const std::string& root : strings{"a", "l2", "..", "../" + outsideName, "../" + outsideName + "/victim"}) {
      SCOPED_TRACE(path + " | " + root);
      auto got = cleanupProject(h.path(), path, root, true);
      EXPECT_EQ(got.resp.RemovedDirs, strings{});
    }
  }
  const std::string escape = "../" + outsideName + "/victim/c";
  EXPECT_EQ(cleanupProject(h.path(), escape, escape, true).resp.RemovedDirs, strings{});

  EXPECT_EQ(names(outside.path()), (strings{"victim", "victim2"}));
  EXPECT_EQ(names(outside.abs("victim")), strings{"c"});
  EXPECT_EQ(names(outside.abs("victim2")), strings{"c"});
  EXPECT_EQ(names(h.path()), (strings{"a", "b", "l2"}));
  EXPECT_EQ(names(h.abs("a")), strings{"l"});
  EXPECT_EQ(names(h.abs("b")), strings{"c"});
}

TEST(removeCreatedDirs, followsLinksAboveTheCreatedRoot) {
  // A folder created inside a linked folder is what that creation made, and its rollback removes it.
  tempHome outside;
  tempHome h;
  outside.dir("shared");
  h.symlink(outside.abs("shared"), "s");
  auto made = ensure(h, "s/new/p", false);
  ASSERT_FALSE(made.err);
  EXPECT_EQ(made.resp.CreatedRoot, "s/new");
  EXPECT_EQ(removeCreatedDirs(h.path(), "s/new/p", "s/new").removed, (strings{"s/new/p", "s/new"}));
  EXPECT_EQ(names(outside.abs("shared")), strings{});
}

}  // namespace
}  // namespace dirgate
