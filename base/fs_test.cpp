/*
 * Runs the layer's calls on real files, folders, links and FIFOs and compares the errno that comes
 * back, reduced to an int by errnoOf, with the one expected. Where an errno alone would not prove
 * the effect, the test looks at the disk afterwards with exists or reads the content back. The
 * tests build their objects in a tempHome, open a handle on it with openDir where the call takes a
 * folder handle, and pass names relative to that handle. The umask is process-wide and is put back
 * right after the call that needs it, and the descriptor limit is lowered in a forked child. Tests
 * that rest on permission bits skip for root, whom the kernel does not hold to them.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace base::fs {
namespace {

using dirgate::tempHome;

// A success code has value 0 in the system category, so success gives 0. A code of another
// category gives -1, which equals no errno, so a comparison with an expected errno fails instead
// of matching a number that means something else there.
int errnoOf(std::error_code ec) { return ec.category() == std::system_category() ? ec.value() : -1; }

// Gives a result the same int form as a plain error code: 0 for success, whatever the value held,
// so that tables of calls can mix both return types.
template <class T>
int errnoOf(const result<T>& r) {
  return r ? 0 : errnoOf(r.error());
}

// Uses lstat, so a dangling link counts as existing and a link is never mistaken for its target.
// Any failure of lstat, not just ENOENT, reads as absent.
bool exists(const std::string& p) {
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(fs, pathWithNulFailsWithEinvalAndTouchesNothing) {
  tempHome h;
  h.dir("d");
  h.file("f", "keep");
  // Each path names, before its NUL, an object that the call would act on if the path were cut short.
  const std::string d = h.abs("d") + std::string("\0x", 2);
  // The length 2 is needed: built from the bare literal, the string would end at its first byte,
  // the NUL, and add nothing to the path. With it the path gains the NUL and the x.
  const std::string f = h.abs("f") + std::string("\0x", 2);
  const std::string fresh = h.abs("new") + std::string("\0x", 2);
  // The calls are stored, not run, so that each one runs under its own trace in the loop below.
  // The map orders them by name, not as written here. The lambdas hold references to the locals of
  // this test and must not outlive it.
  std::map<std::string, std::function<int()>> calls = {
      {"statPath", [&] { return errnoOf(statPath(f)); }},
      {"lstatPath", [&] { return errnoOf(lstatPath(f)); }},
      {"readDir", [&] { return errnoOf(readDir(d)); }},
      {"makeDirs", [&] { return errnoOf(makeDirs(fresh, 0755)); }},
      {"createExclusive", [&] { return errnoOf(createExclusive(fresh, 0644)); }},
      {"removeFile", [&] { return errnoOf(removeFile(f)); }},
      {"removeDir", [&] { return errnoOf(removeDir(d)); }},
      {"canWriteSearch", [&] { return errnoOf(canWriteSearch(d)); }},
      {"openDir", [&] { return errnoOf(openDir(d)); }},
  };
  auto home = openDir(h.path());
  ASSERT_TRUE(home) << home.error().message();
  // The same for the calls on a folder handle, whose names hold the NUL.
  const std::string dn("d\0x", 3), fn("f\0x", 3), freshn("new\0x", 5);
  // The names are built with explicit lengths as well: d, NUL and x make 3 bytes, and new, NUL and
  // x make 5. In the second rename the source is the valid name f, so EINVAL can come from the
  // target name alone.
  const std::map<std::string, std::function<int()>> atCalls = {
      {"openDirAt", [&] { return errnoOf(openDirAt(*home, dn, false)); }},
      {"openForReadingAt", [&] { return errnoOf(openForReadingAt(*home, fn)); }},
      {"statAt", [&] { return errnoOf(statAt(*home, fn)); }},
      {"removeAt file", [&] { return errnoOf(removeAt(*home, fn, false)); }},
      {"removeAt folder", [&] { return errnoOf(removeAt(*home, dn, true)); }},
      {"renameAt2 from", [&] { return errnoOf(renameAt2(*home, fn, *home, "new", 0)); }},
      {"renameAt2 to", [&] { return errnoOf(renameAt2(*home, "f", *home, freshn, 0)); }},
      {"createExclusiveAt", [&] { return errnoOf(createExclusiveAt(*home, freshn, 0644)); }},
  };
  // insert keeps an existing entry when a key comes twice, so a name used in both maps would
  // silently drop a call from the test. The names must stay distinct.
  calls.insert(atCalls.begin(), atCalls.end());
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), EINVAL);
  }
  // EINVAL alone would not show that nothing happened before the error. The folder and the file
  // must still be there, and the name that the creating and renaming calls would have produced
  // when cut short must not be.
  EXPECT_TRUE(exists(h.abs("d")));
  EXPECT_TRUE(exists(h.abs("f")));
  EXPECT_FALSE(exists(h.abs("new")));
}

TEST(fs, statFollowsLinksAndLstatDoesNot) {
  tempHome h;
  h.dir("d");
  h.symlink("d", "link");
  h.symlink("missing", "dangling");
  auto followed = statPath(h.abs("link"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_TRUE(S_ISDIR(followed->st_mode));
  auto own = lstatPath(h.abs("link"));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(S_ISLNK(own->st_mode));
  // The link exists but its target does not: following it fails with ENOENT, while lstat on the
  // next line succeeds on the link itself.
  EXPECT_EQ(errnoOf(statPath(h.abs("dangling"))), ENOENT);
  EXPECT_EQ(errnoOf(lstatPath(h.abs("dangling"))), 0);
  h.file("plain");
  EXPECT_EQ(errnoOf(statPath(h.abs("plain/x"))), ENOTDIR);
}

TEST(readDir, reportsEachEntrysOwnTypeWithoutDots) {
  tempHome h;
  h.dir("top/sub");
  h.file("top/file.txt", "x");
  h.symlink("sub", "top/tosub");
  h.symlink("nowhere", "top/dangling");
  ASSERT_EQ(::mkfifo(h.abs("top/fifo").c_str(), 0600), 0);
  auto got = readDir(h.abs("top"));
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, entryType> types;
  for (const entry e : *got) types[std::string(e.name)] = e.type;
  // The map merges equal names, so its size falls below the listing's size when a name is reported
  // twice.
  EXPECT_EQ(types.size(), got->size()) << "a name came twice";
  // Some file systems record no types; the caller then asks lstat, so unknown is acceptable everywhere.
  const std::map<std::string, entryType> want = {{"sub", entryType::directory},
                                                 {"file.txt", entryType::regular},
                                                 {"tosub", entryType::symlink},
                                                 {"dangling", entryType::symlink},
                                                 {"fifo", entryType::other}};
  ASSERT_EQ(types.size(), want.size());
  for (const auto& [name, type] : want) {
    SCOPED_TRACE(name);
    // This check must come before the lookup: operator[] would insert a missing name with the zero
    // value of entryType, which is unknown, and the next line would accept it.
    ASSERT_TRUE(types.count(name));
    EXPECT_TRUE(types[name] == type || types[name] == entryType::unknown);
  }
}

TEST(readDir, failsLikeOpendir) {
  tempHome h;
  h.file("plain");
  h.dir("real/inner");
  h.symlink("real", "link");
  EXPECT_EQ(errnoOf(readDir(h.abs("missing"))), ENOENT);
  EXPECT_EQ(errnoOf(readDir(h.abs("plain"))), ENOTDIR);
  h.symlink("loop2", "loop1");
  h.symlink("loop1", "loop2");
  EXPECT_EQ(errnoOf(readDir(h.abs("loop1"))), ELOOP);
  auto viaLink = readDir(h.abs("link"));
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  ASSERT_EQ(viaLink->size(), 1u);
  EXPECT_EQ((*viaLink)[0].name, "inner");
  // A name of 300 bytes exceeds the usual Linux limit of 255 bytes for one path component.
  EXPECT_EQ(errnoOf(readDir(h.abs(std::string(300, 'n')))), ENAMETOOLONG);
}

TEST(readDir, unreadableFolderFailsWithEacces) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  tempHome h;
  h.dir("closed");
  // Mode 0300 leaves the owner write and search but no read permission, and listing a folder needs
  // read permission.
  h.chmod("closed", 0300);
  EXPECT_EQ(errnoOf(readDir(h.abs("closed"))), EACCES);
}

TEST(readDir, readsAFolderLargerThanOneBuffer) {
  tempHome h;
  h.dir("many");
  // A getdents64 record has 19 bytes of header, the name and its NUL, rounded up to 8: 24 bytes
  // for f0 to f999 and 32 for f1000 to f2999. That makes 88,000 bytes in all, so a buffer of 32
  // KiB, for example, has to be filled several times.
  const int n = 3000;
  for (int i = 0; i < n; ++i) h.file("many/f" + std::to_string(i));
  auto got = readDir(h.abs("many"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), static_cast<std::size_t>(n));
  std::vector<std::string> names;
  for (const entry e : *got) names.emplace_back(e.name);
  // Sorting puts equal names next to each other, where adjacent_find sees them. Together with the
  // count above, this catches entries that are lost or repeated where one buffer ends and the next
  // begins.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(makeDirs, createsMissingParentsWithTheMode) {
  tempHome h;
  // The mode a folder gets is the requested one without the umask's bits. 022 takes nothing from
  // 0750, so the exact mode can be compared below, whereas an inherited umask of 077 would leave
  // 0700.
  const mode_t mask = ::umask(022);
  std::error_code ec = makeDirs(h.abs("a/b/c"), 0750);
  ::umask(mask);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* rel : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(rel);
    auto st = statPath(h.abs(rel));
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISDIR(st->st_mode));
    EXPECT_EQ(st->st_mode & 0777, 0750u);
  }
}

TEST(makeDirs, whatIsAlreadyInThePlace) {
  tempHome h;
  h.dir("folder");
  h.file("plain");
  h.symlink("folder", "tofolder");
  h.symlink("missing", "dangling");
  h.symlink("plain", "toplain");
  struct row {
    const char* rel;
    int err;
  };
  const row rows[] = {
      {"folder", 0},              // exists: nothing to do
      {"tofolder", 0},            // a link to a folder counts as the folder
      {"tofolder/new", 0},        // created inside the linked folder
      {"plain", ENOTDIR},         // a file in the place
      {"toplain", ENOTDIR},       // a link to a file in the place
      {"plain/below", ENOTDIR},   // a file on the way
      {"dangling", EEXIST},       // mkdir meets the link itself and must not create its target
      {"dangling/below", EEXIST}, // the same, one level up
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(errnoOf(makeDirs(h.abs(c.rel), 0755)), c.err);
  }
  // The two rows through the dangling link must not have created its target, and the row through
  // tofolder must have created its folder inside the real one.
  EXPECT_FALSE(exists(h.abs("missing")));
  EXPECT_TRUE(exists(h.abs("folder/new")));
}

// Every call succeeds, and each folder is reported as made by exactly one of them: the one whose mkdir
// made it.
TEST(makeDirs, concurrentCallsForTheSamePathAllSucceedAndShareTheFolders) {
  tempHome h;
  // Several rounds, so the threads do collide on some level even on a fast machine.
  for (int round = 0; round < 20; ++round) {
    // A fresh top folder for each round leaves all seven levels, from the top down to f, missing
    // when the threads start, so they can race on each of them.
    const std::string top = h.abs(std::string("r").append(std::to_string(round)));
    const std::string target = top + "/a/b/c/d/e/f";
    std::vector<std::future<std::pair<std::error_code, std::vector<std::string>>>> results;
    for (int t = 0; t < 6; ++t)
      results.push_back(std::async(std::launch::async, [&target] {
        std::vector<std::string> made;
        std::error_code ec = makeDirs(target, 0755, &made);
        return std::pair(ec, made);
      }));
    std::map<std::string, int> makers;
    for (auto& r : results) {
      auto [ec, made] = r.get();
      EXPECT_FALSE(ec) << "round " << round << ": " << ec.message();
      // A parent's path is a prefix of its child's path and sorts before it, so plain string order
      // is the same as highest first here.
      EXPECT_TRUE(std::is_sorted(made.begin(), made.end())) << "not highest first";
      for (const std::string& d : made) ++makers[d];
    }
    std::map<std::string, int> once;
    // Cuts one component at a time from the target until the path is shorter than top, which gives
    // the seven folders of this round with a count of 1. Comparing whole maps catches a folder
    // claimed by two calls, one claimed by none, and one reported from outside the round.
    for (std::string d = target; d.size() >= top.size(); d = d.substr(0, d.rfind('/'))) once[d] = 1;
    EXPECT_EQ(makers, once) << "round " << round;
  }
}

// With every other descriptor taken, a call through the reserve still opens its folder, and closing the
// file puts the slot back into the reserve without ever freeing it for anybody else.
TEST(fromReserve, opensWhenDescriptorsRunOutAndKeepsTheSlot) {
  tempHome h;
  h.dir("d");
  // The child fills its descriptor table and lowers its limit without touching the other tests. A
  // gtest failure recorded there would stay in the child's memory, so it reports through its exit
  // code instead, and _exit leaves without running destructors, such as that of h.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{};  // a bounded table, however many descriptors the test process may have
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    while (releaseSlot()) {  // whatever earlier tests of this process left in the reserve
    }
    // The reserve must be filled before the loop below takes the remaining descriptors, as it can
    // grow only while slots are free.
    if (reserveSlots(3) != 3) ::_exit(10);
    // Each call copies descriptor 0 to the lowest free number. The loop ends at the first failure,
    // which the next check confirms to be a full table.
    while (::fcntl(0, F_DUPFD_CLOEXEC, 0) >= 0) {
    }
    if (errnoOf(openDir(h.abs("d"))) != EMFILE) ::_exit(11);
    {
      // Both opens meet EMFILE first and take one reserved slot each, so 3 - 2 = 1 is left. Asking
      // for 0 slots adds none and just returns the present count.
      auto a = fromReserve([&] { return openDir(h.abs("d")); });
      auto b = fromReserve([&] { return openDir(h.abs("d")); });
      if (!a || !b || reserveSlots(0) != 1) ::_exit(12);
      // Shows that the descriptor refers to the folder and not to a leftover placeholder.
      auto st = fileStatus(*a);
      if (!st || !S_ISDIR(st->st_mode)) ::_exit(13);
    }
    // The end of the block closed both files, which turned their slots back into placeholders: 1 +
    // 2 = 3. The plain open on the next line must still find the table full.
    if (reserveSlots(0) != 3) ::_exit(14);                    // both slots came back
    if (errnoOf(openDir(h.abs("d"))) != EMFILE) ::_exit(15);  // and were never free
    while (releaseSlot()) {
    }
    // Takes the slots that emptying the reserve has just freed. With the table full and the
    // reserve empty, fromReserve has nothing to release and must hand back EMFILE instead of
    // trying again.
    while (::fcntl(0, F_DUPFD_CLOEXEC, 0) >= 0) {
    }
    if (errnoOf(fromReserve([&] { return openDir(h.abs("d")); })) != EMFILE) ::_exit(16);
    ::_exit(0);
  }
  // The time limit turns a child that hangs, for example in an endless retry, into a failure of
  // this test.
  const std::optional<int> ended = dirgate::waitForChild(pid, std::chrono::seconds(10));
  ASSERT_TRUE(ended) << "the child did not finish";
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no reserve, 11: descriptors left, 12: no open through the reserve, "
                                       "13: wrong file, 14: a slot lost, 15: a slot freed, 16: an empty reserve";
}

TEST(readDirAt, listsTheFolderOfAHandle) {
  tempHome h;
  h.file("d/f");
  h.dir("d/sub");
  auto d = openDir(h.abs("d"));
  ASSERT_TRUE(d);
  // The handle from openDir is an O_PATH descriptor, which cannot be read from, so listing needs
  // this second descriptor opened for reading.
  auto listing = openListingAt(*d);
  ASSERT_TRUE(listing) << listing.error().message();
  auto got = readDirAt(*listing);
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, entryType> seen;
  for (const entry e : *got) seen[std::string(e.name)] = e.type;
  EXPECT_EQ(seen, (std::map<std::string, entryType>{{"f", entryType::regular}, {"sub", entryType::directory}}));
  auto made = createExclusiveAt(*d, "g", 0644);
  ASSERT_TRUE(made);
  EXPECT_EQ(errnoOf(createExclusiveAt(*d, "g", 0644)), EEXIST);
  EXPECT_TRUE(exists(h.abs("d/g")));
}

TEST(createExclusive, refusesAnyExistingName) {
  tempHome h;
  h.file("plain");
  h.dir("folder");
  h.symlink("missing", "dangling");
  // With O_EXCL a symbolic link in the last place is not followed, so even a dangling one counts
  // as an existing name and its target is not created.
  for (const char* rel : {"plain", "folder", "dangling"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(errnoOf(createExclusive(h.abs(rel), 0644)), EEXIST);
  }
  EXPECT_FALSE(exists(h.abs("missing"))) << "the link's target was created";
  EXPECT_EQ(errnoOf(createExclusive(h.abs("nodir/x"), 0644)), ENOENT);
}

TEST(createExclusive, writesAFileThatReadsBack) {
  tempHome h;
  const std::string p = h.abs("marker");
  // Fixes the mode that the file ends up with: 0666 without the bits of 022 is 0644, which is
  // checked further down.
  const mode_t mask = ::umask(022);
  auto f = createExclusive(p, 0666);
  ::umask(mask);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(writeOnce(*f, "Version: 1.0\n"));
  EXPECT_FALSE(f->close());
  EXPECT_FALSE(f->isOpen());
  EXPECT_FALSE(f->close()) << "a second close must do nothing";

  auto home = openDir(h.path());
  ASSERT_TRUE(home) << home.error().message();
  auto r = openForReadingAt(*home, "marker");
  ASSERT_TRUE(r) << r.error().message();
  auto st = fileStatus(*r);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_mode & 0777, 0644u);
  auto text = readAt(*r, 0, 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Version: 1.0\n");
}

TEST(readAt, stopsAtTheLimitOrTheEnd) {
  tempHome h;
  std::string big(200000, 'z');
  // One byte that differs near the end makes a shifted read visible. The row that starts at 199990
  // must return this e and nine z, while a read from a wrong place would give another string.
  big[199990] = 'e';
  h.file("big", big);
  struct row {
    ::off_t offset;
    std::size_t limit, want;
  };
  const row rows[] = {{0, 0, 0},           {0, 13, 13},         {0, 150000, 150000}, {0, 200000, 200000},
                      {0, 500000, 200000}, {199990, 100, 10},   {200000, 10, 0},     {300000, 10, 0}};
  auto home = openDir(h.path());
  ASSERT_TRUE(home);
  auto f = openForReadingAt(*home, "big");
  ASSERT_TRUE(f);
  for (const row& c : rows) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.limit));
    auto got = readAt(*f, c.offset, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    // substr throws when its start lies beyond the string, so an offset of 300000 is brought down
    // to 200000, where the expected text is empty, as it is for a read past the end of the file.
    EXPECT_EQ(*got, big.substr(std::min<std::size_t>(c.offset, big.size()), c.want));
  }
}

TEST(openForReadingAt, aFifoDoesNotBlock) {
  tempHome h;
  const std::string p = h.abs("fifo");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  auto home = openDir(h.path());
  ASSERT_TRUE(home);
  // Opening a FIFO for reading normally waits for a writer. The call runs in its own thread so
  // that such a wait can be noticed and ended. The lambda uses home by reference, which holds
  // because get() below waits for the thread.
  auto pending = std::async(std::launch::async, [&home] {
    auto f = openForReadingAt(*home, "fifo");
    if (!f) return std::string("open: ") + f.error().message();
    auto st = fileStatus(*f);
    return std::string(st && S_ISFIFO(st->st_mode) ? "opened a FIFO" : "opened something else");
  });
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "openForReadingAt blocked on a FIFO";
    int w = ::open(p.c_str(), O_WRONLY);  // lets the blocked open finish, so the test can end
    if (w >= 0) ::close(w);
  }
  EXPECT_EQ(pending.get(), "opened a FIFO");
}

TEST(openDirAt, followsLinksOnlyWhenAsked) {
  tempHome h;
  h.dir("d/inner");
  h.file("f");
  h.symlink("d", "tod");
  h.symlink("f", "tof");
  h.symlink("gone", "dangling");
  struct row {
    std::string name;
    bool follow;
    int err;
  };
  // The dangling link tells the two modes apart: unfollowed, the link itself is met and is no
  // folder, while followed, its target is looked up and is missing. The name .. is accepted like
  // any other folder entry.
  const row rows[] = {
      {"d", false, 0},
      {"d", true, 0},
      {"tod", true, 0},
      {"tod", false, ENOTDIR},  // refused as any entry that is no folder is
      {"dangling", false, ENOTDIR},
      {"dangling", true, ENOENT},
      {"f", false, ENOTDIR},
      {"tof", true, ENOTDIR},
      {"missing", false, ENOENT},
      {"..", false, 0},
      {std::string(300, 'n'), false, ENAMETOOLONG},
  };
  auto home = openDir(h.path());
  ASSERT_TRUE(home) << home.error().message();
  for (const row& c : rows) {
    SCOPED_TRACE(c.name + (c.follow ? " following" : ""));
    EXPECT_EQ(errnoOf(openDirAt(*home, c.name, c.follow)), c.err);
  }
  EXPECT_EQ(errnoOf(openDir(h.abs("tod"))), 0);
  EXPECT_EQ(errnoOf(openDir(h.abs("f"))), ENOTDIR);
}

// A handle names the folder itself: after the folder is renamed and a link put in its place, every call
// on the handle still acts inside the folder.
TEST(openDirAt, handleKeepsNamingTheFolderWhenRenamed) {
  tempHome outside;
  tempHome h;
  h.dir("a/sub");
  h.file("a/f", "mine");
  // The other folder holds the same names, so a call that went by path would succeed there
  // unnoticed. The contents differ in length, 4 bytes against 6, so the size alone shows which
  // file was reached.
  outside.dir("sub");
  outside.file("f", "theirs");
  auto a = openDir(h.abs("a"));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(::rename(h.abs("a").c_str(), h.abs("moved").c_str()), 0);
  h.symlink(outside.path(), "a");

  auto st = statAt(*a, "f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 4);
  auto f = openForReadingAt(*a, "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(*readAt(*f, 0, 100), "mine");
  EXPECT_EQ(errnoOf(removeAt(*a, "sub", true)), 0);
  EXPECT_EQ(errnoOf(removeAt(*a, "f", false)), 0);
  EXPECT_FALSE(exists(h.abs("moved/sub")));
  EXPECT_FALSE(exists(h.abs("moved/f")));
  EXPECT_TRUE(exists(outside.abs("sub")));
  EXPECT_TRUE(exists(outside.abs("f")));

  // The parent is looked up from the folder itself, which still lies in h under its new name.
  // Going through the link now named a would lead to the parent of the other folder.
  auto up = openDirAt(*a, "..", false);
  ASSERT_TRUE(up);
  auto upSt = fileStatus(*up);
  auto homeSt = statPath(h.path());
  ASSERT_TRUE(upSt && homeSt);
  EXPECT_EQ(upSt->st_ino, homeSt->st_ino);
}

TEST(fs, callsOnAHandleReportErrno) {
  tempHome h;
  h.file("d/f", "0123456789");
  h.dir("d/empty");
  h.file("d/g", "other");
  h.symlink("f", "d/link");
  auto d = openDir(h.abs("d"));
  ASSERT_TRUE(d) << d.error().message();

  auto link = statAt(*d, "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode)) << "statAt follows no link";
  EXPECT_EQ(errnoOf(statAt(*d, "missing")), ENOENT);
  EXPECT_EQ(errnoOf(openForReadingAt(*d, "link")), ELOOP);

  auto f = openForReadingAt(*d, "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(*readAt(*f, 0, 4), "0123");
  EXPECT_EQ(*readAt(*f, 8, 100), "89");
  // Reading from beyond the end is a success with an empty string, not an error.
  EXPECT_EQ(*readAt(*f, 20, 100), "");

  // The refused rename leaves both names as they were, so the exchange that follows starts from f
  // with the digits and g with the other text.
  EXPECT_EQ(errnoOf(renameAt2(*d, "f", *d, "g", RENAME_NOREPLACE)), EEXIST);
  EXPECT_EQ(errnoOf(renameAt2(*d, "f", *d, "g", RENAME_EXCHANGE)), 0);
  // The descriptor stays with the file, which is now named g. Opening g afresh must therefore give
  // the same digits.
  EXPECT_EQ(*readAt(*f, 0, 100), "0123456789") << "the open file moved with its name";
  auto g = openForReadingAt(*d, "g");
  ASSERT_TRUE(g);
  EXPECT_EQ(*readAt(*g, 0, 100), "0123456789");
  EXPECT_EQ(errnoOf(renameAt2(*d, "g", *d, "h", RENAME_NOREPLACE)), 0);
  EXPECT_EQ(errnoOf(renameAt2(*d, "missing", *d, "x", 0)), ENOENT);

  // Without the folder flag Linux refuses a folder with EISDIR, and with it anything that is not a
  // folder fails with ENOTDIR. These refused removals come first because the later lines need h
  // and the empty folder still in place.
  EXPECT_EQ(errnoOf(removeAt(*d, "empty", false)), EISDIR);
  EXPECT_EQ(errnoOf(removeAt(*d, "h", true)), ENOTDIR);
  EXPECT_EQ(errnoOf(removeAt(*d, "link", true)), ENOTDIR) << "a link is never a folder to remove";
  EXPECT_EQ(errnoOf(removeAt(*d, "h", false)), 0);
  EXPECT_EQ(errnoOf(removeAt(*d, "empty", true)), 0);
  EXPECT_EQ(errnoOf(removeAt(*d, "empty", true)), ENOENT);
  h.file("d/full/x");
  EXPECT_EQ(errnoOf(removeAt(*d, "full", true)), ENOTEMPTY);
}

// A handle serves as the folder of the calls without read permission on it, as a path would.
TEST(openDir, needsNoReadPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  tempHome h;
  h.file("d/f");
  // Write and search permission are enough for what follows: looking up f needs search, and
  // removing it needs both. Read permission returns at the end, as the folder cannot be listed
  // without it.
  h.chmod("d", 0300);
  auto d = openDir(h.abs("d"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(errnoOf(statAt(*d, "f")), 0);
  EXPECT_EQ(errnoOf(removeAt(*d, "f", false)), 0);
  h.chmod("d", 0700);
}

TEST(fs, removeAndAccessReportErrno) {
  tempHome h;
  h.file("d/f");
  h.dir("empty");
  // The order matters: the folder is refused as not empty while f is in it, and the second removal
  // of f must find the name gone.
  EXPECT_EQ(errnoOf(removeDir(h.abs("d"))), ENOTEMPTY);
  EXPECT_EQ(errnoOf(removeFile(h.abs("d"))), EISDIR);
  EXPECT_EQ(errnoOf(removeDir(h.abs("d/f"))), ENOTDIR);
  EXPECT_EQ(errnoOf(removeFile(h.abs("d/f"))), 0);
  EXPECT_EQ(errnoOf(removeFile(h.abs("d/f"))), ENOENT);
  EXPECT_EQ(errnoOf(removeDir(h.abs("empty"))), 0);
  EXPECT_FALSE(exists(h.abs("empty")));
  EXPECT_EQ(errnoOf(canWriteSearch(h.abs("d"))), 0);
  EXPECT_EQ(errnoOf(canWriteSearch(h.abs("missing"))), ENOENT);
}

TEST(canWriteSearch, needsWriteAndSearchTogether) {
  if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  tempHome h;
  struct row {
    mode_t mode;
    int err;
  };
  // 0300 passes because read permission is not asked for. 0500 lacks write and 0600 lacks search,
  // so one of the two without the other is refused.
  const row rows[] = {{0700, 0}, {0300, 0}, {0500, EACCES}, {0600, EACCES}, {0000, EACCES}};
  for (const row& c : rows) {
    // The trace prints the mode in decimal, so the row with 0500 shows up as 320.
    SCOPED_TRACE(c.mode);
    h.dir("d");
    h.chmod("d", c.mode);
    EXPECT_EQ(errnoOf(canWriteSearch(h.abs("d"))), c.err);
    h.chmod("d", 0700);
  }
}

}  // namespace
}  // namespace base::fs
