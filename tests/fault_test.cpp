// Faults against the built binary: clients that race each other, hostile and vanishing clients, log
// writes that fail, and the drain at shutdown. Every test stays on loopback and is bounded in time and bytes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

using namespace std::string_literals;
using strings = std::vector<std::string>;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Everything below root without following links, as relative paths: "a/" for a folder, "a/l@" for a link.
std::set<std::string> tree(const std::string& root, const std::string& rel = "") {
  std::set<std::string> out;
  DIR* d = ::opendir((rel.empty() ? root : root + "/" + rel).c_str());
  if (d == nullptr) return out;
  strings names;
  while (const dirent* e = ::readdir(d))
    if (std::string_view n = e->d_name; n != "." && n != "..") names.emplace_back(n);
  ::closedir(d);
  for (const std::string& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct ::stat st{};
    ::lstat((root + "/" + r).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.insert(r + "/");
      out.merge(tree(root, r));
    } else {
      out.insert(S_ISLNK(st.st_mode) ? r + "@" : r);
    }
  }
  return out;
}

// The integer after "key": in a compact JSON body; nullopt when absent.
std::optional<long> intMember(const std::string& body, std::string_view key) {
  const std::string k = "\"" + std::string(key) + "\":";
  const std::size_t at = body.find(k);
  if (at == std::string::npos) return std::nullopt;
  long v = 0;
  const char* first = body.data() + at + k.size();
  if (std::from_chars(first, body.data() + body.size(), v).ec != std::errc{}) return std::nullopt;
  return v;
}

// The texts of the "removed_dirs" list of a cleanup answer (its paths hold no quotes or escapes here).
strings removedDirs(const std::string& body) {
  strings out;
  const std::string k = "\"removed_dirs\":[";
  std::size_t pos = body.find(k);
  if (pos == std::string::npos) return out;
  pos += k.size();
  while (pos < body.size() && body[pos] == '"') {
    const std::size_t end = body.find('"', pos + 1);
    out.push_back(body.substr(pos + 1, end - pos - 1));
    pos = end + 1;
    if (pos < body.size() && body[pos] == ',') ++pos;
  }
  return out;
}

// Opens one connection per request, lets all of them send at the same moment from several threads and
// returns the answers in the order of the requests.
std::vector<std::optional<response>> fireTogether(int port, const strings& requests, int threads) {
  std::vector<std::unique_ptr<connection>> conns;
  for (std::size_t i = 0; i < requests.size(); ++i) conns.push_back(std::make_unique<connection>(port));
  std::vector<std::optional<response>> answers(requests.size());
  std::latch go(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      go.arrive_and_wait();
      for (std::size_t i = t; i < requests.size(); i += threads) conns[i]->send(requests[i]);
      for (std::size_t i = t; i < requests.size(); i += threads) answers[i] = conns[i]->read(false, 20s);
    });
  }
  for (auto& th : ts) th.join();
  return answers;
}

// Sends `unit` count times and then `tail` on a socket from a thread of its own, without ever blocking
// for long, so that it can be stopped at any moment; counts the bytes that went out.
class streamer {
 public:
  streamer(int fd, std::string unit, std::uint64_t count, std::string tail = "")
      : thread_([this, fd, unit = std::move(unit), count, tail = std::move(tail)] {
          bool ok = true;
          for (std::uint64_t i = 0; i < count && ok; ++i) ok = sendAll(fd, unit);
          done_ = ok && sendAll(fd, tail);
        }) {}
  ~streamer() { stop(); }
  std::uint64_t sent() const { return sent_; }
  // True once every byte went out.
  bool done() const { return done_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) == 0) continue;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      sent_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Closes the socket with a reset instead of the orderly end, as a client that crashes does.
void resetOnClose(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// True when nothing, not even the end of the stream, has arrived on the socket.
bool silent(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// ---------------------------------------------------------------------------------------------------------

TEST(races, concurrentEnsureWritesOneMarker) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  constexpr int clients = 200;
  for (int round = 0; round < 3; ++round) {
    const std::string top = "r" + std::to_string(round);
    const std::string project = top + "/deep/er/proj";
    SCOPED_TRACE(project);
    const auto answers =
        fireTogether(s.port(), strings(clients, postWithToken("/v1/ensure_project", R"({"path":")" + project + R"(","vesk":true})")),
                     8);
    // Racing creators may each see the folder missing; only the one whose mkdir made the project folder
    // claims anything, up to the highest folder of its own unbroken chain above it.
    std::set<std::string> allowed;
    for (const char* vesk : {"true", "false"}) {
      allowed.insert(R"({"path":")" + project + R"(","created_dir":false,"created_root":"","created_vesk":)" + vesk + "}\n");
      for (const std::string& root : {top, top + "/deep", top + "/deep/er", project})
        allowed.insert(R"({"path":")" + project + R"(","created_dir":true,"created_root":")" + root +
                       R"(","created_vesk":)" + vesk + "}\n");
    }
    int markersWritten = 0, claimants = 0;
    for (const auto& a : answers) {
      ASSERT_TRUE(a) << "an answer is missing";
      ASSERT_EQ(a->status, 200) << a->body;
      EXPECT_TRUE(allowed.count(a->body)) << a->body;
      markersWritten += a->body.find("\"created_vesk\":true") != std::string::npos;
      claimants += a->body.find("\"created_dir\":true") != std::string::npos;
    }
    EXPECT_EQ(markersWritten, 1);
    EXPECT_EQ(claimants, 1) << "the project folder has exactly one maker";
    EXPECT_EQ(tree(home.abs(top)), (std::set<std::string>{"deep/", "deep/er/", "deep/er/proj/", "deep/er/proj/proj.Vesk"}));
    EXPECT_EQ(readFile(home.abs(project + "/proj.Vesk")), "Version: 1.0\n");
  }
  EXPECT_EQ(s.stop()->code, 0);
}

TEST(races, concurrentCleanupsStayInsideTheCreatedFolders) {
  tempHome home, outside;
  const std::string outsideName = outside.path().substr(outside.path().rfind('/') + 1);
  // Folders a careless walk would take: empty siblings, a sibling sharing the project's name as a prefix,
  // links into another folder outside the home with empty folders of the same names.
  home.dir("empty");
  home.file("file", "x");
  home.dir("w/sibling");
  home.file("w/sibling-file", "x");
  home.dir("w/pp");
  outside.dir("victim/q/r");
  outside.file("victim/keep", "x");
  home.symlink(outside.abs("victim"), "w/link");
  home.symlink(outside.abs("victim/q/r"), "w/plink");

  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();

  struct row {
    std::string body;
    std::set<int> statuses;  // the marker can vanish between one request's read and its deletion: 404
  };
  const std::string up = "../" + outsideName;
  const std::vector<row> rows = {
      {R"({"path":"w/p/q/r","created_root":"w/p","vesk":true})", {200, 404}},
      {R"({"path":"w/p/q/r","created_root":"w","vesk":true})", {200, 404}},
      {R"({"path":"w/p/q/r","created_root":"w/p"})", {200}},
      {R"({"path":"w/p/q","created_root":"w/p"})", {200}},
      {R"({"path":"w/p/q/r","created_root":"w/p/q/r/../../../..","vesk":true})", {400}},
      {R"({"path":"w/p/q/r","created_root":"..","vesk":true})", {400}},
      {R"({"path":"w/p/q/r","created_root":"~/../..","vesk":true})", {400}},
      {R"({"path":"w/p/q/r","created_root":")" + up + R"("})", {400}},
      {R"({"path":"w/p/q/r","created_root":")" + outside.abs("victim") + R"("})", {400}},
      {R"({"path":")" + outside.abs("victim/q/r") + R"(","created_root":")" + outside.abs("victim") + R"("})", {400}},
      {R"({"path":")" + up + R"(/victim/q/r","created_root":")" + up + R"(/victim","vesk":true})", {200}},
      {R"({"path":"w/pp","created_root":"w/p"})", {400}},
      {R"({"path":"w/link/q/r","created_root":"w","vesk":true})", {200}},
      {R"({"path":"w/link/q/r","created_root":"w/link"})", {200}},
      {R"({"path":"w/plink","created_root":"w","vesk":true})", {200}},
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto made = s.post("/v1/ensure_project", R"({"path":"w/p/q/r","vesk":true})");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->body, R"({"path":"w/p/q/r","created_dir":true,"created_root":"w/p","created_vesk":true})"
                          "\n");
    std::set<std::string> homeBefore = tree(home.path());
    const std::set<std::string> outsideBefore = tree(outside.path());

    strings requests;
    std::vector<const row*> of;
    for (int copy = 0; copy < 10; ++copy)
      for (const row& r : rows) of.push_back(&r);
    std::shuffle(of.begin(), of.end(), std::mt19937(round));
    for (const row* r : of) requests.push_back(postWithToken("/v1/cleanup_project", r->body));
    const auto answers = fireTogether(s.port(), requests, 8);

    std::map<std::string, int> removed;
    int markersRemoved = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(of[i]->body);
      ASSERT_TRUE(answers[i]) << "an answer is missing";
      EXPECT_TRUE(of[i]->statuses.count(answers[i]->status)) << answers[i]->status << " " << answers[i]->body;
      if (answers[i]->status != 200) continue;
      for (const std::string& d : removedDirs(answers[i]->body)) ++removed[d];
      markersRemoved += answers[i]->body.find("\"removed_vesk\":true") != std::string::npos;
    }
    // Every folder between the project and its created root goes exactly once, and nothing else.
    EXPECT_EQ(removed, (std::map<std::string, int>{{"w/p", 1}, {"w/p/q", 1}, {"w/p/q/r", 1}}));
    EXPECT_EQ(markersRemoved, 1);
    for (const char* gone : {"w/p/", "w/p/q/", "w/p/q/r/", "w/p/q/r/r.Vesk"}) homeBefore.erase(gone);
    EXPECT_EQ(tree(home.path()), homeBefore);
    EXPECT_EQ(tree(outside.path()), outsideBefore);
  }
  EXPECT_EQ(s.stop()->code, 0);
}

TEST(races, concurrentHoldsEndWithTheRightCount) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  constexpr int clients = 64, rounds = 40;
  std::latch go(clients);
  std::mutex mu;
  strings problems;  // guarded by mu
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      connection c(s.port());
      const std::string id = "client-" + std::to_string(i);
      go.arrive_and_wait();
      // Each client adds, renews and releases its own hold; a third of them end released.
      for (int r = 0; r <= rounds; ++r) {
        const bool hold = r == rounds ? i % 3 != 0 : r % 3 != 2;
        c.send(postWithToken("/v1/keepalive", R"({"id":")" + id + R"(","hold":)" + (hold ? "true" : "false") + "}"));
        auto a = c.read();
        std::optional<long> n = a ? intMember(a->body, "holds") : std::nullopt;
        const bool ok = a && a->status == 200 && n && *n >= (hold ? 1 : 0) && *n <= (hold ? clients : clients - 1);
        if (!ok) {
          std::scoped_lock lock(mu);
          problems.push_back(id + " round " + std::to_string(r) + ": " + (a ? std::to_string(a->status) + " " + a->body : "no answer"));
          return;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(problems, strings{});
  int expected = 0;
  for (int i = 0; i < clients; ++i) expected += i % 3 != 0;
  auto last = s.post("/v1/keepalive", R"({"id":"nobody","hold":false})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "{\"holds\":" + std::to_string(expected) + "}\n");
  EXPECT_EQ(s.stop()->code, 0);
}

// Returns how many descriptors numbered below limit the process has open: a descriptor it inherited
// above the limit takes no slot that the limit leaves.
int descriptorsBelow(int pid, rlim_t limit) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' && std::strtoul(e->d_name, nullptr, 10) < limit) ++n;
  ::closedir(d);
  return n;
}

// The created_root of an ensure answer (its paths hold no quotes or escapes here).
std::string createdRoot(const std::string& body) {
  const std::string k = "\"created_root\":\"";
  const std::size_t at = body.find(k);
  if (at == std::string::npos) return "<none>";
  const std::size_t from = at + k.size();
  return body.substr(from, body.find('"', from) - from);
}

// The folder path and each of its ancestors, deepest first, up to and including root.
strings chainUpTo(const std::string& path, const std::string& root) {
  strings out;
  for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
    out.push_back(p);
    if (p == root || p.find('/') == std::string::npos) break;
  }
  return out;
}

// Six twins create the same new folder at once. Exactly one of them made the project folder, and the
// folders it claims are all its own: a cleanup with its created_root removes exactly that chain, and the
// others claim nothing, so no client can remove a folder that another one was just handed.
TEST(races, twinCreationsClaimEachFolderOnce) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  constexpr int rounds = 40, twins = 6;
  std::map<std::string, int> roots;  // how deep the claimant's chain reached, over the rounds
  for (int round = 0; round < rounds; ++round) {
    const std::string top = "r" + std::to_string(round);
    const std::string project = top + "/a/b";
    SCOPED_TRACE(project);
    const std::string ensure = postWithToken("/v1/ensure_project", R"({"path":")" + project + R"("})");
    const auto answers = fireTogether(s.port(), strings(twins, ensure), twins);
    std::string claimed;
    int claimants = 0;
    for (const auto& a : answers) {
      ASSERT_TRUE(a) << "an answer is missing";
      ASSERT_EQ(a->status, 200) << a->body;
      if (a->body.find("\"created_dir\":true") != std::string::npos) {
        ++claimants;
        claimed = createdRoot(a->body);
        continue;
      }
      EXPECT_EQ(a->body,
                R"({"path":")" + project + R"(","created_dir":false,"created_root":"","created_vesk":false})" "\n");
    }
    ASSERT_EQ(claimants, 1);
    const strings chain = chainUpTo(project, claimed);
    ASSERT_TRUE(claimed == top || claimed == top + "/a" || claimed == project) << claimed;
    ++roots[claimed.substr(top.size())];

    // The claimant's cleanup takes its chain and nothing above it, which another twin may have made.
    const std::set<std::string> before = tree(home.path());
    auto cleaned =
        s.post("/v1/cleanup_project", R"({"path":")" + project + R"(","created_root":")" + claimed + R"("})");
    ASSERT_TRUE(cleaned);
    ASSERT_EQ(cleaned->status, 200) << cleaned->body;
    EXPECT_EQ(removedDirs(cleaned->body), chain);
    std::set<std::string> expected = before;
    for (const std::string& d : chain) expected.erase(d + "/");
    EXPECT_EQ(tree(home.path()), expected);
    // What stays of this round was made by a twin whose chain another one broke: the log names it.
    strings left;
    for (const std::string& d : expected)
      if (d.starts_with(top + "/") || d == top + "/") left.push_back(d.substr(0, d.size() - 1));
    const std::string line = "created folders that no answer claims [path: " + project + ", folders: ";
    if (!left.empty()) {
      ASSERT_TRUE(s.proc().waitForText(line, 2s)) << "no log line names what is left";
    }
    std::set<std::string> named;
    const std::string err = s.proc().errText();
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
      std::istringstream list(err.substr(at + line.size(), err.find(']', at) - at - line.size()));
      for (std::string f; std::getline(list, f, ',');) named.insert(f.substr(f.find_first_not_of(' ')));
    }
    EXPECT_EQ(named, std::set<std::string>(left.begin(), left.end()));
  }
  std::string summary;
  for (const auto& [suffix, n] : roots) summary += " created_root r<N>" + suffix + ": " + std::to_string(n) + ";";
  std::cout << "[ twins    ]" << summary << "\n";
  EXPECT_EQ(s.stop()->code, 0);
}

// ---------------------------------------------------------------------------------------------------------

// Opens uploads of the token holder, each waiting for its body, until the service holds `until`
// descriptors below limit; fails the test when one is not taken in. Each waits for its go-ahead, which
// comes once its head is read: from then on it is a request in progress, which nothing evicts.
void fillWithUploads(service& s, rlim_t limit, int until, std::vector<std::unique_ptr<connection>>& uploads) {
  const int pid = s.proc().pid();
  const std::string upload = withToken("POST", "/v1/stat", "Content-Length: 100\r\nExpect: 100-continue\r\n");
  int fds = descriptorsBelow(pid, limit);
  while (fds < until && uploads.size() < limit) {
    uploads.push_back(std::make_unique<connection>(s.port()));
    uploads.back()->send(upload);
    auto go = uploads.back()->read(false, 5s);
    ASSERT_TRUE(go && go->status == 100) << "upload " << uploads.size() << " was not taken in at " << fds
                                         << " descriptors";
    const int was = fds;
    fds = descriptorsBelow(pid, limit);
    ASSERT_GT(fds, was) << "an upload took no descriptor";
  }
  ASSERT_EQ(fds, until) << "the uploads did not take the descriptors";
}

// At the descriptor limit, a connection is closed to make room only for one that is waiting to be
// accepted: an attempt to accept fails for want of a descriptor whether or not anyone is there.
TEST(outOfDescriptors, aConnectionIsClosedForRoomOnlyWhenAnotherWaits) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  constexpr rlim_t limit = 64;
  const rlimit lim{limit, limit};
  ASSERT_EQ(::prlimit(s.proc().pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<connection>> uploads;
  fillWithUploads(s, limit, static_cast<int>(limit) - 1, uploads);
  if (HasFatalFailure()) return;

  connection silent(s.port());  // takes the last descriptor and says nothing yet
  EXPECT_FALSE(silent.closedByPeer(500ms)) << "closed though no other connection waited";
  EXPECT_EQ(descriptorsBelow(s.proc().pid(), limit), static_cast<int>(limit));
  // A client that does come gets the silent one's descriptor.
  connection next(s.port());
  next.send(withToken("GET", "/health"));
  auto a = next.read(false, 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(silent.closedByPeer(2s));
  uploads.clear();
  EXPECT_EQ(s.stop()->code, 0);
}

// The token holder's own uploads, each waiting for its body, take every descriptor the process may have
// (limit 64). A creation that fails for want of one still removes the folders it made, and a cleanup still
// removes what it should: each answer says what is on disk.
TEST(outOfDescriptors, failedCreationAndCleanupTellTheTruth) {
  tempHome home;
  home.dir("old/x/y");
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();
  constexpr rlim_t limit = 64;
  const rlimit lim{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

  // The requests under test arrive first, all but the last byte of their bodies.
  const std::string ensure = postWithToken("/v1/ensure_project", R"({"path":"work/a/b","vesk":true})");
  const std::string cleanup = postWithToken("/v1/cleanup_project", R"({"path":"old/x/y","created_root":"old"})");
  connection e(s.port()), c(s.port());
  e.send(ensure.substr(0, ensure.size() - 1));
  c.send(cleanup.substr(0, cleanup.size() - 1));

  std::vector<std::unique_ptr<connection>> uploads;
  fillWithUploads(s, limit, static_cast<int>(limit), uploads);
  if (HasFatalFailure()) return;

  e.send(ensure.substr(ensure.size() - 1));
  auto made = e.read(false, 10s);
  ASSERT_TRUE(made) << s.proc().errText();
  // No descriptor for the project folder: the creation fails, and the rollback removes what it made.
  EXPECT_EQ(made->status, 500);
  EXPECT_EQ(made->body, "{\"error\":\"io_error\"}\n");
  EXPECT_EQ(tree(home.path()), (std::set<std::string>{"old/", "old/x/", "old/x/y/"}));

  c.send(cleanup.substr(cleanup.size() - 1));
  auto cleaned = c.read(false, 10s);
  ASSERT_TRUE(cleaned) << s.proc().errText();
  EXPECT_EQ(cleaned->status, 200);
  EXPECT_EQ(cleaned->body, R"({"path":"old/x/y","removed_vesk":false,"removed_dirs":["old/x/y","old/x","old"]})" "\n");
  EXPECT_EQ(tree(home.path()), std::set<std::string>{});
  EXPECT_EQ(s.proc().errText().find("rollback left folders"), std::string::npos) << s.proc().errText();

  uploads.clear();
  EXPECT_EQ(s.stop()->code, 0);
}

// ---------------------------------------------------------------------------------------------------------

// A cleanup cut off at the deadline after moving the marker to its private name leaves it there. After a
// restart, a creation does not write a second marker beside it, and the next cleanup finishes the work:
// it deletes the leftover while it holds the marker contents, and gives an edited one its name back.
TEST(cutOffCleanup, strandedPrivateMarkerIsFinishedByTheNextCleanup) {
  struct row {
    std::string name;
    std::string contents;   // what the stranded file holds
    std::string cleanup;    // the cleanup's answer
    std::set<std::string> after;
  };
  const std::string marker = "Version: 1.0\n";
  const std::vector<row> rows = {
      {"the unchanged marker", marker,
       R"({"path":"p/q","removed_vesk":true,"removed_dirs":["p/q","p"]})" "\n", {}},
      {"an edited marker", marker + "notes\n",
       R"({"path":"p/q","removed_vesk":false,"removed_dirs":[]})" "\n", {"p/", "p/q/", "p/q/q.Vesk"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tempHome home;
    const std::string stranded = "p/q/q.Vesk.dirgate-0123456789abcdef";
    {
      service s(home.path());
      ASSERT_TRUE(s.started()) << s.proc().errText();
      auto made = s.post("/v1/ensure_project", R"({"path":"p/q","vesk":true})");
      ASSERT_TRUE(made);
      ASSERT_EQ(made->body, R"({"path":"p/q","created_dir":true,"created_root":"p","created_vesk":true})" "\n");
      EXPECT_EQ(s.stop()->code, 0);
    }
    // What the cut leaves: the marker under its private name.
    ASSERT_EQ(::rename(home.abs("p/q/q.Vesk").c_str(), home.abs(stranded).c_str()), 0);
    home.file(stranded, r.contents);

    service s(home.path());
    ASSERT_TRUE(s.started()) << s.proc().errText();
    auto again = s.post("/v1/ensure_project", R"({"path":"p/q","vesk":true})");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, R"({"path":"p/q","created_dir":false,"created_root":"","created_vesk":false})" "\n");
    EXPECT_EQ(tree(home.path()), (std::set<std::string>{"p/", "p/q/", stranded}));

    auto cleaned = s.post("/v1/cleanup_project", R"({"path":"p/q","created_root":"p","vesk":true})");
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(cleaned->status, 200);
    EXPECT_EQ(cleaned->body, r.cleanup);
    EXPECT_EQ(tree(home.path()), r.after);
    if (r.after.count("p/q/q.Vesk")) {
      EXPECT_EQ(readFile(home.abs("p/q/q.Vesk")), r.contents);
    }
    EXPECT_EQ(s.stop()->code, 0);
  }
}

// ---------------------------------------------------------------------------------------------------------

TEST(hostileClients, gigabyteBodyCostsNoMoreThanItsLimit) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  constexpr std::uint64_t gib = std::uint64_t{1} << 30, mib = 1 << 20;
  struct row {
    std::string name, head;  // the head carries everything but the body
    std::string start;       // the first body bytes; spaces follow
    bool chunked;
    int status;
    std::string body;
  };
  const std::string length = "Content-Length: " + std::to_string(gib) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::vector<row> rows = {
      {"keep-alive", withToken("POST", "/v1/keepalive", length), R"({"id":"big","hold":true})", false, 200,
       "{\"holds\":1}\n"},
      {"keep-alive, chunked", withToken("POST", "/v1/keepalive", chunked), R"({"id":"big2","hold":true})", true, 200,
       "{\"holds\":2}\n"},
      {"project", withToken("POST", "/v1/ensure_project", length), R"({"path":"big"})", false, 200,
       R"({"path":"big","created_dir":true,"created_root":"big","created_vesk":false})" "\n"},
      {"list", withToken("POST", "/v1/list", length), R"({"path":"big"})", false, 200,
       R"({"path":"big","entries":[],"next_offset":null})" "\n"},
      {"health", withToken("GET", "/health", length), "", false, 200, "{\"ok\":true}\n"},
      {"no token", "POST /v1/keepalive HTTP/1.1\r\nHost: x\r\n" + length + "\r\n", "", false, 403,
       "{\"error\":\"forbidden\"}\n"},
      {"no route", withToken("POST", "/nowhere", chunked), "", true, 404, "404 page not found\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + length + "\r\n", "", false, 200, ""},
  };
  // The same requests with small bodies first, so that workers and buffers exist before the measurement.
  for (const row& r : rows) {
    std::string head = r.head;
    if (!r.chunked) head.replace(head.find(length), length.size(), "Content-Length: " + std::to_string(r.start.size()) + "\r\n");
    const std::string body = r.chunked ? "0\r\n\r\n" : r.start;
    ASSERT_TRUE(s.request(head + body)) << r.name;
  }
  s.post("/v1/keepalive", R"({"id":"big","hold":false})");
  s.post("/v1/keepalive", R"({"id":"big2","hold":false})");
  ::rmdir(home.abs("big").c_str());
  const auto before = procStatusKiB(s.proc().pid(), "VmHWM");
  ASSERT_TRUE(before);

  std::uint64_t mostSent = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connection c(s.port());
    // A chunked body comes in chunks of 1 MiB, the first led by the start bytes.
    std::string unit = std::string(mib, ' ');
    std::string first = r.start + unit.substr(r.start.size());
    std::string tail;
    if (r.chunked) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%zx\r\n", unit.size());
      unit = hex + unit + "\r\n";
      first = hex + first + "\r\n";
      tail = "0\r\n\r\n";
    }
    c.send(r.head + first);
    streamer body(c.fd(), unit, gib / mib - 1, tail);
    auto a = c.read(false, 20s);
    const std::uint64_t sentAtAnswer = body.sent() + first.size();
    ASSERT_TRUE(a) << "no answer after " << sentAtAnswer << " bytes";
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(a->body, r.body);
    // A declared length past the allowance is known at once; a chunked body's size shows only while the
    // server drains it after the answer. Either way the connection ends long before the body does.
    if (!r.chunked) {
      EXPECT_EQ(a->header("Connection"), "close");
    }
    EXPECT_TRUE(c.closedByPeer(10s));
    EXPECT_FALSE(body.done());
    EXPECT_LT(sentAtAnswer, 128 * mib) << "the server read far past the limit before it answered";
    mostSent = std::max(mostSent, sentAtAnswer);
    body.stop();
  }
  const auto after = procStatusKiB(s.proc().pid(), "VmHWM");
  ASSERT_TRUE(after);
  RecordProperty("VmHWMBeforeKiB", std::to_string(*before));
  RecordProperty("VmHWMAfterKiB", std::to_string(*after));
  RecordProperty("mostBytesSentBeforeAnswer", std::to_string(mostSent));
  EXPECT_LT(*after - *before, 8 * 1024) << "peak resident memory grew from " << *before << " KiB to " << *after << " KiB";

  // A body a little over its limit is drained instead, and the connection serves the next request.
  std::string small = "{\"id\":\"small\"}" + std::string(10000, ' ');
  connection k(s.port());
  k.send(withToken("POST", "/v1/keepalive", "Content-Length: " + std::to_string(small.size()) + "\r\n") + small +
         withToken("GET", "/health"));
  auto first = k.read();
  auto second = k.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("Connection"), "");
  EXPECT_EQ(second->body, "{\"ok\":true}\n");
  EXPECT_EQ(s.stop()->code, 0);
}

TEST(hostileClients, oversizedHeaderBlockGets431) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  constexpr std::size_t twoMiB = 2 << 20;
  std::string manyFields;
  for (int i = 0; manyFields.size() < twoMiB; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "X-Field-%06d: %048d\r\n", i, i);
    manyFields += line;
  }
  struct row {
    std::string name, head;
    std::set<int> statuses;
  };
  const std::vector<row> rows = {
      {"one huge field", withToken("GET", "/health", "X-Big: " + std::string(twoMiB, 'a') + "\r\n"), {431}},
      {"many ordinary fields", withToken("GET", "/health", manyFields), {431}},
      {"a huge target", withToken("GET", "/" + std::string(twoMiB, 'a')), {414, 431}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connection c(s.port());
    streamer head(c.fd(), r.head, 1);
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_TRUE(r.statuses.count(a->status)) << a->status;
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  auto r = s.request(withToken("GET", "/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Each row is checked against what HTTP/1.1 (RFC 9110 and 9112) requires of a server, not against what
// one parser happens to do: where it allows a choice, the row accepts each permitted answer.
TEST(hostileClients, malformedRequestsAreRefused) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const std::string token = "X-Service-Proxy-Child-Token: " + std::string(service::token) + "\r\n";
  const std::string head = "Host: x\r\n" + token + "\r\n";
  struct row {
    std::string name, raw;
    std::set<int> statuses;
    bool mustClose = false;  // besides every 400, which always ends the connection
  };
  const std::vector<row> rows = {
      {"binary junk", "\x00\x01\x02\x03\xff\xfe\r\n\r\n"s, {400}},
      {"empty request line", "\r\n\r\n", {400}},
      {"no version", "GET /health\r\n" + head, {400}},
      {"no target", "GET HTTP/1.1\r\n" + head, {400}},
      {"letters in the version", "GET /health HTTP/1.x\r\n" + head, {400}},
      {"version without a dot", "GET /health HTTP/11\r\n" + head, {400}},
      {"protocol name in lower case", "GET /health http/1.1\r\n" + head, {400}},
      {"two-digit minor version", "GET /health HTTP/1.10\r\n" + head, {400}},
      {"words after the version", "GET /health HTTP/1.1 extra\r\n" + head, {400}},
      {"another major version", "GET /health HTTP/2.0\r\n" + head, {400, 505}},
      {"version 0.9 with fields", "GET /health HTTP/0.9\r\n" + head, {400, 505}},
      {"separator in the method", "G(ET /health HTTP/1.1\r\n" + head, {400}},
      {"DEL in the method", "GE\x7fT /health HTTP/1.1\r\n" + head, {400}},
      {"non-ASCII method", "G\xc3\x89T /health HTTP/1.1\r\n" + head, {400}},
      {"empty method", " /health HTTP/1.1\r\n" + head, {400}},
      {"space inside the target", "GET /he alth HTTP/1.1\r\n" + head, {400}},
      {"control byte in the target", "GET /\x01 HTTP/1.1\r\n" + head, {400}},
      {"broken escape in the target", "GET /%zz HTTP/1.1\r\n" + head, {400}},
      {"relative target", "GET health HTTP/1.1\r\n" + head, {400}},
      {"absolute target, broken escape", "GET http://x/%zz HTTP/1.1\r\n" + head, {400}},
      {"absolute target, unclosed address", "GET http://[::1/health HTTP/1.1\r\n" + head, {400}},
      {"absolute target, port not a number", "GET http://x:port/health HTTP/1.1\r\n" + head, {400}},
      {"bare CR ends the request line", "GET /health HTTP/1.1\rHost: x\r\n" + token + "\r\n", {400}},
      {"whitespace before the first field", "GET /health HTTP/1.1\r\n Host: x\r\n" + token + "\r\n", {400}},
      {"space before a colon", "GET /health HTTP/1.1\r\nHost : x\r\n" + token + "\r\n", {400}},
      {"NUL in a field value", "GET /health HTTP/1.1\r\nHost: x\0y\r\n"s + token + "\r\n", {400}},
      {"two different lengths", withToken("POST", "/v1/keepalive", "Content-Length: 5\r\nContent-Length: 6\r\n"), {400}},
      {"negative length", withToken("POST", "/v1/keepalive", "Content-Length: -1\r\n"), {400}},
      {"length with letters", withToken("POST", "/v1/keepalive", "Content-Length: 1x\r\n"), {400}},
      {"length past 64 bits", withToken("POST", "/v1/keepalive", "Content-Length: 99999999999999999999999\r\n"), {400}},
      // A body framed by anything but chunked would be read as the next request; HTTP/1.0 has no codings.
      {"transfer coding other than chunked", withToken("POST", "/v1/keepalive", "Transfer-Encoding: gzip\r\n") + "xyz", {400}},
      {"transfer coding in HTTP/1.0",
       "POST /v1/keepalive HTTP/1.0\r\nTransfer-Encoding: chunked\r\n" + token + "\r\n0\r\n\r\n", {400}},
      {"chunk size not hexadecimal", withToken("POST", "/v1/keepalive", "Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n", {400}},
      // A server may drop the length and go by the transfer coding, but must close after answering.
      {"length and chunked together",
       withToken("POST", "/v1/keepalive", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", {200, 400},
       true},
      // A server may take a bare LF as a line end, or refuse the request; it must not wait for more.
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\n" + token.substr(0, token.size() - 2) + "\n\n", {200, 400}},
      {"bare LF after the request line", "GET /health HTTP/1.1\nHost: x\r\n" + token + "\r\n", {200, 400}},
      // Ought to be ignored ahead of a request line; refusing it is allowed.
      {"empty line before the request", "\r\nGET /health HTTP/1.1\r\n" + head, {200, 400}},
      // Required of every HTTP/1.1 server: refuse a request without a valid Host, or with two.
      {"no Host", "GET /health HTTP/1.1\r\n" + token + "\r\n", {400}},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n" + token + "\r\n", {400}},
      {"Host that is no host", "GET /health HTTP/1.1\r\nHost: x y\r\n" + token + "\r\n", {400}},
      // ...and accept the absolute form of the target.
      {"absolute target", "GET http://x/health HTTP/1.1\r\n" + head, {200}},
      {"version 1.0 needs no Host", "GET /health HTTP/1.0\r\n" + token + "\r\n", {200}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connection c(s.port());
    c.send(r.raw);
    auto a = c.read(false, 3s);
    ASSERT_TRUE(a) << "no answer";
    EXPECT_TRUE(r.statuses.count(a->status)) << a->status;
    if (a->status == 200) {
      EXPECT_EQ(a->body, "{\"ok\":true}\n");
    }
    if (a->status == 400 || r.mustClose) {
      EXPECT_EQ(a->header("Connection"), "close");
      EXPECT_TRUE(c.closedByPeer(3s));
    }
  }
  auto lines = s.proc().errText();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << "refusals must not be logged: " << lines;
}

TEST(hostileClients, clientsThatVanishLeaveNothingBehind) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();
  // Workers start with the first blocking request: start them before counting.
  ASSERT_TRUE(s.post("/v1/ensure_project", R"({"path":"warm"})"));
  ASSERT_TRUE(s.request(withToken("GET", "/health")));
  const int fdsBefore = settledDescriptors(pid);
  ASSERT_GT(fdsBefore, 0);

  const std::string keepalive = withToken("POST", "/v1/keepalive", "Content-Length: 40\r\n");
  struct row {
    std::string name, raw;
    int repeat;  // times raw is sent back to back
    int times;   // clients of this kind, one after another
  };
  const std::vector<row> rows = {
      {"mid-head", "POST /v1/keepalive HTTP/1.1\r\nHost: x\r\nContent-Le", 1, 20},
      {"mid-body", keepalive + R"({"id":"gone",)", 1, 20},
      {"mid-body of a blocking endpoint", withToken("POST", "/v1/ensure_project", "Content-Length: 40\r\n") + "{\"pa", 1, 20},
      {"mid-chunk", withToken("POST", "/v1/keepalive", "Transfer-Encoding: chunked\r\n") + "20\r\n{\"id\"", 1, 20},
      {"waiting for 100 Continue", withToken("POST", "/v1/keepalive", "Expect: 100-continue\r\nContent-Length: 40\r\n"), 1, 20},
      {"whole request, answer never read", withToken("GET", "/health"), 1, 20},
      {"whole blocking request, answer never read", postWithToken("/v1/ensure_project", R"({"path":"vanish"})"), 1, 20},
      // The server's writes block on a client that stops reading, then fail when it goes.
      {"pipelined answers never read", withToken("GET", "/health"), 60000, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int i = 0; i < r.times; ++i) {
      for (const bool reset : {false, true}) {
        connection c(s.port());
        ASSERT_TRUE(c.ok());
        if (r.repeat > 1) {
          const int small = 4096;
          ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        streamer out(c.fd(), r.raw, static_cast<std::uint64_t>(r.repeat));
        std::this_thread::sleep_for(r.repeat > 1 ? 300ms : 5ms);
        out.stop();
        if (reset) resetOnClose(c.fd());
        else ::shutdown(c.fd(), SHUT_RDWR);
      }
    }
  }
  // A vanished client costs its connection only until the server notices, which takes no header deadline.
  int fdsAfter = -1;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    fdsAfter = openDescriptors(pid);
    if (fdsAfter <= fdsBefore) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(fdsAfter, fdsBefore);
  auto r = s.request(withToken("GET", "/health"));
  ASSERT_TRUE(r) << s.proc().errText();
  EXPECT_EQ(r->status, 200);
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(st->signal, 0);
}

// ---------------------------------------------------------------------------------------------------------

// A child of the binary whose standard error is a file or a pipe the test sets up, started with fork and
// exec so that limits can be set in between. Killed when the guard goes.
class rawChild {
 public:
  // Starts the binary on port with HOME and the token; fd 2 of the child becomes errFd. fileLimit, when
  // set, becomes the child's RLIMIT_FSIZE. SIGXFSZ and SIGPIPE start at their defaults whatever this
  // process does with them, so the child alone decides how it treats them.
  // descriptorLimit, when set, becomes the child's RLIMIT_NOFILE.
  rawChild(int port, const std::string& home, int errFd, std::optional<rlim_t> fileLimit,
           std::optional<rlim_t> descriptorLimit = std::nullopt) {
    strings argStore{DIRGATE_BINARY, "--port", std::to_string(port)};
    strings envStore{"HOME=" + home, "SERVICE_PROXY_CHILD_TOKEN=" + std::string(service::token)};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"})
      if (const char* v = ::getenv(keep)) envStore.push_back(std::string(keep) + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    for (auto& e : envStore) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      ::dup2(errFd, 2);
      ::signal(SIGXFSZ, SIG_DFL);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (fileLimit) {
        const rlimit lim{*fileLimit, *fileLimit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      if (descriptorLimit) {
        const rlimit lim{*descriptorLimit, *descriptorLimit};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~rawChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
  }
  int pid() const { return pid_; }
  // Waits for the child to end; nullopt on timeout.
  std::optional<exitStatus> wait(std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; !status_;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = exitStatus{WIFEXITED(st) ? WEXITSTATUS(st) : -1, WIFSIGNALED(st) ? WTERMSIG(st) : 0};
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<exitStatus> status_;
};

// Log lines that can no longer be written cost the lines, never the process: neither a standard error
// past the file-size limit (SIGXFSZ, then EFBIG) nor a pipe whose reader went away (SIGPIPE, then EPIPE).
TEST(failedWrites, logLinesThatCannotBeWrittenAreDropped) {
  constexpr rlim_t fileLimit = 300;  // room for the start-up line, not for many more
  for (const bool toFile : {true, false}) {
    SCOPED_TRACE(toFile ? "standard error is a file past its size limit" : "standard error is a pipe nobody reads");
    tempHome home, logs;
    const std::string logPath = logs.abs("err.log");
    int pipeEnds[2] = {-1, -1};
    int errFd = -1;
    if (toFile) {
      errFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else {
      ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
      errFd = pipeEnds[1];
    }
    ASSERT_GE(errFd, 0);
    const int port = freePort();
    rawChild child(port, home.path(), errFd, toFile ? std::optional<rlim_t>(fileLimit) : std::nullopt);
    ::close(errFd);
    ASSERT_GT(child.pid(), 0);

    // Started once the listening line is out.
    std::string err;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         err.find("dirgate listening") == std::string::npos && std::chrono::steady_clock::now() < until;) {
      if (toFile) {
        err = readFile(logPath).value_or("");
        std::this_thread::sleep_for(10ms);
      } else {
        pollfd p{pipeEnds[0], POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 100) > 0) {
          const ssize_t n = ::read(pipeEnds[0], buf, sizeof buf);
          if (n <= 0) break;
          err.append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    ASSERT_NE(err.find("dirgate listening"), std::string::npos) << err;
    if (!toFile) ::close(pipeEnds[0]);

    auto state = [&child] {
      auto st = child.wait(0ms);
      if (!st) return std::string("the process runs");
      return "the process ended: exit code " + std::to_string(st->code) + ", signal " + std::to_string(st->signal);
    };
    // Each success of the project endpoints writes a log line.
    for (int i = 0; i < 20; ++i) {
      const std::string path = "p" + std::to_string(i);
      for (const std::string& body : {R"({"path":")" + path + R"("})",
                                      R"({"path":")" + path + R"(","created_root":")" + path + R"("})"}) {
        const bool ensure = body.find("created_root") == std::string::npos;
        connection c(port);
        c.send(postWithToken(ensure ? "/v1/ensure_project" : "/v1/cleanup_project", body));
        auto a = c.read(false, 5s);
        ASSERT_TRUE(a) << "no answer to " << body << "; " << state();
        EXPECT_EQ(a->status, 200);
      }
    }
    connection c(port);
    c.send(withToken("GET", "/health"));
    auto h = c.read(false, 5s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    if (toFile) {
      struct ::stat st{};
      ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
      EXPECT_LE(st.st_size, static_cast<off_t>(fileLimit));
    }
    ::kill(child.pid(), SIGTERM);
    auto st = child.wait(10s);
    ASSERT_TRUE(st) << "the process did not end on SIGTERM";
    EXPECT_EQ(st->signal, 0);
    EXPECT_EQ(st->code, 0);
  }
}

// With too few descriptors for the signal capture, the service says what failed and exits 1 before it
// serves anything: no "server stopped", which would claim that it served. The limit that fails exactly
// there is found by trying the smallest ones in turn.
TEST(startUp, signalCaptureThatCannotBeArmedIsReported) {
  std::string found;
  for (rlim_t limit = 3; limit <= 40 && found.empty(); ++limit) {
    SCOPED_TRACE(limit);
    tempHome home;
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    rawChild child(freePort(), home.path(), pipeEnds[1], std::nullopt, limit);
    ::close(pipeEnds[1]);
    std::string err;
    for (auto until = steadyClock::now() + 10s; steadyClock::now() < until;) {
      pollfd p{pipeEnds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(pipeEnds[0], buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    ASSERT_EQ(err.find("dirgate listening"), std::string::npos) << "no limit stopped the start-up at the capture";
    if (err.find("cannot capture signals") == std::string::npos) continue;
    found = err;
    auto st = child.wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(st->signal, 0);
  }
  ASSERT_NE(found, "") << "no limit reached the signal capture";
  EXPECT_EQ(found.find("server stopped"), std::string::npos) << found;
  EXPECT_NE(found.find("ERROR cannot capture signals [error: "), std::string::npos) << found;
}

// ---------------------------------------------------------------------------------------------------------

// A SIGTERM closes idle connections at once and lets a request in progress finish; the process then
// exits as soon as that answer is out, well before the grace period ends.
TEST(gracefulShutdown, idleConnectionsCloseWhileRequestsInProgressFinish) {
  struct row {
    std::string name;
    bool usedBefore;  // the slow request comes on a connection that has served one already
    std::string first, rest;
    std::string body;
  };
  const std::string ka = R"({"id":"slow","hold":true})";
  const std::string project = R"({"path":"slow/p","vesk":true})";
  const std::vector<row> rows = {
      {"head still coming", false, "POST /v1/keepalive HTTP/1.1\r\nHost: x\r\n",
       "X-Service-Proxy-Child-Token: " + std::string(service::token) + "\r\nContent-Length: " + std::to_string(ka.size()) +
           "\r\n\r\n" + ka,
       "{\"holds\":1}\n"},
      {"head still coming on a used connection", true, "POST /v1/keepalive HTTP/1.1\r\n",
       "Host: x\r\nX-Service-Proxy-Child-Token: " + std::string(service::token) + "\r\nContent-Length: " +
           std::to_string(ka.size()) + "\r\n\r\n" + ka,
       "{\"holds\":1}\n"},
      {"body still coming", false, postWithToken("/v1/keepalive", ka).substr(0, postWithToken("/v1/keepalive", ka).size() - 5),
       ka.substr(ka.size() - 5), "{\"holds\":1}\n"},
      {"body of a blocking endpoint still coming", true,
       postWithToken("/v1/ensure_project", project).substr(0, postWithToken("/v1/ensure_project", project).size() - 3),
       project.substr(project.size() - 3),
       R"({"path":"slow/p","created_dir":true,"created_root":"slow","created_vesk":true})" "\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tempHome home;
    service s(home.path());
    ASSERT_TRUE(s.started()) << s.proc().errText();
    std::vector<std::unique_ptr<connection>> idle;
    for (int i = 0; i < 4; ++i) {
      idle.push_back(std::make_unique<connection>(s.port()));
      idle.back()->send(withToken("GET", "/health"));
      ASSERT_TRUE(idle.back()->read());
    }
    connection fresh(s.port());  // accepted, never used
    connection slow(s.port());
    if (r.usedBefore) {
      slow.send(withToken("GET", "/health"));
      ASSERT_TRUE(slow.read());
    }
    slow.send(r.first);
    std::this_thread::sleep_for(200ms);

    s.proc().sendSignal(SIGTERM);
    for (auto& c : idle) EXPECT_TRUE(c->closedByPeer(1s)) << "an idle connection outlived the signal";
    EXPECT_TRUE(fresh.closedByPeer(1s)) << "a connection without a request outlived the signal";
    EXPECT_FALSE(connection(s.port()).ok()) << "a new connection was accepted after the signal";
    EXPECT_TRUE(silent(slow.fd())) << "the request in progress was cut off";
    EXPECT_FALSE(s.proc().wait(0ms)) << "the process ended with a request in progress";

    slow.send(r.rest);
    auto a = slow.read();
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(a) << "the request in progress got no answer";
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, r.body);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(slow.closedByPeer(2s));
    ::shutdown(slow.fd(), SHUT_WR);  // the server's lingering read ends with this, not with its own timeout
    auto st = s.proc().wait(4s);
    ASSERT_TRUE(st) << "the process outlived its last request";
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 2s) << "the process waited for the grace period to pass";
    EXPECT_EQ(st->code, 0);
  }
}

}  // namespace
}  // namespace dirgate::testing
