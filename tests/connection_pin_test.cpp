// Clients that try to keep what the service only lends them: descriptors held by connections whose
// answer is given or whose client never had the token, memory held by heads that never end, worker
// threads held by file-system calls that never return. Each test first builds the pinning state and
// checks that it stands, then asks what the token holder gets. Against the built binary on loopback;
// every wait, flood and byte count is bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

// Raises this process's soft descriptor limit so that it can hold want sockets; false when the hard
// limit does not allow it.
bool raiseOwnDescriptorLimit(rlim_t want) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur >= want) return true;
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < want) return false;
  own.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

// Sets the soft and hard descriptor limits of the running service, as an administrator's unit would.
void limitDescriptors(int pid, rlim_t limit) {
  const rlimit few{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
  rlimit now{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &now), 0) << std::strerror(errno);
  ASSERT_EQ(now.rlim_cur, limit);
}

// Returns how many of the descriptor numbers below limit the process has open; -1 when /proc/PID/fd
// can't be read. Descriptors inherited at high numbers do not count: under the limit, new descriptors take
// the lowest free numbers.
int openBelow(int pid, int limit) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) < limit) ++n;
  ::closedir(d);
  return n;
}

// Polls openBelow(pid, limit) until it is within margin of limit or the timeout passes; returns whether
// it got there.
bool nearLimit(int pid, int limit, int margin, std::chrono::milliseconds timeout) {
  const auto deadline = steadyClock::now() + timeout;
  for (;;) {
    if (openBelow(pid, limit) >= limit - margin) return true;
    if (steadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Samples openBelow(pid, limit) on a thread of its own while it lives; stop() returns the highest count
// seen.
class descriptorPeak {
 public:
  descriptorPeak(int pid, int limit)
      : thread_([this, pid, limit] {
          while (!stop_) {
            most_ = std::max(most_.load(), openBelow(pid, limit));
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~descriptorPeak() { stop(); }
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

// Sends bytes without blocking for longer than the timeout in all; returns how many went out.
std::size_t sendWithin(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = steadyClock::now() + timeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return sent;
}

std::string repeated(const std::string& unit, int times) {
  std::string out;
  out.reserve(unit.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// One request of the token holder: the answer it must get, and what it got.
struct tokenRequest {
  std::string name;
  connection* conn;
  std::string body;      // the expected answer body
  double ms = -1;        // when the answer was in, after the requests went out; -1 for none
  int status = 0;
};

// Reads every request's answer against one shared deadline, in order; a request on a connection that
// carries several appears once per answer.
void collect(std::vector<tokenRequest>& reqs, steadyClock::time_point t0, std::chrono::milliseconds within) {
  for (tokenRequest& r : reqs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + within - steadyClock::now());
    auto a = r.conn->read(false, std::max(left, 1ms));
    if (!a) continue;
    r.status = a->status;
    r.ms = millisSince(t0);
    EXPECT_EQ(a->body, r.body) << r.name;
  }
}

std::string figures(const std::vector<tokenRequest>& reqs) {
  std::string out;
  char one[160];
  for (const tokenRequest& r : reqs) {
    if (r.ms < 0) {
      std::snprintf(one, sizeof one, "%s%s: no answer", out.empty() ? "" : "; ", r.name.c_str());
    } else {
      std::snprintf(one, sizeof one, "%s%s: %d after %.1f ms", out.empty() ? "" : "; ", r.name.c_str(), r.status, r.ms);
    }
    out += one;
  }
  return out;
}

const std::string listOfA = R"({"path":"a"})";
const std::string listOfAAnswer = R"({"path":"a","entries":[{"name":"b","path":"a/b","symlink":false}],"next_offset":null})"
                                  "\n";

// ---------------------------------------------------------------------------------------------------------

// A socket connected to 127.0.0.1:port with a small receive buffer and a small segment size, both set
// before the connect so that the server learns them: a server that writes to it and is never read from
// is stalled after a few hundred kilobytes. -1 when the connect fails.
int connectSmallWindow(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096, segment = 536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct pipelineTally {
  int stalled = 0;    // the server stopped taking bytes: its writes wait for a reader that never reads
  int ended = 0;      // the server closed or reset the connection
  int unstalled = 0;  // still taking bytes when most had gone out or the time was up
  std::uint64_t bytes = 0;
};

// Sends unit over and over on every socket, never reading, until the server stops taking bytes on it
// (nothing went out for quiet), ends it, or most bytes went out; all within the timeout.
pipelineTally pipelineUntilStalled(const std::vector<int>& fds, const std::string& unit, std::uint64_t most,
                                   std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  struct progress {
    std::uint64_t sent = 0;
    steadyClock::time_point last = steadyClock::now();
    bool done = false;
  };
  std::vector<progress> ps(fds.size());
  pipelineTally t;
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = steadyClock::now() + timeout;
  for (std::size_t left = fds.size(); left > 0 && steadyClock::now() < deadline;) {
    std::vector<pollfd> p;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (ps[i].done) continue;
      p.push_back({fds[i], POLLOUT, 0});
      which.push_back(i);
    }
    ::poll(p.data(), p.size(), 20);
    const auto now = steadyClock::now();
    for (std::size_t k = 0; k < p.size(); ++k) {
      progress& g = ps[which[k]];
      if (p[k].revents & (POLLERR | POLLHUP)) {
        g.done = true;
        ++t.ended;
      } else if (p[k].revents & POLLOUT) {
        const ssize_t n = ::send(p[k].fd, unit.data(), unit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          g.sent += static_cast<std::uint64_t>(n);
          g.last = now;
          if (g.sent >= most) {
            g.done = true;
            ++t.unstalled;
          }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          g.done = true;
          ++t.ended;
        }
      }
      if (!g.done && now - g.last >= quiet) {
        g.done = true;
        ++t.stalled;
      }
      left -= g.done;
    }
  }
  for (const progress& g : ps) {
    t.bytes += g.sent;
    t.unstalled += !g.done;
  }
  return t;
}

// Closes the sockets it holds when it goes.
struct socketSet {
  std::vector<int> fds;
  void clear() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  ~socketSet() { clear(); }
};

// More OPTIONS * connections without the token than the service has descriptors, each declaring a body
// it never sends in full, or pipelining OPTIONS * without ever reading the answers: the server answers
// OPTIONS * at its head, and what it waits for afterwards is the client's business, so the flood holds
// nothing the token holder needs. Its requests are answered within 2 s: on a fresh connection, on its
// pooled keep-alive connection opened before the flood, and the one in flight whose body ends after the
// flood (its listing needs a descriptor of its own).
TEST(connectionPinning, optionsStarFloodLeavesEveryTokenRequestServed) {
  tempHome home;
  home.dir("a/b");
  const std::string options = "OPTIONS * HTTP/1.1\r\nHost: x\r\n";
  struct row {
    std::string name;
    rlim_t limit;
    int floodSize;
    std::string raw;  // what each flood connection sends once, or over and over when pipelined
    bool pipelined;
  };
  // 1024 is the soft limit of a service unit without LimitNOFILE. Pipelining until the server's writes
  // stall costs about a megabyte a connection, so that flood is the smaller one of 140 against 128.
  const std::vector<row> rows = {
      {"4096 body bytes declared, none sent", 1024, 1040, options + "Content-Length: 4096\r\n\r\n", false},
      {"4096 body bytes declared, 50 sent", 1024, 1040, options + "Content-Length: 4096\r\n\r\n" + std::string(50, 'x'),
       false},
      {"pipelined, answers never read", 128, 140, repeated(options + "\r\n", 1000), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!raiseOwnDescriptorLimit(static_cast<rlim_t>(r.floodSize) + 256)) {
      GTEST_SKIP() << "this process may not hold enough descriptors";
    }
    const int limit = static_cast<int>(r.limit);
    service s(home.path());
    ASSERT_TRUE(s.started()) << s.proc().errText();
    const int pid = s.proc().pid();
    // A worker exists before the flood, as it does in a service that has been in use.
    ASSERT_TRUE(s.post("/v1/list", listOfA));
    settledDescriptors(pid);
    const int before = openBelow(pid, limit);
    ASSERT_NO_FATAL_FAILURE(limitDescriptors(pid, r.limit));

    connection pooled(s.port());
    pooled.send(withToken("GET", "/health"));
    auto first = pooled.read(false, 5s);
    ASSERT_TRUE(first && first->status == 200);
    const std::string listing = postWithToken("/v1/list", listOfA);
    const std::size_t split = listing.size() - listOfA.size() / 2;
    connection inFlight(s.port());
    inFlight.send(listing.substr(0, split));

    descriptorPeak peak(pid, limit);
    const auto floodStart = steadyClock::now();
    socketSet flood;
    pipelineTally tally;
    for (int i = 0; i < r.floodSize; ++i) {
      const int fd = connectSmallWindow(s.port());
      ASSERT_GE(fd, 0) << "flood connection " << i << " could not connect";
      flood.fds.push_back(fd);
      if (!r.pipelined) {
        ASSERT_EQ(sendWithin(fd, r.raw, 2s), r.raw.size()) << "flood connection " << i;
      }
    }
    if (r.pipelined) tally = pipelineUntilStalled(flood.fds, r.raw, 8 << 20, 300ms, 15s);
    const double floodMs = millisSince(floodStart);
    // The flood counts once the service has taken it in up to its limit; a margin is left for the
    // descriptors a server keeps free for its handlers.
    const int margin = std::min(64, limit / 4);
    ASSERT_TRUE(nearLimit(pid, limit, margin, 5s))
        << "the flood never brought the service near its descriptor limit (" << openBelow(pid, limit)
        << " open): this run shows nothing";

    // The listing in flight ends only after the others have had their chance: once answered, its
    // connection would be idle and free to reclaim.
    connection freshHealth(s.port()), freshList(s.port());
    std::vector<tokenRequest> reqs = {
        {"fresh health", &freshHealth, healthBody},
        {"fresh listing", &freshList, listOfAAnswer},
        {"pooled health", &pooled, healthBody},
        {"pooled listing", &pooled, listOfAAnswer},
    };
    const auto t0 = steadyClock::now();
    freshHealth.send(withToken("GET", "/health"));
    freshList.send(listing);
    pooled.send(withToken("GET", "/health") + listing);
    collect(reqs, t0, 2s);
    std::vector<tokenRequest> inFlightReq = {{"listing in flight", &inFlight, listOfAAnswer}};
    const auto t1 = steadyClock::now();
    inFlight.send(listing.substr(split));
    collect(inFlightReq, t1, 2s);
    reqs.push_back(inFlightReq[0]);
    const int most = peak.stop();
    for (const tokenRequest& q : reqs) EXPECT_EQ(q.status, 200) << q.name << (q.ms < 0 ? ": no answer within 2 s" : "");
    std::string pipelining;
    if (r.pipelined) {
      char text[160];
      std::snprintf(text, sizeof text, " (%.0f MB pipelined: %d stalled, %d ended by the server, %d still read)",
                    static_cast<double>(tally.bytes) / 1e6, tally.stalled, tally.ended, tally.unstalled);
      pipelining = text;
    }
    std::printf("[ figures  ] %s: %d flood connections in %.0f ms%s; descriptors %d before, limit %d, at most %d; %s\n",
                r.name.c_str(), r.floodSize, floodMs, pipelining.c_str(), before, limit, most, figures(reqs).c_str());
    flood.clear();
    auto st = s.stop();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }
}

// Opens a connection every gap, sends a complete OPTIONS * on it and leaves it open and idle, until
// stopped or most connections are open. The connections close when it goes.
class tokenlessChurn {
 public:
  tokenlessChurn(int port, std::chrono::microseconds gap, int most)
      : thread_([this, port, gap, most] {
          auto next = steadyClock::now();
          while (!stop_ && static_cast<int>(conns_.size()) < most) {
            auto c = std::make_unique<connection>(port);
            if (c->ok()) {
              c->send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
              conns_.push_back(std::move(c));
              ++opened_;
            }
            next += gap;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~tokenlessChurn() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::vector<std::unique_ptr<connection>> conns_;  // the thread's own until it is joined
  std::thread thread_;
};

// A client without the token opens about 500 connections a second, each finishing an OPTIONS * and then
// lying idle, against a service with 128 descriptors. Making room must not cost the token holder: each
// of its 30 fresh connections, whose request goes out 1 ms after the connect, is served, and so is its
// pooled keep-alive connection.
TEST(connectionPinning, freshTokenConnectionsSurviveTokenlessChurn) {
  constexpr rlim_t serviceLimit = 128;
  constexpr int tokenClients = 30;
  constexpr auto churnGap = std::chrono::microseconds(2000);  // about 500 connections a second
  constexpr int churnMost = 2000;  // four seconds of churn; the test needs about one
  if (!raiseOwnDescriptorLimit(churnMost + 256)) GTEST_SKIP() << "this process may not hold enough descriptors";
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();
  ASSERT_TRUE(s.request(withToken("GET", "/health")));
  ASSERT_NO_FATAL_FAILURE(limitDescriptors(pid, serviceLimit));
  connection pooled(s.port());
  pooled.send(withToken("GET", "/health"));
  auto first = pooled.read(false, 5s);
  ASSERT_TRUE(first && first->status == 200);

  descriptorPeak peak(pid, static_cast<int>(serviceLimit));
  const auto churnStart = steadyClock::now();
  tokenlessChurn churn(s.port(), churnGap, churnMost);
  ASSERT_TRUE(nearLimit(pid, static_cast<int>(serviceLimit), 32, 5s))
      << "the churn never brought the service near its limit: this run shows nothing";

  int served = 0;
  std::vector<double> took;
  std::string firstLoss;
  for (int i = 0; i < tokenClients; ++i) {
    const auto t0 = steadyClock::now();
    connection c(s.port());
    ASSERT_TRUE(c.ok());
    std::this_thread::sleep_for(1ms);
    c.send(withToken("GET", "/health"));
    auto a = c.read(false, 2s);
    if (a && a->status == 200 && a->body == healthBody) {
      ++served;
      took.push_back(millisSince(t0));
    } else if (firstLoss.empty()) {
      firstLoss = a ? "status " + std::to_string(a->status) : "closed or silent after " + std::to_string(millisSince(t0)) + " ms";
    }
    std::this_thread::sleep_for(20ms);
  }
  pooled.send(withToken("GET", "/health"));
  auto again = pooled.read(false, 2s);
  const double seconds = millisSince(churnStart) / 1000;
  churn.stop();
  const int most = peak.stop();

  std::sort(took.begin(), took.end());
  std::printf("[ figures  ] churn of %d connections without the token in %.1f s (%.0f a second), limit %d, "
              "descriptors at most %d: %d of %d fresh token connections served (slowest %.1f ms); pooled %s\n",
              churn.opened(), seconds, churn.opened() / seconds, static_cast<int>(serviceLimit), most, served,
              tokenClients, took.empty() ? -1.0 : took.back(), again ? "answered" : "lost");
  EXPECT_EQ(served, tokenClients) << "the first lost: " << firstLoss;
  EXPECT_TRUE(again) << "the pooled keep-alive connection was closed or not answered within 2 s";
  if (again) {
    EXPECT_EQ(again->body, healthBody);
  }
  RecordProperty("servedOf30", served);
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// A keep-alive request declaring a 100000-byte body and sending 5000 bytes of it: the answer is out
// once the endpoint has read what it needs, and what follows only drains.
std::string drainingRequest() {
  std::string body = R"({"id":"drain","hold":false})";
  body.resize(5000, ' ');
  return withToken("POST", "/v1/keepalive", "Content-Length: 100000\r\n") + body;
}

// After its answer a connection only waits for its client: draining a body the endpoint did not need, or
// discarding an OPTIONS * body. A SIGTERM closes it at once, so the process exits within 1 s instead of
// spending the grace period on it.
TEST(connectionPinning, shutdownClosesConnectionsThatOnlyWaitForTheClient) {
  struct row {
    std::string name, raw, body;
  };
  const std::vector<row> rows = {
      {"keep-alive body of 100000 bytes declared, 5000 sent", drainingRequest(), "{\"holds\":0}\n"},
      {"OPTIONS * with 4096 body bytes declared, 50 sent",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(50, 'x'), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tempHome home;
    service s(home.path());
    ASSERT_TRUE(s.started()) << s.proc().errText();
    connection c(s.port());
    const auto sent = steadyClock::now();
    c.send(r.raw);
    auto a = c.read(false, 2s);
    const double answerMs = millisSince(sent);
    EXPECT_TRUE(a) << "no answer within 2 s of the head";
    if (a) {
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->body, r.body);
    }
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 0) << "the connection ended before the signal: this run shows nothing";

    const auto signalled = steadyClock::now();
    s.proc().sendSignal(SIGTERM);
    auto st = s.proc().wait(8s);
    const double exitMs = millisSince(signalled);
    ASSERT_TRUE(st) << "no exit within 8 s of SIGTERM";
    EXPECT_EQ(st->code, 0);
    EXPECT_LT(exitMs, 1000) << "the shutdown waited for a connection whose answer was given";
    std::printf("[ figures  ] %s: answered after %s ms; exit %.0f ms after SIGTERM\n", r.name.c_str(),
                a ? std::to_string(static_cast<int>(answerMs)).c_str() : "(none)", exitMs);
  }
}

// Connections draining after their answers hold every descriptor of a service with a limit of 40: they
// are the service's to reclaim, so a fresh GET /health with the token is answered within 2 s. A request
// in progress, older than all of them, is not the one reclaimed: its answer still comes.
TEST(connectionPinning, drainingConnectionsGiveUpTheirDescriptors) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();
  ASSERT_TRUE(s.request(withToken("GET", "/health")));
  settledDescriptors(pid);
  // 40 for a plain build; a sanitizer's runtime holds a few descriptors more, which the limit leaves it.
  const int idleOpen = openBelow(pid, 200);
  const rlim_t serviceLimit = static_cast<rlim_t>(std::max(40, idleOpen + 31));
  const int before = openBelow(pid, static_cast<int>(serviceLimit));
  ASSERT_NO_FATAL_FAILURE(limitDescriptors(pid, serviceLimit));
  // The request in progress takes one descriptor; the draining connections take all the others.
  const int draining = static_cast<int>(serviceLimit) - before - 1;
  ASSERT_GE(draining, 28) << before << " descriptors in use by an idle service";

  const std::string hold = R"({"id":"progress","hold":false})";
  const std::string progress = postWithToken("/v1/keepalive", hold);
  const std::size_t split = progress.size() - hold.size() / 2;
  connection inProgress(s.port());
  inProgress.send(progress.substr(0, split));

  const std::string drain = drainingRequest();
  std::vector<std::unique_ptr<connection>> drains;
  for (int i = 0; i < draining; ++i) {
    auto c = std::make_unique<connection>(s.port());
    ASSERT_TRUE(c->ok());
    c->send(drain);
    auto a = c->read(false, 2s);
    ASSERT_TRUE(a) << "draining connection " << i << " was not answered";
    ASSERT_EQ(a->status, 200);
    drains.push_back(std::move(c));
  }
  const int held = openBelow(pid, static_cast<int>(serviceLimit));

  // The request in progress ends only after the fresh one has had its chance: once answered, its
  // connection would be idle and free to reclaim.
  connection fresh(s.port());
  std::vector<tokenRequest> freshReq = {{"fresh health", &fresh, healthBody}};
  std::vector<tokenRequest> progressReq = {{"request in progress", &inProgress, "{\"holds\":0}\n"}};
  const auto t0 = steadyClock::now();
  fresh.send(withToken("GET", "/health"));
  collect(freshReq, t0, 2s);
  const auto t1 = steadyClock::now();
  inProgress.send(progress.substr(split));
  collect(progressReq, t1, 2s);
  const std::vector<tokenRequest> reqs = {freshReq[0], progressReq[0]};
  for (const tokenRequest& q : reqs) EXPECT_EQ(q.status, 200) << q.name << (q.ms < 0 ? ": no answer within 2 s" : "");
  std::printf("[ figures  ] limit %d, %d descriptors idle, %d draining connections answered, %d descriptors then; %s\n",
              static_cast<int>(serviceLimit), before, draining, held, figures(reqs).c_str());

  drains.clear();
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// ---------------------------------------------------------------------------------------------------------

// A thousand connections without the token each send 1 MB of a head that never ends, all within the
// header deadline and all at once. Buffered heads share one budget: the process stays at or under
// 128 MiB resident at its peak, a token request is still answered, and once the clients leave, the
// memory goes back: under 8 MiB resident (or idle plus 2 MiB, should idle be more) within 10 s.
TEST(connectionPinning, bigHeadsStayWithinTheMemoryBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory and adds its own: the figures would not be the service's";
#endif
  constexpr int clients = 1000;
  constexpr std::size_t headBytes = 1000000;
  constexpr long peakBoundKiB = 128 * 1024;
  if (!raiseOwnDescriptorLimit(clients + 256)) GTEST_SKIP() << "this process may not hold enough descriptors";
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();
  ASSERT_TRUE(s.request(withToken("GET", "/health")));
  ASSERT_TRUE(s.post("/v1/stat", R"({"path":""})"));
  std::this_thread::sleep_for(200ms);
  const auto idleKiB = procStatusKiB(pid, "VmRSS");
  ASSERT_TRUE(idleKiB);
  const long backBoundKiB = std::max(8L * 1024, *idleKiB + 2 * 1024);

  std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  head.resize(headBytes, 'a');
  struct bigHead {
    std::unique_ptr<connection> c;
    std::size_t sent = 0;
    bool ended = false;  // the server closed it, with or without an answer
    std::string reply;
  };
  std::vector<bigHead> heads(clients);
  for (bigHead& h : heads) {
    h.c = std::make_unique<connection>(s.port());
    ASSERT_TRUE(h.c->ok());
    ::fcntl(h.c->fd(), F_SETFL, ::fcntl(h.c->fd(), F_GETFL) | O_NONBLOCK);
  }
  // Every head goes out within 9 s, inside the 10-second header deadline; a connection the server stops
  // reading from is held back, not failed.
  const auto t0 = steadyClock::now();
  const auto deadline = t0 + 9s;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<bigHead*> of;
    for (bigHead& h : heads) {
      if (h.ended || h.sent == head.size()) continue;
      fds.push_back({h.c->fd(), POLLIN | POLLOUT, 0});
      of.push_back(&h);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
    if (fds.empty() || left.count() <= 0) break;
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      bigHead& h = *of[k];
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(h.c->fd(), buf, sizeof buf, 0);
        if (n > 0) h.reply.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) h.ended = true;
        continue;
      }
      if (fds[k].revents & POLLOUT) {
        const ssize_t n = ::send(h.c->fd(), head.data() + h.sent, head.size() - h.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) h.sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) h.ended = true;
      }
    }
  }
  const double sendSeconds = millisSince(t0) / 1000;
  int complete = 0, ended = 0, answered = 0, heldBack = 0;
  std::uint64_t total = 0;
  for (const bigHead& h : heads) {
    total += h.sent;
    complete += h.sent == head.size() && !h.ended;
    ended += h.ended;
    answered += h.ended && !h.reply.empty();
    heldBack += h.sent < head.size() && !h.ended;
  }
  // What the clients sent may still wait in the service's socket buffers: the clients leave once the
  // resident size has stopped growing.
  long lastRss = procStatusKiB(pid, "VmRSS").value_or(0);
  for (int still = 0, i = 0; still < 5 && i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const long now = procStatusKiB(pid, "VmRSS").value_or(0);
    still = now > lastRss ? 0 : still + 1;
    lastRss = std::max(lastRss, now);
  }
  const auto ht0 = steadyClock::now();
  auto health = s.request(withToken("GET", "/health"));
  const double healthMs = millisSince(ht0);

  heads.clear();
  const auto left = steadyClock::now();
  long rss = procStatusKiB(pid, "VmRSS").value_or(-1);
  while (rss > backBoundKiB && steadyClock::now() < left + 10s) {
    std::this_thread::sleep_for(100ms);
    rss = procStatusKiB(pid, "VmRSS").value_or(-1);
  }
  const double fallMs = millisSince(left);
  const auto peakKiB = procStatusKiB(pid, "VmHWM");  // the high-water mark of the whole run
  ASSERT_TRUE(peakKiB);

  std::printf("[ figures  ] %d heads of %zu bytes: %.1f s to send, %.0f MB sent, %d complete and held, %d ended by "
              "the server (%d with an answer), %d held back; resident %ld KiB idle, peak %ld KiB, %ld KiB %.1f s "
              "after the clients left (bound %ld KiB); token request meanwhile %s after %.0f ms\n",
              clients, headBytes, sendSeconds, static_cast<double>(total) / 1e6, complete, ended, answered, heldBack,
              *idleKiB, *peakKiB, rss, fallMs / 1000, backBoundKiB, health ? "answered" : "not answered", healthMs);
  RecordProperty("peakKiB", static_cast<int>(*peakKiB));
  RecordProperty("residentAfterKiB", static_cast<int>(rss));
  EXPECT_LE(*peakKiB, peakBoundKiB) << "buffered heads are not bounded in total";
  EXPECT_LE(rss, backBoundKiB) << "the memory of the heads stayed after their clients left";
  ASSERT_TRUE(health) << "a token request got no answer while the heads stood";
  EXPECT_EQ(health->body, healthBody);
  EXPECT_LT(healthMs, 2000) << "the token request waited behind the heads";
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// ---------------------------------------------------------------------------------------------------------

// Makes every opening of one folder wait for a permission answer that never comes, as a hung network
// mount does, until the guard goes: closing the group lets the waiting calls through.
class stuckFolder {
 public:
  // Empty error when the folder is stuck now; otherwise why it could not be done.
  std::string stick(const std::string& folder) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return std::string("fanotify_init: ") + std::strerror(errno);
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_ONDIR, AT_FDCWD, folder.c_str()) != 0)
      return std::string("fanotify_mark: ") + std::strerror(errno);
    return {};
  }
  // Counts the calls that wait now (reading their events without answering them), waiting up to the
  // timeout for the count to reach want.
  int waiting(int want, std::chrono::milliseconds timeout) {
    const auto deadline = steadyClock::now() + timeout;
    while (waiting_ < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      alignas(fanotify_event_metadata) char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);  // FAN_EVENT_NEXT counts it down
      if (n <= 0) continue;
      for (auto* e = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(e, n); e = FAN_EVENT_NEXT(e, n)) {
        if (e->mask & FAN_OPEN_PERM) ++waiting_;
        // The event's own descriptor is ours; closing it answers nothing.
        if (e->fd >= 0) ::close(e->fd);
      }
    }
    return waiting_;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~stuckFolder() { release(); }

 private:
  int fd_ = -1;
  int waiting_ = 0;
};

// 300 listings of a folder whose opening never returns hold as many threads as the service gives them;
// a stat of a healthy folder is still answered at once (the median of five within 100 ms, each within
// 2 s) and so is an ensure_project on a healthy path. Needs root for fanotify permission events.
TEST(connectionPinning, requestsDoNotWaitBehindStuckFileSystemCalls) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root";
  constexpr int stuckListings = 300;
  constexpr int oldWorkerCap = 256;  // the fixed pool this test was written against
  if (!raiseOwnDescriptorLimit(stuckListings + 256)) GTEST_SKIP() << "this process may not hold enough descriptors";
  tempHome home;
  home.dir("stuck/sub");
  home.dir("healthy/sub");
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();
  ASSERT_TRUE(s.post("/v1/stat", R"({"path":"healthy"})"));
  const long idleThreads = procStatusKiB(pid, "Threads").value_or(-1);

  stuckFolder stuck;
  if (std::string why = stuck.stick(home.abs("stuck")); !why.empty()) GTEST_SKIP() << "no fanotify here: " << why;
  std::vector<std::unique_ptr<connection>> listings;
  for (int i = 0; i < stuckListings; ++i) {
    listings.push_back(std::make_unique<connection>(s.port()));
    ASSERT_TRUE(listings.back()->ok());
    listings.back()->send(postWithToken("/v1/list", R"({"path":"stuck"})"));
  }
  const int waiting = stuck.waiting(stuckListings, 5s);
  ASSERT_GE(waiting, oldWorkerCap) << "the listings are not stuck: this run shows nothing";
  for (auto& c : listings) {
    pollfd p{c->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 0) << "a stuck listing was answered";
  }
  const long busyThreads = procStatusKiB(pid, "Threads").value_or(-1);

  std::vector<double> statMs;
  for (int i = 0; i < 5; ++i) {
    connection c(s.port());
    const auto t0 = steadyClock::now();
    c.send(postWithToken("/v1/stat", R"({"path":"healthy"})"));
    auto a = c.read(false, 2s);
    if (!a) break;
    statMs.push_back(millisSince(t0));
    EXPECT_EQ(a->body, R"({"path":"healthy","exists":true,"is_dir":true,"writable":true})" "\n");
  }
  const auto et0 = steadyClock::now();
  connection ensure(s.port());
  ensure.send(postWithToken("/v1/ensure_project", R"({"path":"healthy/p"})"));
  auto made = ensure.read(false, 2s);
  const double ensureMs = millisSince(et0);

  std::vector<double> sorted = statMs;
  std::sort(sorted.begin(), sorted.end());
  std::string each;
  for (double ms : statMs) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.1f", each.empty() ? "" : ", ", ms);
    each += one;
  }
  std::printf("[ figures  ] %d listings of a stuck folder, %d of them waiting in the file system; threads %ld idle, "
              "%ld then; stats of a healthy folder answered after [%s] ms; ensure_project %s after %.1f ms\n",
              stuckListings, waiting, idleThreads, busyThreads, each.c_str(), made ? "answered" : "not answered",
              ensureMs);
  ASSERT_EQ(statMs.size(), 5u) << "a stat of a healthy folder got no answer within 2 s";
  EXPECT_LE(sorted[2], 100) << "the stats waited behind the stuck listings";
  ASSERT_TRUE(made) << "the ensure_project got no answer within 2 s";
  EXPECT_EQ(made->body, R"({"path":"healthy/p","created_dir":true,"created_root":"healthy/p","created_vesk":false})"
                        "\n");

  // Once the folder opens again, the stuck listings finish as usual.
  stuck.release();
  int answered = 0;
  for (auto& c : listings) {
    auto a = c->read(false, 10s);
    answered += a && a->status == 200;
  }
  EXPECT_EQ(answered, stuckListings);
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace dirgate::testing
