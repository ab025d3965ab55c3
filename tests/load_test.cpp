// Load and fault tests against the built binary: clients that send their header block a byte at a time,
// descriptor leaks under mixed and aborted traffic, and a connection flood past the descriptor limit.
// Each test bounds its traffic and its time, speaks to the service on loopback only and ends by itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

// Returns the smallest sample that at least the fraction q of all samples do not exceed.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Polls until pid holds want descriptors or the timeout passes; returns the last count read.
int descriptorsReaching(int pid, int want, std::chrono::milliseconds timeout) {
  const auto deadline = steadyClock::now() + timeout;
  int n = openDescriptors(pid);
  while (n != want && steadyClock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    n = openDescriptors(pid);
  }
  return n;
}

// Sends count GET /health on c one after another with a pause between them; returns each round trip in
// milliseconds. A missing or wrong answer fails the test and ends the series.
std::vector<double> healthRoundTrips(connection& c, int count, std::chrono::microseconds pause) {
  const std::string req = withToken("GET", "/health");
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto t0 = steadyClock::now();
    c.send(req);
    auto r = c.read(false, 5s);
    ms.push_back(millisSince(t0));
    if (!r || r->status != 200 || r->body != healthBody) {
      ADD_FAILURE() << "GET /health number " << i << " got no proper answer";
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  return ms;
}

// Clients that send a request's header block one byte at a time, each at its own pace between 50 and
// 200 ms, all driven by one thread. They open one after another over `spread`, and each sends its first
// byte right after connecting. The block is longer than any of them can send within 13 seconds, so only
// the server's header deadline ends them; the thread stops once all are closed, or 15 s after the last
// one opened.
class slowHeaderClients {
 public:
  struct client {
    std::unique_ptr<connection> conn;  // null once closed
    steadyClock::time_point firstByte, nextByte;
    std::chrono::milliseconds interval{};
    std::size_t sent = 0;
    std::optional<steadyClock::time_point> closedAt;
    std::size_t answerBytes = 0;  // anything the server sent back
  };

  slowHeaderClients(int port, int count, std::chrono::milliseconds spread)
      : port_(port), spread_(spread), clients_(static_cast<std::size_t>(count)) {
    thread_ = std::thread([this] { run(); });
  }
  ~slowHeaderClients() { join(); }

  int opened() const { return opened_.load(); }
  int closed() const { return closed_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Valid after join().
  const std::vector<client>& clients() const { return clients_; }

 private:
  void run() {
    const std::string block = withToken("GET", "/health", "X-Slow: " + std::string(400, 's') + "\r\n");
    const auto start = steadyClock::now();
    const std::size_t count = clients_.size();
    std::size_t next = 0;
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    auto closeClient = [this](client& c, steadyClock::time_point at) {
      c.closedAt = at;
      c.conn.reset();
      ++closed_;
    };
    for (;;) {
      auto now = steadyClock::now();
      while (next < count && now >= start + spread_ * static_cast<long>(next) / static_cast<long>(count)) {
        client& c = clients_[next];
        c.interval = std::chrono::milliseconds(50 + static_cast<long>(next) * 53 % 151);
        c.conn = std::make_unique<connection>(port_);
        if (c.conn->ok()) {
          c.firstByte = steadyClock::now();
          c.nextByte = c.firstByte + c.interval;
          c.sent = ::send(c.conn->fd(), block.data(), 1, MSG_NOSIGNAL) == 1 ? 1 : 0;
        } else {
          c.conn.reset();
        }
        ++next;
        ++opened_;
      }
      if (next == count && closed_.load() == static_cast<int>(count)) return;
      if (next == count && now >= start + spread_ + 15s) break;

      fds.clear();
      owners.clear();
      auto wake = now + 20ms;
      for (std::size_t i = 0; i < next; ++i) {
        if (!clients_[i].conn) continue;
        fds.push_back({clients_[i].conn->fd(), POLLIN, 0});
        owners.push_back(i);
        wake = std::min(wake, clients_[i].nextByte);
      }
      const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, steadyClock::duration{}));
      ::poll(fds.data(), fds.size(), static_cast<int>(waitMs.count()));
      now = steadyClock::now();
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        client& c = clients_[owners[k]];
        char buf[4096];
        const ssize_t n = ::recv(c.conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          c.answerBytes += static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          closeClient(c, now);
        }
      }
      for (std::size_t i = 0; i < next; ++i) {
        client& c = clients_[i];
        if (!c.conn || c.nextByte > now) continue;
        if (c.sent < block.size() && ::send(c.conn->fd(), block.data() + c.sent, 1, MSG_NOSIGNAL) != 1) {
          closeClient(c, now);
          continue;
        }
        ++c.sent;
        c.nextByte += c.interval;
      }
    }
    for (client& c : clients_) c.conn.reset();
  }

  int port_;
  std::chrono::milliseconds spread_;
  std::vector<client> clients_;  // the thread's own until join()
  std::atomic<int> opened_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

TEST(load, slowHeaderClientsDelayNobodyAndAreCutOffOnTime) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  connection normal(s.port());
  ASSERT_TRUE(normal.ok());
  healthRoundTrips(normal, 20, 1ms);
  const std::vector<double> without = healthRoundTrips(normal, 300, 3ms);

  constexpr int slowCount = 200;
  slowHeaderClients slow(s.port(), slowCount, 2s);
  const auto openDeadline = steadyClock::now() + 10s;
  while (slow.opened() < slowCount && steadyClock::now() < openDeadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slow.opened(), slowCount);
  const std::vector<double> with = healthRoundTrips(normal, 300, 3ms);
  std::vector<double> fresh;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = steadyClock::now();
    auto r = s.request(withToken("GET", "/health"));
    fresh.push_back(millisSince(t0));
    ASSERT_TRUE(r) << "a new connection got no answer while slow clients were sending";
    EXPECT_EQ(r->status, 200);
  }
  const int cutBeforeMeasured = slow.closed();
  slow.join();

  const double p50Without = percentile(without, 0.5), p99Without = percentile(without, 0.99);
  const double p50With = percentile(with, 0.5), p99With = percentile(with, 0.99);
  EXPECT_EQ(cutBeforeMeasured, 0) << "slow clients were cut off before the measurement with them was done";
  EXPECT_LT(p99With, 200.0) << "slow clients held up a kept-alive client";
  EXPECT_LT(percentile(fresh, 1.0), 1000.0) << "slow clients held up new connections";

  double earliest = 1e9, latest = 0;
  int outside = 0, neverCut = 0, notConnected = 0, answered = 0;
  std::string examples;
  for (std::size_t i = 0; i < slow.clients().size(); ++i) {
    const auto& c = slow.clients()[i];
    if (c.sent == 0) {
      ++notConnected;
      continue;
    }
    if (c.answerBytes > 0) ++answered;
    if (!c.closedAt) {
      ++neverCut;
      continue;
    }
    const double after = std::chrono::duration<double>(*c.closedAt - c.firstByte).count();
    earliest = std::min(earliest, after);
    latest = std::max(latest, after);
    if (after < 9.5 || after > 13.0) {
      if (++outside <= 5) examples += " #" + std::to_string(i) + " after " + std::to_string(after) + " s;";
    }
  }
  EXPECT_EQ(notConnected, 0);
  EXPECT_EQ(neverCut, 0) << "slow clients outlived the header deadline";
  EXPECT_EQ(outside, 0) << "cut off outside 9.5-13 s after the first byte:" << examples;
  EXPECT_EQ(answered, 0) << "a cut-off client must get no answer";

  std::printf("[ figures  ] GET /health on a kept-alive connection (300 each): without slow clients p50 %.3f ms, "
              "p99 %.3f ms; with %d slow clients p50 %.3f ms, p99 %.3f ms, max %.3f ms; new connection max %.3f ms\n",
              p50Without, p99Without, slowCount, p50With, p99With, percentile(with, 1.0), percentile(fresh, 1.0));
  std::printf("[ figures  ] slow clients cut off %.3f s to %.3f s after their first byte\n", earliest, latest);
  RecordProperty("p99WithoutMicros", static_cast<int>(p99Without * 1000));
  RecordProperty("p99WithMicros", static_cast<int>(p99With * 1000));
  RecordProperty("cutOffEarliestMillis", static_cast<int>(earliest * 1000));
  RecordProperty("cutOffLatestMillis", static_cast<int>(latest * 1000));
}

// One request of the mixed traffic and the status it must get.
struct exchange {
  std::string raw;
  int status;
};

// Requests that leave a connection usable: good ones of the cheap endpoints, a malformed body and an
// unknown path.
std::vector<exchange> cheapMix(int worker) {
  return {
      {withToken("GET", "/health"), 200},
      {postWithToken("/v1/list", R"({"path":"small"})"), 200},
      {postWithToken("/v1/stat", R"({"path":"small/a"})"), 200},
      {postWithToken("/v1/keepalive", R"({"id":"load)" + std::to_string(worker) + R"(","hold":true})"), 200},
      {postWithToken("/v1/stat", R"({"path":)"), 400},
      {postWithToken("/v1/nowhere", ""), 404},
  };
}

// A request without the token: its connection ends with the 403.
const exchange tokenless{"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 403};

// A project folder made with its marker file and removed again: the requests that open and write files.
// The file-system work makes them slow, so they come less often than the rest.
std::vector<exchange> projectPair(int worker) {
  const std::string p = "proj" + std::to_string(worker);
  return {
      {postWithToken("/v1/ensure_project", R"({"path":")" + p + R"(/a/b","vesk":true})"), 200},
      {postWithToken("/v1/cleanup_project", R"({"path":")" + p + R"(/a/b","created_root":")" + p + R"(","vesk":true})"),
       200},
  };
}

struct senderResult {
  long sent = 0;
  long wrong = 0;
  std::string firstWrong;
};

// Sends quota requests over kept-alive connections: pipelined batches of the cheap mix alternate with
// batches sent one at a time that end with the project pair. Moves to a new connection now and then.
senderResult sendMix(int port, int worker, long quota) {
  const std::vector<exchange> cheap = cheapMix(worker), project = projectPair(worker);
  senderResult res;
  std::unique_ptr<connection> c;
  // Reads the answer to e; on a wrong or missing one drops the connection, which is out of step now.
  auto answered = [&](const exchange& e) {
    auto r = c->read();
    if (r && r->status == e.status) return true;
    if (++res.wrong == 1) res.firstWrong = e.raw + " -> " + (r ? std::to_string(r->status) + " " + r->body : "no answer");
    c.reset();
    return false;
  };
  for (long batch = 0; res.sent < quota; ++batch) {
    if (!c || batch % 25 == 0) c = std::make_unique<connection>(port);
    const bool pipelined = batch % 2 == 0;
    std::vector<const exchange*> batchOf;
    for (int round = 0; round < (pipelined ? 6 : 1); ++round)
      for (const exchange& e : cheap) batchOf.push_back(&e);
    if (!pipelined)
      for (const exchange& e : project) batchOf.push_back(&e);
    batchOf.resize(static_cast<std::size_t>(std::min<long>(static_cast<long>(batchOf.size()), quota - res.sent)));
    if (pipelined) {
      std::string all;
      for (const exchange* e : batchOf) all += e->raw;
      c->send(all);
      for (const exchange* e : batchOf)
        if (!answered(*e)) break;
    } else {
      for (const exchange* e : batchOf) {
        c->send(e->raw);
        if (!answered(*e)) break;
      }
    }
    res.sent += static_cast<long>(batchOf.size());
    if (res.sent < quota) {
      connection once(port);
      once.send(tokenless.raw);
      auto r = once.read();
      if (!r || r->status != tokenless.status || !once.closedByPeer()) {
        if (++res.wrong == 1) res.firstWrong = tokenless.raw + " -> " + (r ? std::to_string(r->status) : "no answer");
      }
      ++res.sent;
    }
  }
  return res;
}

// Connections that end early: mid-header, mid-body and before reading a large answer.
long abortMany(int port, long count) {
  const std::string body = R"({"path":"abandoned/x","vesk":true})";
  const std::string bigList = postWithToken("/v1/list", R"({"path":"big"})");
  for (long i = 0; i < count; ++i) {
    connection c(port);
    switch (i % 3) {
      case 0:
        c.send("POST /v1/stat HTTP/1.1\r\nHost: x\r\nX-Service-Pro");
        break;
      case 1:
        c.send(withToken("POST", "/v1/ensure_project", "Content-Length: " + std::to_string(body.size()) + "\r\n") +
               body.substr(0, 12));
        break;
      default: {
        // A small receive buffer keeps most of the answer on the server's side when the client goes.
        const int small = 4096;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        c.send(bigList);
        pollfd p{c.fd(), POLLIN, 0};
        ::poll(&p, 1, 5000);
        break;
      }
    }
  }
  return count;
}

TEST(load, descriptorsComeBackAfterMixedAndAbortedTraffic) {
  tempHome home;
  home.dir("small/a");
  home.dir("small/b");
  // Long names make a large answer from few folders, which are slow to make and remove.
  for (int i = 0; i < 250; ++i) home.dir("big/folder-" + std::to_string(i) + "-" + std::string(190, 'x'));
  service s(home.path(), {"--max-entries", "5000"});
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();

  // The first answers bring the worker threads to life; count from there.
  {
    connection warm(s.port());
    std::vector<exchange> all = cheapMix(0);
    for (const exchange& e : projectPair(0)) all.push_back(e);
    for (const exchange& e : all) {
      warm.send(e.raw);
      auto r = warm.read();
      ASSERT_TRUE(r) << e.raw;
      ASSERT_EQ(r->status, e.status) << e.raw << r->body;
    }
    warm.send(postWithToken("/v1/list", R"({"path":"big"})"));
    auto r = warm.read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_GT(r->body.size(), 100000u);
  }
  const int before = settledDescriptors(pid);
  ASSERT_GT(before, 0);

  constexpr long total = 20000, aborted = 300, senders = 4;
  const auto t0 = steadyClock::now();
  std::vector<senderResult> results(senders);
  std::vector<std::thread> threads;
  for (int w = 0; w < senders; ++w) {
    const long quota = (total - aborted) / senders + (w < (total - aborted) % senders ? 1 : 0);
    threads.emplace_back([&, w, quota] { results[static_cast<std::size_t>(w)] = sendMix(s.port(), w, quota); });
  }
  long abortedSent = 0;
  threads.emplace_back([&] { abortedSent = abortMany(s.port(), aborted); });
  for (auto& t : threads) t.join();
  const double seconds = millisSince(t0) / 1000;

  long sent = abortedSent, wrong = 0;
  for (const senderResult& r : results) {
    sent += r.sent;
    wrong += r.wrong;
    if (r.wrong > 0) ADD_FAILURE() << r.wrong << " wrong answers, the first: " << r.firstWrong;
  }
  EXPECT_EQ(sent, total);
  EXPECT_EQ(wrong, 0);
  const int after = descriptorsReaching(pid, before, 5s);
  EXPECT_EQ(after, before) << "descriptors leaked under load";
  auto r = s.request(withToken("GET", "/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::printf("[ figures  ] %ld requests (%ld on aborted connections) in %.2f s; descriptors before %d, after %d\n",
              sent, abortedSent, seconds, before, after);
  RecordProperty("requests", static_cast<int>(sent));
  RecordProperty("descriptorsBefore", before);
  RecordProperty("descriptorsAfter", after);
}

// One connection of the flood: silent, or waiting for the answer to the request it sent.
struct floodClient {
  std::unique_ptr<connection> c;
  int want = 0;  // expected status; 0 for a silent one
  bool done = false;
};

struct floodTally {
  int answered = 0;
  int wrong = 0;
  int unanswered = 0;  // closed or reset by the server without an answer
};

// Collects answers of the waiting flood clients until all have one or the timeout passes. Each answer
// must be the right one; a client is closed once answered when closeAnswered.
void collectAnswers(std::vector<floodClient>& flood, floodTally& t, std::chrono::milliseconds timeout,
                    bool closeAnswered) {
  const auto deadline = steadyClock::now() + timeout;
  while (steadyClock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<floodClient*> owners;
    for (floodClient& f : flood) {
      if (f.want == 0 || f.done) continue;
      fds.push_back({f.c->fd(), POLLIN, 0});
      owners.push_back(&f);
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      floodClient& f = *owners[k];
      f.done = true;
      auto r = f.c->read(false, 2s);
      if (!r) {
        ++t.unanswered;
      } else if (r->status == f.want && r->body == (f.want == 200 ? healthBody : forbiddenBody)) {
        ++t.answered;
      } else if (++t.wrong == 1) {
        ADD_FAILURE() << "wrong answer under descriptor exhaustion: " << r->status << " " << r->body;
      }
      if (closeAnswered) f.c.reset();
    }
  }
}

// Sends a request with the token on a new connection and returns how long its answer took, or nullopt
// when no right answer came within the timeout.
std::optional<double> timedHealth(int port, std::chrono::milliseconds timeout) {
  const auto t0 = steadyClock::now();
  connection c(port);
  if (!c.ok()) return std::nullopt;
  c.send(withToken("GET", "/health"));
  auto r = c.read(false, timeout);
  if (!r || r->status != 200 || r->body != healthBody) return std::nullopt;
  return millisSince(t0);
}

TEST(load, descriptorFloodMakesRoomForClientsWithTheToken) {
  constexpr int floodSize = 2000;
  constexpr rlim_t serviceLimit = 1024;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < floodSize + 200) GTEST_SKIP() << "too few descriptors for the flood";
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(own.rlim_max, 65536);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  tempHome home;
  home.dir("a/b");
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();
  ASSERT_TRUE(s.request(withToken("GET", "/health")));
  const int before = settledDescriptors(pid);
  ASSERT_GT(before, 0);
  const rlimit few{serviceLimit, serviceLimit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);

  // Connections without the token, as fast as they open: every other one sends a request, the rest stay
  // silent. Now and then a client with the token comes in between.
  std::vector<floodClient> flood(floodSize);
  std::vector<double> tokenLatencies;
  int waiting = 0, peak = 0;
  for (int i = 0; i < floodSize; ++i) {
    floodClient& f = flood[static_cast<std::size_t>(i)];
    f.c = std::make_unique<connection>(s.port());
    ASSERT_TRUE(f.c->ok()) << "connection " << i << " was refused outright";
    if (i % 2 == 0) {
      f.c->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      f.want = 403;
      ++waiting;
    }
    if (i % 250 == 249) {
      peak = std::max(peak, openDescriptors(pid));
      auto took = timedHealth(s.port(), 2s);
      ASSERT_TRUE(took) << "a client with the token got no answer within 2 s after " << i + 1 << " flood connections";
      tokenLatencies.push_back(*took);
    }
  }
  // With the whole flood still open, clients with the token are served, and so is a request that needs
  // descriptors of its own.
  for (int k = 0; k < 5; ++k) {
    auto took = timedHealth(s.port(), 2s);
    ASSERT_TRUE(took) << "a client with the token got no answer within 2 s while the flood stood";
    tokenLatencies.push_back(*took);
  }
  peak = std::max(peak, openDescriptors(pid));
  auto listed = s.post("/v1/list", R"({"path":"a"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  EXPECT_FALSE(s.proc().wait(0ms)) << "the service ended during the flood: " << s.proc().errText();

  // A flood client hears its 403 or is closed, never anything else.
  floodTally t;
  collectAnswers(flood, t, 5s, true);
  EXPECT_EQ(t.wrong, 0);
  flood.clear();

  const int after = descriptorsReaching(pid, before, 10s);
  EXPECT_EQ(after, before) << "descriptors not given back after the flood";
  EXPECT_EQ(s.proc().errText().find("server stopped"), std::string::npos) << s.proc().errText();
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  std::sort(tokenLatencies.begin(), tokenLatencies.end());
  std::printf("[ figures  ] flood of %d connections without the token (%d with a request) against a limit of %d "
              "descriptors (%d in use before, %d at most): %zu clients with the token answered, slowest %.1f ms, "
              "median %.1f ms; flood: %d answered 403, %d closed unanswered; descriptors after %d\n",
              floodSize, waiting, static_cast<int>(serviceLimit), before, peak, tokenLatencies.size(),
              tokenLatencies.back(), tokenLatencies[tokenLatencies.size() / 2], t.answered, t.unanswered, after);
  RecordProperty("slowestTokenMillis", static_cast<int>(tokenLatencies.back()));
  RecordProperty("descriptorsAfter", after);
}

}  // namespace
}  // namespace dirgate::testing
