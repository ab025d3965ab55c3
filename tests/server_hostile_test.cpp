// The HTTP server under clients that cost it as much as they can: slow folders listed many times at once,
// chunk framing that never ends, clients without the token, and framing that could smuggle a request.
// Against the built binary on loopback; every wait and every stream of bytes is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

// A link target spelled with leading "./" elements up to 58 bytes: each costs the path walk a step, and
// a target of that length still fits in the link's inode on common file systems, so the links take no
// blocks of their own.
std::string longSpelling(const std::string& target) {
  std::string out;
  while (out.size() + 2 + target.size() <= 58) out += "./";
  return out + target;
}

// Fills the folder rel with count symbolic links to one folder. Listing it costs a status query per link,
// which makes a slow folder without a slow file system. With hops, each link reaches the folder through
// that many further links, every target spelled long, which makes each query several times dearer.
void linkFarm(const tempHome& home, const std::string& rel, int count, int hops = 0) {
  home.dir("target");
  std::string first = "target";
  for (int k = hops - 1; k >= 0; --k) {
    const std::string hop = "hop" + std::to_string(k);
    home.symlink(longSpelling(first), hop);
    first = hop;
  }
  const std::string dir = home.dir(rel);
  const std::string target = hops > 0 ? longSpelling("../" + first) : "../target";
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "/l%06d", i);
    if (::symlink(target.c_str(), (dir + name).c_str()) != 0) {
      ADD_FAILURE() << "symlink " << dir << name << ": " << std::strerror(errno);
      return;
    }
  }
}

// The number of threads of the process, from the "Threads:" line of its status; nullopt when unreadable.
std::optional<long> threadCount(int pid) { return procStatusKiB(pid, "Threads"); }

// Polls until the process has at most want threads or the timeout passes; returns the last count read.
long threadsFallingTo(int pid, long want, std::chrono::milliseconds timeout) {
  const auto deadline = steadyClock::now() + timeout;
  long n = threadCount(pid).value_or(-1);
  while (n > want && steadyClock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    n = threadCount(pid).value_or(-1);
  }
  return n;
}

// Returns, for each socket, the milliseconds after t0 at which something (an answer, or the end) first
// arrived on it; -1 for those that stayed silent until the timeout. Nothing is read.
std::vector<double> arrivals(const std::vector<int>& fds, steadyClock::time_point t0, std::chrono::milliseconds timeout) {
  std::vector<double> at(fds.size(), -1);
  const auto deadline = steadyClock::now() + timeout;
  for (std::size_t left = fds.size(); left > 0;) {
    std::vector<pollfd> p;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (at[i] >= 0) continue;
      p.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
    if (::poll(p.data(), p.size(), static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) break;
    const double now = millisSince(t0);
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (p[k].revents == 0) continue;
      at[which[k]] = now;
      --left;
    }
  }
  return at;
}

std::string listRequest(std::string_view body) { return postWithToken("/v1/list", body); }

// ---------------------------------------------------------------------------------------------------------

// Forty listings of a slow folder are still running when SIGTERM comes: the process ends by the 5-second
// deadline, cutting them off, and tears nothing down under them (the sanitizer pass runs this too).
TEST(hostileServer, shutdownEndsOnTimeWhileListingsRun) {
  tempHome home;
  const auto built = steadyClock::now();
  // Each link reaches the folder through 30 more, so that the listings outlast the deadline on any machine.
  linkFarm(home, "many", 100000, 30);
  const double buildMs = millisSince(built);
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();

  // Every listing reads and queries the whole folder before it takes its page, so a small page costs as
  // much work as a big one and keeps the answers small.
  constexpr int listings = 40;
  std::vector<std::unique_ptr<connection>> conns;
  for (int i = 0; i < listings; ++i) {
    conns.push_back(std::make_unique<connection>(s.port()));
    ASSERT_TRUE(conns.back()->ok());
  }
  for (auto& c : conns) c->send(listRequest(R"({"path":"many","limit":1})"));
  std::this_thread::sleep_for(1s);
  std::vector<int> fds;
  for (auto& c : conns) fds.push_back(c->fd());
  int answeredBefore = 0;
  for (double at : arrivals(fds, steadyClock::now(), 0ms)) answeredBefore += at >= 0;

  const auto signalled = steadyClock::now();
  s.proc().sendSignal(SIGTERM);
  auto st = s.proc().wait(15s);
  const double took = millisSince(signalled);
  ASSERT_TRUE(st) << "no exit within 15 s of SIGTERM";
  EXPECT_EQ(st->code, 0) << s.proc().errText();
  EXPECT_EQ(st->signal, 0);
  EXPECT_LT(took, 6500) << "the deadline is 5 s after the signal";
  EXPECT_GE(took, 4500) << "the listings ended before the deadline: the folder is too fast for this test";

  int answered = 0;
  for (auto& c : conns) {
    auto a = c->read(false, 100ms);
    if (!a) continue;
    ++answered;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, R"({"path":"many","entries":[{"name":"l000000","path":"many/l000000","symlink":true}],"next_offset":1})"
                       "\n");
  }
  std::printf("[ figures  ] 100000 links made in %.0f ms; %d of %d listings answered before SIGTERM, %d in all; "
              "exit %.0f ms after SIGTERM\n",
              buildMs, answeredBefore, listings, answered, took);
  RecordProperty("exitMillisAfterSignal", static_cast<int>(took));
  RecordProperty("listingsAnswered", answered);
}

// A stat does not wait behind big listings that run at the same time, and the threads the burst needed
// end once it is over.
TEST(hostileServer, statIsNotQueuedBehindListings) {
  tempHome home;
  linkFarm(home, "many", 30000);
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();
  ASSERT_TRUE(s.request(withToken("GET", "/health")));
  // Threads start and end around the line the test waited for: count once the number holds still.
  long idleThreads = -1;
  for (int same = 0, i = 0; same < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    const long now = threadCount(pid).value_or(-1);
    same = now == idleThreads ? same + 1 : 0;
    idleThreads = now;
  }
  ASSERT_GT(idleThreads, 0);

  constexpr int listings = 12;
  std::vector<std::unique_ptr<connection>> conns;
  for (int i = 0; i <= listings; ++i) {
    conns.push_back(std::make_unique<connection>(s.port()));
    ASSERT_TRUE(conns.back()->ok());
  }
  const auto t0 = steadyClock::now();
  for (int i = 0; i < listings; ++i) conns[i]->send(listRequest(R"({"path":"many"})"));
  connection& stat = *conns[listings];
  stat.send(postWithToken("/v1/stat", R"({"path":"many"})"));
  std::this_thread::sleep_for(50ms);
  const long busyThreads = threadCount(pid).value_or(-1);

  std::vector<int> fds;
  for (auto& c : conns) fds.push_back(c->fd());
  const std::vector<double> at = arrivals(fds, t0, 30s);
  const double statMs = at[listings];
  ASSERT_GE(statMs, 0) << "no answer to the stat";
  double firstListMs = -1, lastListMs = -1;
  for (int i = 0; i < listings; ++i) {
    ASSERT_GE(at[i], 0) << "no answer to listing " << i;
    firstListMs = firstListMs < 0 ? at[i] : std::min(firstListMs, at[i]);
    lastListMs = std::max(lastListMs, at[i]);
  }
  EXPECT_LT(statMs, firstListMs) << "the stat waited for a listing";
  for (int i = 0; i < listings; ++i) {
    auto a = conns[i]->read(false, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  auto a = stat.read(false, 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"path":"many","exists":true,"is_dir":true,"writable":true})" "\n");

  // Threads that served the burst end after a few idle seconds.
  const auto over = steadyClock::now();
  const long after = threadsFallingTo(pid, idleThreads, 12s);
  const double fallMs = millisSince(over);
  EXPECT_EQ(after, idleThreads) << "threads of the burst outlived it";
  std::printf("[ figures  ] %d listings of 30000 links and one stat: stat answered after %.1f ms, listings after "
              "%.1f to %.1f ms; threads idle %ld, during the burst %ld, back to %ld after %.0f ms\n",
              listings, statMs, firstListMs, lastListMs, idleThreads, busyThreads, after, fallMs);
  RecordProperty("statMillis", static_cast<int>(statMs));
  RecordProperty("firstListingMillis", static_cast<int>(firstListMs));
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// ---------------------------------------------------------------------------------------------------------

// Sends head, then unit over and over, until offered bytes have gone out, the server ends the connection,
// a send fails or the timeout passes; reads whatever comes back meanwhile.
struct flood {
  std::uint64_t sent = 0;
  bool ended = false;  // the server closed or reset the connection
  std::string reply;
};
flood sendEndlessly(int port, const std::string& head, const std::string& unit, std::uint64_t offered,
                    std::chrono::milliseconds timeout) {
  flood f;
  connection c(port);
  if (!c.ok()) return f;
  const int fd = c.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string_view pending = head;
  const auto deadline = steadyClock::now() + timeout;
  while (f.sent < offered && !f.ended) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
    if (wait.count() <= 0) break;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(wait.count(), 100))) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        f.reply.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        f.ended = true;
      }
      continue;
    }
    if (p.revents & POLLOUT) {
      if (pending.empty()) pending = unit;
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        f.sent += static_cast<std::uint64_t>(n);
        pending.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        f.ended = true;
      }
    }
  }
  return f;
}

// Chunk framing whose line, extension or trailer section never ends counts against the limits the server
// has anyway: the connection ends and the process keeps nothing of it, with or without the token.
TEST(hostileServer, endlessChunkFramingIsCutOff) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const int pid = s.proc().pid();
  constexpr std::uint64_t offered = 64 << 20;
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string unitOfA(64 << 10, 'a');
  std::string unitOfFields;
  while (unitOfFields.size() < (64 << 10)) unitOfFields += "X-T: a\r\n";

  struct framing {
    std::string name;
    std::string start;  // the body's first bytes, before the endless part
    std::string unit;   // repeated without end
    std::string end;    // what would complete the body, for the warm-up
  };
  const std::string hold = R"({"id":"t","hold":false})";
  char holdChunk[64];
  std::snprintf(holdChunk, sizeof holdChunk, "%zx\r\n%s\r\n", hold.size(), hold.c_str());
  const std::vector<framing> framings = {
      {"chunk extension", "1;", unitOfA, "\r\n{\r\n0\r\n\r\n"},
      {"trailer field", holdChunk + std::string("0\r\nX-T: "), unitOfA, "\r\n\r\n"},
      {"many trailer fields", holdChunk + std::string("0\r\n"), unitOfFields, "\r\n"},
  };
  struct client {
    std::string name, head;
  };
  const std::vector<client> clients = {
      {"without the token", "POST /v1/keepalive HTTP/1.1\r\nHost: x\r\n" + chunked + "\r\n"},
      {"keep-alive with the token", withToken("POST", "/v1/keepalive", chunked)},
      {"stat with the token", withToken("POST", "/v1/stat", chunked)},
  };

  // The same requests completed first, so that workers and buffers exist before the measurement.
  for (const framing& f : framings)
    for (const client& c : clients) ASSERT_TRUE(s.request(c.head + f.start + f.unit.substr(0, 16) + f.end)) << f.name;
  const auto before = procStatusKiB(pid, "VmHWM");
  ASSERT_TRUE(before);

  std::uint64_t most = 0;
  for (const framing& f : framings) {
    for (const client& c : clients) {
      SCOPED_TRACE(f.name + ", " + c.name);
      const flood got = sendEndlessly(s.port(), c.head + f.start, f.unit, offered, 20s);
      EXPECT_TRUE(got.ended) << "the connection still stood after " << got.sent << " bytes";
      EXPECT_LT(got.sent, offered);
      most = std::max(most, got.sent);
      if (c.head.find("X-Service-Proxy-Child-Token") == std::string::npos) {
        EXPECT_EQ(got.reply.substr(0, 12), "HTTP/1.1 403") << got.reply;
      } else if (!got.reply.empty() && got.reply.find("\r\nConnection: close\r\n") == std::string::npos) {
        // An endpoint that has its JSON may answer before the endless part arrives; that answer cannot know
        // the connection will end, so it is the endpoint's own success. Any other answer says it ends.
        EXPECT_EQ(got.reply.substr(0, 12), "HTTP/1.1 200") << got.reply;
        EXPECT_NE(got.reply.find(R"({"holds":0})"), std::string::npos) << got.reply;
      }
    }
  }
  const auto after = procStatusKiB(pid, "VmHWM");
  ASSERT_TRUE(after);
  // The bound leaves room for a sanitizer build, whose allocator keeps freed buffers resident for a while.
  EXPECT_LT(*after - *before, 8 * 1024) << "peak resident memory grew from " << *before << " KiB to " << *after << " KiB";
  EXPECT_FALSE(s.proc().wait(0ms));
  auto r = s.request(withToken("GET", "/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, healthBody);
  std::printf("[ figures  ] endless chunk framing: at most %llu bytes sent (socket buffers included) before the "
              "connection ended; VmHWM %ld KiB before, %ld KiB after\n",
              static_cast<unsigned long long>(most), *before, *after);
  RecordProperty("VmHWMGrowthKiB", static_cast<int>(*after - *before));
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// ---------------------------------------------------------------------------------------------------------

// A client without the token is answered as soon as its head is in, none of its body is waited for, and
// its connection ends: it cannot hold a descriptor. An authorised client's idle connection stays.
TEST(hostileServer, clientWithoutTheTokenIsAnsweredAtTheHeadAndDismissed) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const std::string huge = "Content-Length: " + std::to_string(std::uint64_t{1} << 30) + "\r\n";
  struct row {
    std::string name, raw;
  };
  const std::vector<row> rows = {
      {"a gigabyte declared, only the head sent", "POST /v1/ensure_project HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n"},
      {"waiting for 100 Continue", "POST /v1/ensure_project HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + huge + "\r\n"},
      {"no body, an authorised request pipelined behind",
       "GET /health HTTP/1.1\r\nHost: x\r\n\r\n" + withToken("GET", "/health")},
      {"the wrong token", "GET /health HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: wrong\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connection c(s.port());
    ASSERT_TRUE(c.ok());
    const auto t0 = steadyClock::now();
    c.send(r.raw);
    auto a = c.read(false, 5s);
    const double ms = millisSince(t0);
    ASSERT_TRUE(a) << "no answer with only the head sent";
    EXPECT_EQ(a->status, 403) << "the first answer must be the refusal, not a 100 Continue";
    EXPECT_EQ(a->body, forbiddenBody);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer(3s)) << "the connection outlived its 403";
    EXPECT_FALSE(c.read(false, 200ms)) << "a request after the refused one was answered";
    std::printf("[ figures  ] without the token, %s: 403 after %.1f ms\n", r.name.c_str(), ms);
  }

  connection kept(s.port());
  kept.send(withToken("GET", "/health"));
  auto a = kept.read(false, 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_FALSE(kept.closedByPeer(1500ms)) << "an authorised idle keep-alive connection was closed";
  kept.send(withToken("GET", "/health"));
  a = kept.read(false, 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, healthBody);
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// HTTP/1.0 has no transfer codings, so a Transfer-Encoding there leaves the body's end unknown: the
// request is refused and the connection ends, and nothing of the body is taken as a request.
TEST(hostileServer, http10WithTransferEncodingIsRefused) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  const std::string token = "X-Service-Proxy-Child-Token: " + std::string(service::token) + "\r\n";
  const std::string hold = R"({"id":"smuggled","hold":true})";
  char chunk[64];
  std::snprintf(chunk, sizeof chunk, "%zx\r\n%s\r\n0\r\n\r\n", hold.size(), hold.c_str());
  struct row {
    std::string name, raw;
  };
  const std::vector<row> rows = {
      {"chunked keep-alive body", "POST /v1/keepalive HTTP/1.0\r\nHost: x\r\n" + token +
                                      "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk},
      {"a request hidden in the body", "POST /v1/keepalive HTTP/1.0\r\n" + token +
                                           "Connection: keep-alive\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                                           withToken("GET", "/health")},
      {"health, chunked", "GET /health HTTP/1.0\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connection c(s.port());
    c.send(r.raw);
    auto a = c.read(false, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    EXPECT_EQ(a->body, "") << "an endpoint answered";
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer(3s)) << "the connection stayed";
    EXPECT_FALSE(c.read(false, 200ms)) << "bytes of the body were answered as a request";
  }
  auto holds = s.post("/v1/keepalive", R"({"id":"probe","hold":false})");
  ASSERT_TRUE(holds);
  EXPECT_EQ(holds->body, "{\"holds\":0}\n") << "a refused body set a hold";
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// The server answers OPTIONS * itself after at most 4096 body bytes: a body of exactly that size is read
// and the connection carries on; one byte more stays unread, so the connection ends after the answer,
// even when every byte is already there.
TEST(hostileServer, optionsStarReadsAtMost4096BodyBytes) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}, std::size_t{8192}}) {
    SCOPED_TRACE(size);
    connection c(s.port());
    const bool fits = size <= 4096;
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x') +
           withToken("GET", "/health"));
    auto a = c.read(false, 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("Content-Length"), "0");
    if (fits) {
      EXPECT_NE(a->header("Connection"), "close");
      auto next = c.read(false, 5s);
      ASSERT_TRUE(next) << "the connection did not carry the next request";
      EXPECT_EQ(next->body, healthBody);
    } else {
      EXPECT_EQ(a->header("Connection"), "close") << "the server read past 4096 body bytes";
      EXPECT_TRUE(c.closedByPeer(3s));
    }
  }
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace dirgate::testing
