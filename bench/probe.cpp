// The bench's loopback client: finds free ports, waits for listeners, times start-ups and single requests,
// and holds many idle keep-alive connections open. Figures go to standard output, failures to standard
// error with exit status 1.
//   probe port                                  prints a free port on 127.0.0.1
//   probe wait PORT                             returns once something accepts on PORT (at most 10 s)
//   probe fetch PORT TOKEN TARGET [BODY]        GET (POST with a body); prints the status, then the body
//   probe time N PORT TOKEN TARGET BODY         microseconds of each of N POST requests on one connection
//   probe startup N PORT TOKEN -- CMD ARGS...   median microseconds from exec to a connection, and to the
//                                               answer of a first GET /health, over N starts of CMD
//   probe hold N PORT TOKEN                     opens N connections, sends GET /health on each, prints
//                                               "ready" and keeps them open until SIGTERM
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using clk = std::chrono::steady_clock;

// The program being started, so that neither a failure nor a SIGTERM to the probe leaves it behind.
volatile sig_atomic_t startedChild = 0;

[[noreturn]] void fail(const std::string& what) {
  if (startedChild > 0) {
    ::kill(startedChild, SIGKILL);
    ::waitpid(startedChild, nullptr, 0);
  }
  std::fprintf(stderr, "probe: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

long toNumber(std::string_view text) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) fail("not a positive number: " + std::string(text));
  return v;
}

double microsSince(clk::time_point t0) {
  return std::chrono::duration<double, std::micro>(clk::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns a connected socket, or -1 when nothing listens yet.
int tryConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failErrno("socket");
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval patience{10, 0};  // a server that stops answering fails the probe instead of stalling the bench
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return fd;
}

int connectOrFail(int port) {
  const int fd = tryConnect(port);
  if (fd < 0) failErrno("connect to port " + std::to_string(port));
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string request(std::string_view method, std::string_view target, std::string_view token, std::string_view body) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  r.append("X-Service-Proxy-Child-Token: ").append(token).append("\r\n");
  if (!body.empty() || method == "POST") {
    r.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  r.append("\r\n").append(body);
  return r;
}

// Reads one whole answer framed by Content-Length, returns its status code and, when body is given,
// stores the body there. buf keeps bytes that arrived beyond the answer.
int readAnswer(int fd, std::string& buf, std::string* body = nullptr) {
  std::size_t headEnd;
  char chunk[65536];
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) fail("connection closed before an answer");
    if (n < 0) failErrno(errno == EAGAIN ? "no answer within 10 s" : "recv");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  if (buf.size() < 12) fail("short status line");
  std::from_chars(buf.data() + 9, buf.data() + 12, status);

  std::size_t length = 0;
  std::string head = buf.substr(0, headEnd);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    std::size_t i = at + 17;
    while (i < head.size() && head[i] == ' ') ++i;
    std::from_chars(head.data() + i, head.data() + head.size(), length);
  }
  const std::size_t total = headEnd + 4 + length;
  while (buf.size() < total) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) fail("connection closed inside a body");
    if (n < 0) failErrno(errno == EAGAIN ? "no whole body within 10 s" : "recv");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  if (body != nullptr) body->assign(buf, headEnd + 4, length);
  buf.erase(0, total);
  return status;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    failErrno("bind to a free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// With two CPUs or more, the started program gets the first and the probe the last one, so the probe's
// retries never take the CPU from the start-up they time. Returns whether the probe moved.
bool splitCPUs(cpu_set_t& child, cpu_set_t& self) {
  cpu_set_t all;
  if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return false;
  int first = -1, last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &all)) continue;
    if (first < 0) first = c;
    last = c;
  }
  CPU_ZERO(&child);
  CPU_SET(first, &child);
  CPU_ZERO(&self);
  CPU_SET(last, &self);
  return true;
}

void onTerm(int) {
  if (startedChild > 0) ::kill(startedChild, SIGKILL);
  ::_exit(1);
}

void stopChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = clk::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (clk::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      startedChild = 0;
      fail("the started program ignored SIGTERM for 10 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  startedChild = 0;
}

int startup(long starts, int port, std::string_view token, char** argv) {
  cpu_set_t childCPU, selfCPU, original;
  ::sched_getaffinity(0, sizeof original, &original);
  const bool split = splitCPUs(childCPU, selfCPU);
  ::signal(SIGTERM, onTerm);
  const std::string probeRequest = request("GET", "/health", token, "");
  std::vector<double> toConnect, toAnswer;
  for (long i = 0; i < starts; ++i) {
    if (split) ::sched_setaffinity(0, sizeof childCPU, &childCPU);  // inherited by the child
    pid_t pid = 0;
    const auto t0 = clk::now();
    if (int err = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ)) {
      errno = err;
      failErrno(std::string("spawn ") + argv[0]);
    }
    startedChild = pid;
    if (split) ::sched_setaffinity(0, sizeof selfCPU, &selfCPU);

    int fd;
    while ((fd = tryConnect(port)) < 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        startedChild = 0;
        fail(std::string(argv[0]) + " exited before listening");
      }
      if (microsSince(t0) > 10e6) {
        stopChild(pid);
        fail("nothing listened within 10 s");
      }
    }
    toConnect.push_back(microsSince(t0));
    sendAll(fd, probeRequest);
    std::string buf;
    const int status = readAnswer(fd, buf);
    toAnswer.push_back(microsSince(t0));
    ::close(fd);
    if (status != 200) fail("first answer has status " + std::to_string(status));
    stopChild(pid);
  }
  ::sched_setaffinity(0, sizeof original, &original);
  std::printf("%.1f %.1f\n", median(toConnect), median(toAnswer));
  return 0;
}

int waitForListener(int port) {
  const auto t0 = clk::now();
  int fd;
  while ((fd = tryConnect(port)) < 0) {
    if (microsSince(t0) > 10e6) fail("nothing listens on port " + std::to_string(port) + " after 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return 0;
}

int fetch(int port, std::string_view token, std::string_view target, std::string_view body) {
  const int fd = connectOrFail(port);
  sendAll(fd, request(body.empty() ? "GET" : "POST", target, token, body));
  std::string buf, answer;
  const int status = readAnswer(fd, buf, &answer);
  ::close(fd);
  std::printf("%d\n%s\n", status, answer.c_str());
  return 0;
}

int timeRequests(long count, int port, std::string_view token, std::string_view target, std::string_view body) {
  const std::string req = request("POST", target, token, body);
  const int fd = connectOrFail(port);
  std::string buf;
  std::vector<double> times;
  for (long i = -1; i < count; ++i) {  // the first round warms caches and is not counted
    const auto t0 = clk::now();
    sendAll(fd, req);
    const int status = readAnswer(fd, buf);
    if (status != 200) fail("answer has status " + std::to_string(status));
    if (i >= 0) times.push_back(microsSince(t0));
  }
  ::close(fd);
  for (double t : times) std::printf("%.1f\n", t);
  return 0;
}

int hold(long count, int port, std::string_view token) {
  const std::string req = request("GET", "/health", token, "");
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    const int fd = connectOrFail(port);
    sendAll(fd, req);
    std::string buf;
    if (const int status = readAnswer(fd, buf); status != 200) fail("answer has status " + std::to_string(status));
    fds.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();  // until the bench sends SIGTERM; the connections close with the process
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> a(argv + 1, argv + argc);
  const std::string_view cmd = a.empty() ? "" : a[0];
  if (cmd == "port" && a.size() == 1) {
    std::printf("%d\n", freePort());
    return 0;
  }
  if (cmd == "wait" && a.size() == 2) return waitForListener(static_cast<int>(toNumber(a[1])));
  if (cmd == "fetch" && (a.size() == 4 || a.size() == 5)) {
    return fetch(static_cast<int>(toNumber(a[1])), a[2], a[3], a.size() == 5 ? a[4] : "");
  }
  if (cmd == "startup" && a.size() >= 6 && a[4] == "--") {
    return startup(toNumber(a[1]), static_cast<int>(toNumber(a[2])), a[3], argv + 6);
  }
  if (cmd == "time" && a.size() == 6) {
    return timeRequests(toNumber(a[1]), static_cast<int>(toNumber(a[2])), a[3], a[4], a[5]);
  }
  if (cmd == "hold" && a.size() == 4) {
    return hold(toNumber(a[1]), static_cast<int>(toNumber(a[2])), a[3]);
  }
  std::fprintf(stderr,
               "usage: probe port | probe wait PORT | probe fetch PORT TOKEN TARGET [BODY] |\n"
               "       probe time N PORT TOKEN TARGET BODY | probe startup N PORT TOKEN -- CMD ARGS... |\n"
               "       probe hold N PORT TOKEN\n");
  return 2;
}
