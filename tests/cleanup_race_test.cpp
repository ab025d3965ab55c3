// Cleanups raced by another process that swaps two names with RENAME_EXCHANGE while the service works.
// Whatever the interleaving, nothing outside the home folder may go, no edited marker may be lost, and
// every answer must say what happened on disk. The requests go to the built binary. Each test is bounded
// in rounds and in seconds and prints what the rounds came to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

using strings = std::vector<std::string>;

const std::string marker = "Version: 1.0\n";
const std::string edited = "Version: 1.0\nnotes of the user\n";
const std::string foreign = "Version: 1.0\nsomeone else's\n";

// Each test stops at its round count or after this long, whichever comes first.
constexpr auto raceBudget = 3s;

// Exchanges the entries of two names as fast as it can until destroyed, so that any look the service
// takes at either name may find the other entry. A swap is atomic: afterwards each name holds one of
// the two entries. Bounded in swaps too, in case the round it belongs to hangs.
class swapper {
 public:
  swapper(std::string a, std::string b)
      : a_(std::move(a)), b_(std::move(b)), t_([this](std::stop_token stop) {
          for (long i = 0; i < 5'000'000 && !stop.stop_requested(); ++i)
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
        }) {}
  ~swapper() {
    t_.request_stop();
    t_.join();
  }
  long swaps() const { return swaps_; }

 private:
  const std::string a_, b_;
  std::atomic<long> swaps_{0};
  std::jthread t_;
};

void exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << a << " " << b;
}

// 'd' folder, 'l' symbolic link, 'f' anything else, '-' nothing.
char kind(const std::string& path) {
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) != 0) return '-';
  return S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The names in a folder with the contents of each (a folder or link shows as "<dir>" or "<link>").
std::map<std::string, std::string> entries(const tempHome& h, const std::string& rel) {
  std::map<std::string, std::string> out;
  auto names = base::fs::readDir(h.abs(rel));
  if (!names) return out;
  for (const base::fs::entry e : *names) {
    const std::string name(e.name);
    const std::string p = h.abs(rel + "/" + name);
    const char k = kind(p);
    out[name] = k == 'd' ? "<dir>" : k == 'l' ? "<link>" : contents(p);
  }
  return out;
}

// The contents of the files of a folder, sorted, whatever their names.
strings texts(const tempHome& h, const std::string& rel) {
  strings out;
  for (const auto& [name, text] : entries(h, rel)) out.push_back(text);
  std::sort(out.begin(), out.end());
  return out;
}

std::string cleanupAnswer(const std::string& path, bool removedVesk, const strings& dirs) {
  std::string out = R"({"path":")" + path + R"(","removed_vesk":)" + (removedVesk ? "true" : "false") +
                    R"(,"removed_dirs":[)";
  for (std::size_t i = 0; i < dirs.size(); ++i) out += (i ? ",\"" : "\"") + dirs[i] + "\"";
  return out + "]}\n";
}

// Rounds, outcomes and the faults found; the first fault is kept in words.
struct tally {
  int rounds = 0;
  long swaps = 0;
  std::map<std::string, int> outcomes;
  int faults = 0;
  std::string firstFault;

  void fault(const std::string& what) {
    if (faults++ == 0) firstFault = "round " + std::to_string(rounds) + ": " + what;
  }
  std::string summary() const {
    std::ostringstream out;
    out << rounds << " rounds, " << swaps << " swaps;";
    for (const auto& [what, n] : outcomes) out << " " << what << " " << n << ";";
    out << " faults " << faults;
    return out.str();
  }
};

bool withinBudget(const tally& t, int rounds, std::chrono::steady_clock::time_point start) {
  return t.rounds < rounds && std::chrono::steady_clock::now() - start < raceBudget;
}

// The folder walk from r/a/b up to r, while r/a is swapped with r/x, a link to a folder outside the home
// that holds an empty b of its own.
TEST(cleanupRace, folderWalkNeverGoesThroughASwappedInLink) {
  tempHome home, outside;
  outside.dir("t/b");
  outside.file("t/keep", "x");
  home.file("r/keep", "x");
  home.dir("r/a/b");
  home.symlink(outside.abs("t"), "r/x");
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const std::string a = home.abs("r/a"), x = home.abs("r/x");
  const std::string body = R"({"path":"r/a/b","created_root":"r"})";
  const std::string none = cleanupAnswer("r/a/b", false, {});
  const std::string one = cleanupAnswer("r/a/b", false, {"r/a/b"});
  const std::string both = cleanupAnswer("r/a/b", false, {"r/a/b", "r/a"});

  tally t;
  for (const auto start = std::chrono::steady_clock::now(); withinBudget(t, 1500, start); ++t.rounds) {
    if (kind(a) == 'l') exchange(a, x);
    if (kind(a) == '-') home.dir("r/a");
    if (kind(a + "/b") == '-') home.dir("r/a/b");
    std::optional<response> got;
    {
      swapper sw(a, x);
      got = s.post("/v1/cleanup_project", body);
      t.swaps += sw.swaps();
    }
    ASSERT_TRUE(got) << "no answer in round " << t.rounds;
    ASSERT_EQ(got->status, 200) << got->body;
    if (kind(outside.abs("t/b")) != 'd') {
      t.fault("the empty folder outside the home was removed; answer " + got->body);
      outside.dir("t/b");
    }
    // The real folder is at r/a or r/x, or gone; the link is at the other name.
    const std::string real = kind(a) == 'd' ? a : kind(x) == 'd' ? x : "";
    if (kind(a) != 'l' && kind(x) != 'l') t.fault("the link is gone");
    if (got->body == both) {
      ++t.outcomes["removed r/a/b and r/a"];
      if (!real.empty()) t.fault("answered r/a removed, but it exists");
    } else if (got->body == one) {
      ++t.outcomes["removed r/a/b"];
      if (real.empty() || kind(real + "/b") != '-') t.fault("answered r/a/b removed, but it exists");
    } else if (got->body == none) {
      ++t.outcomes["removed nothing"];
      if (real.empty() || kind(real + "/b") != 'd') t.fault("answered nothing removed, but r/a/b is gone");
    } else {
      t.fault("unexpected answer " + got->body);
    }
  }
  std::cout << "[ figures  ] folder walk: " << t.summary() << "\n";
  EXPECT_EQ(t.faults, 0) << t.firstFault << "\n" << t.summary();
  EXPECT_EQ(s.stop()->code, 0);
}

// The marker step while an editor-like process replaces the marker by rename with an edited copy: the
// edited text survives every round, and removed_vesk is true exactly when the unchanged marker is gone.
TEST(cleanupRace, markerReplacedByAnEditedCopyIsNeverDeleted) {
  tempHome home;
  home.dir("p");
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const std::string m = home.abs("p/p.Vesk"), copy = home.abs("p/copy");
  // Half the rounds name the project folder as the created root, so that it is reached without links.
  const std::string bodies[] = {R"({"path":"p","vesk":true})", R"({"path":"p","created_root":"p","vesk":true})"};
  const std::string removed = cleanupAnswer("p", true, {}), kept = cleanupAnswer("p", false, {});
  const strings both = {marker, edited}, editedOnly = {edited};

  tally t;
  for (const auto start = std::chrono::steady_clock::now(); withinBudget(t, 2000, start); ++t.rounds) {
    for (const auto& [name, text] : entries(home, "p")) ASSERT_EQ(::unlink(home.abs("p/" + name).c_str()), 0);
    write(m, marker);
    write(copy, edited);
    std::optional<response> got;
    {
      swapper sw(m, copy);
      got = s.post("/v1/cleanup_project", bodies[t.rounds % 2]);
      t.swaps += sw.swaps();
    }
    ASSERT_TRUE(got) << "no answer in round " << t.rounds;
    const strings left = texts(home, "p");
    if (got->body == removed) {
      ++t.outcomes["marker deleted"];
      if (left != editedOnly) t.fault("answered the marker deleted; left " + ::testing::PrintToString(left));
    } else if (got->body == kept) {
      ++t.outcomes["marker kept"];
      if (left != both) t.fault("answered the marker kept; left " + ::testing::PrintToString(left));
    } else {
      t.fault("unexpected answer " + std::to_string(got->status) + " " + got->body);
    }
  }
  std::cout << "[ figures  ] edited marker: " << t.summary() << "\n";
  EXPECT_EQ(t.faults, 0) << t.firstFault << "\n" << t.summary();
  EXPECT_EQ(s.stop()->code, 0);
}

// The marker step and the walk while the project folder w/p is swapped with w/q, a link to a folder
// outside the home that holds a file of the marker's name with other contents.
TEST(cleanupRace, projectFolderSwappedForALinkLeavesTheOutsideFile) {
  tempHome home, outside;
  outside.file("o/p.Vesk", foreign);
  home.file("w/p/p.Vesk", marker);
  home.symlink(outside.abs("o"), "w/q");
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const std::string p = home.abs("w/p"), q = home.abs("w/q");
  // Without a created root the project folder is reached following links, as a folder above the
  // created root is; with one, without.
  const std::string bodies[] = {R"({"path":"w/p","vesk":true})", R"({"path":"w/p","created_root":"w/p","vesk":true})"};
  const std::map<std::string, std::string> outsideBefore = entries(outside, "o");

  tally t;
  for (const auto start = std::chrono::steady_clock::now(); withinBudget(t, 2000, start); ++t.rounds) {
    if (kind(p) == 'l') exchange(p, q);
    if (kind(p) == '-') home.dir("w/p");
    write(p + "/p.Vesk", marker);
    std::optional<response> got;
    {
      swapper sw(p, q);
      got = s.post("/v1/cleanup_project", bodies[t.rounds % 2]);
      t.swaps += sw.swaps();
    }
    ASSERT_TRUE(got) << "no answer in round " << t.rounds;
    if (entries(outside, "o") != outsideBefore) {
      t.fault("the folder outside the home changed; answer " + got->body);
      outside.file("o/p.Vesk", foreign);
    }
    const std::string real = kind(p) == 'd' ? p : kind(q) == 'd' ? q : "";
    const bool markerThere = !real.empty() && kind(real + "/p.Vesk") == 'f' && contents(real + "/p.Vesk") == marker;
    if (got->body == cleanupAnswer("w/p", true, {"w/p"})) {
      ++t.outcomes["marker and folder removed"];
      if (!real.empty()) t.fault("answered w/p removed, but it exists");
    } else if (got->body == cleanupAnswer("w/p", true, {})) {
      ++t.outcomes["marker removed"];
      if (real.empty() || kind(real + "/p.Vesk") != '-') t.fault("answered the marker removed, but it is there");
    } else if (got->body == cleanupAnswer("w/p", false, {})) {
      ++t.outcomes["nothing removed"];
      if (!markerThere) t.fault("answered nothing removed, but the marker is gone");
    } else {
      t.fault("unexpected answer " + std::to_string(got->status) + " " + got->body);
    }
  }
  std::cout << "[ figures  ] moved project folder: " << t.summary() << "\n";
  EXPECT_EQ(t.faults, 0) << t.firstFault << "\n" << t.summary();
  EXPECT_EQ(s.stop()->code, 0);
}

// The rollback of a creation that fails after making r/a and the project folder below it, while r/a is
// swapped with r/x, a link to a folder outside the home that holds an empty folder of the project's name.
// The project folder's name leaves no room for the marker's longer one, so the marker cannot be created
// and the creation rolls back. The creation itself follows links, as it may; the rollback must not
// remove anything it reaches through one.
TEST(cleanupRace, rollbackNeverGoesThroughASwappedInLink) {
  const std::string name(252, 'n');
  tempHome home, outside;
  outside.dir("t/" + name);
  outside.file("t/keep", "x");
  home.file("r/keep", "x");
  home.symlink(outside.abs("t"), "r/x");
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const std::string a = home.abs("r/a"), x = home.abs("r/x");
  const std::string body = R"({"path":"r/a/)" + name + R"(","vesk":true})";

  tally t;
  for (const auto start = std::chrono::steady_clock::now(); withinBudget(t, 1500, start); ++t.rounds) {
    if (kind(a) == 'l') exchange(a, x);
    std::filesystem::remove_all(a);
    std::optional<response> got;
    {
      swapper sw(a, x);
      got = s.post("/v1/ensure_project", body);
      t.swaps += sw.swaps();
    }
    ASSERT_TRUE(got) << "no answer in round " << t.rounds;
    if (kind(outside.abs("t/" + name)) != 'd') {
      t.fault("the empty folder outside the home was removed; answer " + got->body);
      outside.dir("t/" + name);
    }
    if (entries(outside, "t/" + name).size() != 0) t.fault("the creation left something outside the home");
    const std::string real = kind(a) == 'd' ? a : kind(x) == 'd' ? x : "";
    ++t.outcomes[std::to_string(got->status) + (real.empty() ? " all rolled back" : " folders left")];
  }
  std::cout << "[ figures  ] rollback: " << t.summary() << "\n";
  EXPECT_EQ(t.faults, 0) << t.firstFault << "\n" << t.summary();
  EXPECT_EQ(s.stop()->code, 0);
}

}  // namespace
}  // namespace dirgate::testing
