// The binary under a supervisor that holds its listening socket: the socket handed over as descriptor 3
// (LISTEN_PID, LISTEN_FDS), the refusals of a socket that does not fit, the READY=1 and STOPPING=1
// messages, systemd-socket-activate, and requests that wait in the backlog while no instance runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

// A socket held by the test: TCP on address (host order) at an ephemeral port, listening when asked.
class heldSocket {
 public:
  explicit heldSocket(std::uint32_t address = INADDR_LOOPBACK, bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 64), 0) << std::strerror(errno);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~heldSocket() { ::close(fd_); }
  heldSocket(const heldSocket&) = delete;
  heldSocket& operator=(const heldSocket&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits until the file holds what at least n times; false after the timeout.
bool waitForCount(const std::string& path, std::string_view what, std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count(readFile(path), what) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::map<std::string, std::string> serviceEnv(const std::string& home) {
  return {{"HOME", home}, {"SERVICE_PROXY_CHILD_TOKEN", std::string(service::token)}};
}

struct spawnOptions {
  std::vector<std::string> argv;             // the program's path first
  std::map<std::string, std::string> env;    // the whole environment, sanitizer settings added
  int socket = -1;                           // becomes descriptor 3; -1 leaves 3 closed
  bool listenPid = false;                    // set LISTEN_PID to the child's own process id
  bool execPid = false;                      // set SYSTEMD_EXEC_PID to the child's own process id
  std::string logPath;                       // standard error is appended here
};

// Writes the decimal digits of pid and a NUL at out; async-signal-safe.
void writePid(char* out, pid_t pid) {
  char digits[20];
  int n = 0;
  for (; pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

// Starts a program the way a supervisor does: fork, then in the child only async-signal-safe calls
// (the test process has threads) to place the socket at 3, name its own pid and exec.
pid_t spawn(const spawnOptions& o) {
  std::vector<std::string> envStore;
  for (const auto& [k, v] : o.env) envStore.push_back(k + "=" + v);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR", "PATH"}) {
    if (const char* v = ::getenv(keep); v && !o.env.contains(keep)) envStore.push_back(std::string(keep) + "=" + v);
  }
  // The digits are written in the child.
  std::string pidVar = "LISTEN_PID=" + std::string(20, '\0');
  std::string execPidVar = "SYSTEMD_EXEC_PID=" + std::string(20, '\0');
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  if (o.listenPid) envp.push_back(pidVar.data());
  if (o.execPid) envp.push_back(execPidVar.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = o.argv;
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int logFd = ::open(o.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(logFd, 0) << o.logPath;

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(logFd, 2);  // first: the log file may be descriptor 3 itself
    if (o.socket < 0) {
      ::close(3);
    } else if (o.socket == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(o.socket, 3);
    }
    if (o.listenPid) writePid(pidVar.data() + std::strlen("LISTEN_PID="), ::getpid());
    if (o.execPid) writePid(execPidVar.data() + std::strlen("SYSTEMD_EXEC_PID="), ::getpid());
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  return pid;
}

// Waits for the child to end; nullopt on timeout.
std::optional<exitStatus> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      exitStatus s;
      if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
      return s;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// A child that is killed unless it has been waited for.
struct child {
  explicit child(pid_t p) : pid(p) {}
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  pid_t pid = -1;
  std::optional<exitStatus> status;
  std::optional<exitStatus> wait(std::chrono::milliseconds timeout = 10s) {
    if (!status) status = waitFor(pid, timeout);
    return status;
  }
  ~child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      waitFor(pid, 5s);
    }
  }
};

// The dirgate binary on the held socket, with LISTEN_FDS=1 and its own pid, unless env says otherwise.
pid_t startOnSocket(int socket, int port, const std::string& home, const std::string& logPath,
                    std::vector<std::string> extraArgs = {}, std::map<std::string, std::string> extraEnv = {}) {
  spawnOptions o;
  o.argv = {DIRGATE_BINARY, "--port", std::to_string(port)};
  o.argv.insert(o.argv.end(), extraArgs.begin(), extraArgs.end());
  o.env = serviceEnv(home);
  o.env["LISTEN_FDS"] = "1";
  for (const auto& [k, v] : extraEnv) o.env[k] = v;
  o.socket = socket;
  o.listenPid = !extraEnv.contains("LISTEN_PID");
  o.logPath = logPath;
  return spawn(o);
}

// Sends GET /health on a fresh connection; returns what went wrong, or nothing when it was answered 200.
std::optional<std::string> askHealth(int port) {
  connection c(port);
  if (!c.ok()) return "connection refused";
  c.send(withToken("GET", "/health"));
  std::optional<response> r = c.read();
  if (!r) return "no answer: the connection was reset or closed";
  if (r->status != 200) return "status " + std::to_string(r->status);
  return std::nullopt;
}

// A datagram socket under an abstract name, as a supervisor's NOTIFY_SOCKET.
class notifyReceiver {
 public:
  notifyReceiver() {
    std::random_device rd;
    name_ = "dirgate-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name_.data(), name_.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  }
  ~notifyReceiver() { ::close(fd_); }
  std::string variable() const { return "@" + name_; }
  // The next datagram; empty when none came within the timeout.
  std::string next(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Whether the connection has neither data nor an end to read within the time.
bool silentFor(int fd, std::chrono::milliseconds time) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
}

// The supervisor written for the test: it holds the listening socket, starts an instance whenever a
// connection waits and none runs, and notes how each instance ended.
class supervisor {
 public:
  supervisor(const heldSocket& s, std::string home, std::string logPath, std::vector<std::string> extraArgs = {})
      : socket_(s), home_(std::move(home)), logPath_(std::move(logPath)), extraArgs_(std::move(extraArgs)),
        loop_([this] { run(); }) {}
  ~supervisor() {
    stop_ = true;
    loop_.join();
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      if (!waitFor(child_, 10s)) {
        ::kill(child_, SIGKILL);
        waitFor(child_, 5s);
      }
    }
  }
  // The running instance's pid, or -1.
  pid_t current() {
    std::scoped_lock lock(mu_);
    return child_;
  }
  int starts() {
    std::scoped_lock lock(mu_);
    return starts_;
  }
  std::vector<exitStatus> ended() {
    std::scoped_lock lock(mu_);
    return ended_;
  }

 private:
  void run() {
    while (!stop_) {
      if (current() < 0) {
        pollfd p{socket_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) == 1 && !stop_) {
          const pid_t pid = startOnSocket(socket_.fd(), socket_.port(), home_, logPath_, extraArgs_);
          std::scoped_lock lock(mu_);
          child_ = pid;
          ++starts_;
        }
        continue;
      }
      int st = 0;
      if (::waitpid(child_, &st, WNOHANG) == child_) {
        exitStatus e;
        if (WIFEXITED(st)) e.code = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) e.signal = WTERMSIG(st);
        std::scoped_lock lock(mu_);
        ended_.push_back(e);
        child_ = -1;
        continue;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  const heldSocket& socket_;
  const std::string home_, logPath_;
  const std::vector<std::string> extraArgs_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards child_, starts_, ended_
  pid_t child_ = -1;
  int starts_ = 0;
  std::vector<exitStatus> ended_;
  std::thread loop_;  // last: it starts once everything above is set
};

TEST(inheritedSocket, servesOnTheSocketAndLeavesItListeningForTheNext) {
  tempHome home, logs;
  const std::string log = logs.abs("err");
  heldSocket s;
  child a{startOnSocket(s.fd(), s.port(), home.path(), log)};
  ASSERT_TRUE(waitForCount(log, "dirgate listening", 1, 10s)) << readFile(log);
  // Holding the port ourselves, a bind of its own would have failed: the answer comes through our socket.
  EXPECT_EQ(askHealth(s.port()), std::nullopt);
  ::kill(a.pid, SIGTERM);
  auto st = a.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  // The exit left the socket listening: a connection still completes and waits in the backlog.
  connection waiting(s.port());
  EXPECT_TRUE(waiting.ok());
  EXPECT_EQ(readFile(log).find("ERROR"), std::string::npos) << readFile(log);
}

// A request that arrives once the shutdown has begun is neither accepted nor refused: it waits in the
// backlog of the held socket and the next instance answers it. STOPPING=1 says that the instance takes no
// more connections, so connections made the moment it arrives, as fast as they can be made, must stay in
// the backlog. A notice sent ahead of that loses the race only now and then: several instances in a row
// try it.
TEST(inheritedSocket, aRequestArrivingDuringTheShutdownIsAnsweredByTheNextInstance) {
  tempHome home, logs;
  const std::string log = logs.abs("err");
  heldSocket s;
  notifyReceiver notes;
  constexpr int rounds = 8, lates = 20;
  const std::string ka = R"({"id":"slow","hold":true})";
  std::vector<std::unique_ptr<connection>> late;  // made during the last shutdown, for the next instance
  auto answered = [&late] {
    int n = 0;
    for (auto& c : late) n += !silentFor(c->fd(), 0ms);
    return n;
  };
  auto answerWaiting = [&late, &log] {
    for (std::size_t i = 0; i < late.size(); ++i) {
      auto r = late[i]->read();
      ASSERT_TRUE(r) << "the next instance did not answer late request " << i << "\n" << readFile(log);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "{\"ok\":true}\n");
    }
    late.clear();
  };
  int taken = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("instance " + std::to_string(round + 1));
    child a{startOnSocket(s.fd(), s.port(), home.path(), log, {}, {{"NOTIFY_SOCKET", notes.variable()}})};
    ASSERT_EQ(notes.next(), "READY=1") << readFile(log);
    EXPECT_TRUE(waitForCount(log, "dirgate listening", static_cast<std::size_t>(round) + 1, 0ms))
        << "READY=1 came before the service accepted";
    ASSERT_NO_FATAL_FAILURE(answerWaiting());

    // A request whose body is still on its way keeps the instance draining; the 100 Continue shows that
    // its head is in.
    connection slow(s.port());
    slow.send(withToken("POST", "/v1/keepalive",
                        "Expect: 100-continue\r\nContent-Length: " + std::to_string(ka.size()) + "\r\n"));
    auto go = slow.read();
    ASSERT_TRUE(go);
    ASSERT_EQ(go->status, 100);
    ::kill(a.pid, SIGTERM);
    ASSERT_EQ(notes.next(), "STOPPING=1");
    for (int i = 0; i < lates; ++i) {
      late.push_back(std::make_unique<connection>(s.port()));
      ASSERT_TRUE(late.back()->ok()) << "refused during the shutdown";
      late.back()->send(withToken("GET", "/health"));
    }
    // Whatever the stopping instance took has its answer by now.
    std::this_thread::sleep_for(200ms);
    const int tookNow = answered();
    EXPECT_EQ(tookNow, 0) << "the stopping instance took late requests";
    taken += tookNow;

    slow.send(ka);
    auto done = slow.read();
    ASSERT_TRUE(done) << "the request in progress got no answer";
    EXPECT_EQ(done->status, 200);
    ::shutdown(slow.fd(), SHUT_WR);  // the server's lingering read ends with this, not with its own timeout
    auto st = a.wait();
    ASSERT_TRUE(st) << "the instance did not end";
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(answered(), tookNow) << "late requests were answered or reset by an instance that is gone";
  }
  child b{startOnSocket(s.fd(), s.port(), home.path(), log)};
  answerWaiting();
  std::printf("[ figures  ] %d of %d requests made on STOPPING=1 were taken by the stopping instance\n", taken,
              rounds * lates);
  ::kill(b.pid, SIGTERM);
  EXPECT_TRUE(b.wait());
}

// Instances stopped one after another while clients keep sending: each request is answered by the
// instance that took it or waits in the backlog for the next, so none is refused, reset or left unanswered.
TEST(inheritedSocket, noRequestIsLostWhileInstancesStopAndStart) {
  tempHome home, logs;
  const std::string log = logs.abs("err");
  heldSocket s;
  supervisor sup(s, home.path(), log);
  std::atomic<bool> done{false};
  std::mutex mu;  // guards asked, failures
  int asked = 0;
  std::vector<std::string> failures;
  auto client = [&] {
    while (!done) {
      std::optional<std::string> wrong = askHealth(s.port());
      std::scoped_lock lock(mu);
      ++asked;
      if (wrong) failures.push_back(*wrong);
    }
  };
  std::thread c1(client), c2(client);
  constexpr int stops = 25;
  int stopped = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (stopped < stops && std::chrono::steady_clock::now() < deadline) {
    const pid_t pid = sup.current();
    if (pid < 0 || !waitForCount(log, "dirgate listening", static_cast<std::size_t>(stopped) + 1, 0ms)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * (stopped % 5)));
    ::kill(pid, SIGTERM);
    ++stopped;
    while (sup.current() == pid && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(200ms);
  done = true;
  c1.join();
  c2.join();
  EXPECT_EQ(stopped, stops);
  std::scoped_lock lock(mu);
  EXPECT_GT(asked, stops * 4);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << asked << " requests failed, the first: "
                                << failures.front();
  for (const exitStatus& e : sup.ended()) EXPECT_EQ(e.code, 0);
  std::printf("%d requests across %d instances\n", asked, sup.starts());
}

// Scale to zero with the shortest idle period the command line allows: requests before, during and after
// two idle exits are all answered. Requests with a wrong token are answered 403 and are no activity, so
// one client sends them all along without keeping the service up; the proxy's own requests come at the
// start, right after each exit and at the end. Takes two idle periods and a little more.
TEST(scaleToZero, everyRequestIsAnsweredAcrossTwoIdleExits) {
  tempHome home, logs;
  const std::string log = logs.abs("err");
  heldSocket s;
  supervisor sup(s, home.path(), log, {"--idle-minutes", "1"});
  std::mutex mu;  // guards asked, failures
  int asked = 0;
  std::vector<std::string> failures;
  auto note = [&](std::optional<std::string> wrong) {
    std::scoped_lock lock(mu);
    ++asked;
    if (wrong) failures.push_back(*wrong);
  };
  auto proxyRequest = [&] { note(askHealth(s.port())); };
  std::atomic<bool> done{false};
  std::thread stranger([&] {
    while (!done) {
      connection c(s.port());
      std::optional<std::string> wrong;
      if (!c.ok()) {
        wrong = "connection refused";
      } else {
        c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: wrong\r\n\r\n");
        std::optional<response> r = c.read();
        if (!r) wrong = "no answer: the connection was reset or closed";
        else if (r->status != 403) wrong = "status " + std::to_string(r->status) + " to a wrong token";
      }
      note(wrong);
      std::this_thread::sleep_for(20ms);
    }
  });

  proxyRequest();
  for (std::size_t exits = 1; exits <= 2; ++exits) {
    EXPECT_TRUE(waitForCount(log, "idle; shutting down", exits, 100s)) << readFile(log);
    for (int i = 0; i < 5; ++i) proxyRequest();
  }
  proxyRequest();
  done = true;
  stranger.join();

  std::scoped_lock lock(mu);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << asked << " requests failed, the first: "
                                << failures.front();
  const std::string err = readFile(log);
  EXPECT_EQ(count(err, "[dirgate] INFO idle; shutting down\n"), 2u) << err;
  EXPECT_EQ(sup.starts(), 3) << err;
  const std::vector<exitStatus> ended = sup.ended();
  EXPECT_EQ(ended.size(), 2u);
  for (const exitStatus& e : ended) EXPECT_EQ(e.code, 0);
  std::printf("%d requests, %d instances\n", asked, sup.starts());
}

// Every descriptor or variable that does not fit ends the start with exit code 1 and one ERROR line
// that says what is wrong.
TEST(inheritedSocket, refusesWhatDoesNotFit) {
  tempHome home, logs;
  const int port = freePort();
  heldSocket otherPort;
  heldSocket otherAddress(0x7f000002);  // 127.0.0.2
  heldSocket notListening(INADDR_LOOPBACK, false);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string prefix = "[dirgate] ERROR cannot use the inherited socket [port: ";
  struct row {
    std::string what;
    int socket;       // placed at 3; -1 for nothing there
    int port;         // --port
    std::map<std::string, std::string> env;
    std::string error;
  };
  const std::vector<row> rows = {
      {"not a socket", devNull, port, {}, "descriptor 3 is not a socket"},
      {"another port", otherPort.fd(), port, {},
       "descriptor 3 is bound to 127.0.0.1:" + std::to_string(otherPort.port()) + ", not to 127.0.0.1:" +
           std::to_string(port)},
      {"another address", otherAddress.fd(), otherAddress.port(), {},
       "descriptor 3 is bound to 127.0.0.2:" + std::to_string(otherAddress.port()) + ", not to 127.0.0.1:" +
           std::to_string(otherAddress.port())},
      {"not listening", notListening.fd(), notListening.port(), {}, "descriptor 3 is a TCP socket that is not listening"},
      {"nothing at 3", -1, port, {}, "descriptor 3 is not open"},
      {"two sockets", otherPort.fd(), otherPort.port(), {{"LISTEN_FDS", "2"}},
       "LISTEN_FDS is 2; only one listening socket can be served"},
      {"a process id that is none", otherPort.fd(), otherPort.port(), {{"LISTEN_PID", "me"}},
       "LISTEN_PID is not a process id: \"me\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string log = logs.abs(std::to_string(&r - rows.data()));
    child c{startOnSocket(r.socket, r.port, home.path(), log, {}, r.env)};
    auto st = c.wait();
    ASSERT_TRUE(st) << readFile(log);
    EXPECT_EQ(st->code, 1);
    const std::string err = readFile(log);
    EXPECT_NE(err.find(prefix + std::to_string(r.port) + ", error: " + r.error + "]\n"), std::string::npos) << err;
    EXPECT_EQ(count(err, "\n"), 1u) << err;
  }
  ::close(devNull);
}

// A listening socket that fails for good (here the supervisor's own, shut down under the service, so
// that accept fails with EINVAL) ends the accept loop with an error that no retry mends. The service
// logs it and takes the road it takes after a signal: idle connections close, the request already taken
// is answered, and the process exits with 0.
TEST(inheritedSocket, aListenerThatFailsForGoodEndsServingThroughTheShutdown) {
  tempHome home, logs;
  const std::string log = logs.abs("err");
  heldSocket s;
  child a{startOnSocket(s.fd(), s.port(), home.path(), log)};
  ASSERT_TRUE(waitForCount(log, "dirgate listening", 1, 10s)) << readFile(log);
  // Both connections have been taken from the backlog: each has had an answer.
  connection idle(s.port()), taken(s.port());
  for (connection* c : {&idle, &taken}) {
    c->send(withToken("GET", "/health"));
    auto r = c->read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  // The 100 Continue shows that the server has the next request's head and waits for its body.
  const std::string hold = R"({"id":"taken","hold":false})";
  taken.send(withToken("POST", "/v1/keepalive",
                       "Expect: 100-continue\r\nContent-Length: " + std::to_string(hold.size()) + "\r\n"));
  auto go = taken.read();
  ASSERT_TRUE(go);
  ASSERT_EQ(go->status, 100);

  ASSERT_EQ(::shutdown(s.fd(), SHUT_RD), 0) << std::strerror(errno);
  EXPECT_TRUE(waitForCount(log, "[dirgate] ERROR server stopped [error: Invalid argument]\n", 1, 5s)) << readFile(log);
  EXPECT_TRUE(idle.closedByPeer(2s)) << "the idle connection outlived the failure";
  EXPECT_FALSE(a.wait(0ms)) << "the process ended with a request in progress";
  taken.send(hold);
  auto r = taken.read();
  ASSERT_TRUE(r) << "the request in progress got no answer\n" << readFile(log);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"holds\":0}\n");
  EXPECT_EQ(r->header("Connection"), "close");
  auto st = a.wait(5s);
  ASSERT_TRUE(st) << "no exit after the failure";
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(st->signal, 0);
  EXPECT_EQ(count(readFile(log), "ERROR"), 1u) << readFile(log);
}

// Variables meant for another process are none of ours: the service binds its port as usual.
TEST(inheritedSocket, ignoresVariablesMeantForAnotherProcess) {
  tempHome home;
  service s(home.path(), {}, {{"LISTEN_PID", "1"}, {"LISTEN_FDS", "1"}});
  ASSERT_TRUE(s.started()) << s.proc().errText();
  EXPECT_EQ(askHealth(s.port()), std::nullopt);
  auto st = s.stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// A proxy that runs as a notify-type unit passes NOTIFY_SOCKET and its own SYSTEMD_EXEC_PID on to every
// process it starts: messages from those would read as the proxy's own, and STOPPING=1 would stop its
// unit. Only the process the supervisor started, or one started without SYSTEMD_EXEC_PID, sends them.
TEST(notifySocket, onlyTheProcessTheSupervisorStartedIsHeard) {
  tempHome home, logs;
  const std::string parent = std::to_string(::getpid());
  struct row {
    std::string what;
    std::optional<std::string> execPid;  // "self" for the child's own pid; nullopt leaves it unset
    bool usable;                         // NOTIFY_SOCKET names the receiver, else an address that is none
    bool heard;
  };
  const std::vector<row> rows = {
      {"the unit's own start", "self", true, true},
      {"started without SYSTEMD_EXEC_PID", std::nullopt, true, true},
      {"inherited from the supervised proxy", parent, true, false},
      {"inherited, and unusable here", parent, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    notifyReceiver notes;
    const std::string log = logs.abs(std::to_string(&r - rows.data()));
    const int port = freePort();
    spawnOptions o;
    o.argv = {DIRGATE_BINARY, "--port", std::to_string(port)};
    o.env = serviceEnv(home.path());
    o.env["NOTIFY_SOCKET"] = r.usable ? notes.variable() : "run/notify";
    if (r.execPid && *r.execPid != "self") o.env["SYSTEMD_EXEC_PID"] = *r.execPid;
    o.execPid = r.execPid == "self";
    o.logPath = log;
    child c{spawn(o)};
    ASSERT_TRUE(waitForCount(log, "dirgate listening", 1, 10s)) << readFile(log);
    EXPECT_EQ(askHealth(port), std::nullopt);
    ::kill(c.pid, SIGTERM);
    auto st = c.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    // The process has ended: whatever it sent is queued by now.
    if (r.heard) {
      EXPECT_EQ(notes.next(1s), "READY=1");
      EXPECT_EQ(notes.next(1s), "STOPPING=1");
    } else {
      EXPECT_EQ(notes.next(200ms), "");
    }
    EXPECT_EQ(readFile(log).find("WARN"), std::string::npos) << readFile(log);
  }
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    if (::access((std::string(dirs.substr(0, colon)) + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

TEST(socketActivate, startsTheServiceOnTheSocketItHolds) {
  if (!onPath("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is not installed (Debian package systemd)";
  tempHome home, logs;
  const std::string log = logs.abs("err");
  // A port found free can be taken before the tool binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = freePort();
    spawnOptions o;
    o.argv = {"/usr/bin/env", "systemd-socket-activate", "--listen=127.0.0.1:" + std::to_string(port),
              "--setenv=HOME=" + home.path(), "--setenv=SERVICE_PROXY_CHILD_TOKEN=" + std::string(service::token)};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (::getenv(keep)) o.argv.push_back(std::string("--setenv=") + keep);
    }
    o.argv.insert(o.argv.end(), {DIRGATE_BINARY, "--port", std::to_string(port)});
    o.env = {};
    o.logPath = log;
    child c{spawn(o)};
    // The tool may wait for the first connection before it starts the service: the request starts it.
    std::optional<std::string> wrong = "not asked";
    for (int i = 0; i < 100 && wrong; ++i) {
      wrong = askHealth(port);
      if (wrong) std::this_thread::sleep_for(50ms);
      if (c.wait(0ms)) break;
    }
    if (wrong && readFile(log).find("Address already in use") != std::string::npos) continue;
    EXPECT_EQ(wrong, std::nullopt) << readFile(log);
    // The line comes after the server has started serving, so it may follow the answer.
    EXPECT_TRUE(waitForCount(log, "[dirgate] INFO dirgate listening [port: " + std::to_string(port), 1, 5s))
        << readFile(log);
    ::kill(c.pid, SIGTERM);
    auto st = c.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << readFile(log);
    return;
  }
  FAIL() << "no free port could be held\n" << readFile(log);
}

}  // namespace
}  // namespace dirgate::testing
