/*
 * Starts the built binary as a child process, captures its output and talks to it over loopback
 * with a small HTTP/1.1 client. A service picks a port, spawns a process on it and waits for the
 * listening line on standard error; each request then opens a connection, sends raw bytes and
 * parses one response. A background thread fills the captured standard error under a mutex, while
 * standard output stays in its pipe until asked for. A child's exit status is collected once and
 * then kept, which later waits and the destructor rely on.
 */
#include "tests/service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#ifndef DIRGATE_BINARY
#error "DIRGATE_BINARY must name the built binary"
#endif

namespace dirgate::testing {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads back the choice.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::optional<long> procStatusKiB(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    // The colon in the prefix keeps a field from matching a longer name. strtol then skips the
    // blanks and stops at the unit, so the sample line gives 3120.
    if (line.rfind(prefix, 0) != 0) continue;
    // "VmHWM:      3120 kB"
    return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return std::nullopt;
}

// Names starting with a dot are the directory's own entries, not descriptors. When pid is the
// calling process, the count includes the descriptor opendir holds.
int openDescriptors(int pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

int settledDescriptors(int pid) {
  int last = openDescriptors(pid);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Three repeats in a row are needed, and a change starts over: readings 9, 8, 8, 8, 8 take same
  // through 0, 1, 2, 3 and return 8. An unreadable process settles at -1 the same way.
  for (int same = 0; same < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    const int n = openDescriptors(pid);
    same = n == last ? same + 1 : 0;
    last = n;
  }
  return last;
}

process::process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int errPipe[2], outPipe[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child; the dup2 copies at 1 and
  // 2 don't inherit the flag and survive the exec.
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  std::vector<std::string> argStore{DIRGATE_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  // Pointers are taken only once argStore is complete, because growing the vector would move its
  // strings. The same holds for envStore and envp.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  // Sanitizer settings pass through so that a sanitized binary reports the same way the tests do.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR", "PATH"}) {
    // An entry in env wins over the inherited value.
    if (const char* v = ::getenv(keep); v && env.find(keep) == env.end()) envStore.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, DIRGATE_BINARY, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  errFd_ = errPipe[0];
  outFd_ = outPipe[0];
  // Reads until end of file, which comes only when no write end is left open; hence the parent
  // closed its own copies above.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n <= 0) break;
      std::scoped_lock lock(mu_);
      err_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

process::~process() {
  // A set status_ means the pid has been reaped and may belong to another process, so no signal is
  // sent then.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  // The reader uses errFd_, so it must finish before the descriptor is closed.
  if (reader_.joinable()) reader_.join();
  ::close(errFd_);
  ::close(outFd_);
}

bool process::waitForText(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The whole text is searched each time, so a match split across two reads is found, and text
  // that came before the call returns at once.
  return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

std::string process::errText() {
  std::scoped_lock lock(mu_);
  return err_;
}

// Non-blocking reads end at an empty pipe even if a writer remains. Reading drains the pipe, so a
// second call returns only newer output.
std::string process::outText() {
  std::string out;
  char buf[4096];
  int flags = ::fcntl(outFd_, F_GETFL);
  ::fcntl(outFd_, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void process::sendSignal(int sig) { ::kill(pid_, sig); }

std::optional<exitStatus> process::wait(std::chrono::milliseconds timeout) {
  // waitpid can report a child's end only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exitStatus s;
      // Exit code 3 gives code 3 and signal 0; death by SIGKILL gives code -1 and signal 9.
      if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
      status_ = s;
      // Joining here makes errText complete once wait has returned a status. mu_ must not be held,
      // since the reader needs it to finish.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    // Checked after waitpid, so a timeout of zero still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

finished runToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  process p(args, env);
  finished f;
  auto st = p.wait(30s);
  // On timeout the status keeps its defaults, code -1 and signal 0, and p's destructor kills the
  // child.
  if (st) f.status = *st;
  f.err = p.errText();
  f.out = p.outText();
  return f;
}

static bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// An absent header and one with an empty value both give an empty string; has() tells them apart.
std::string response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

bool response::has(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return true;
  return false;
}

connection::connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // A failed connect is reported through ok(), not thrown.
    fd_ = -1;
  }
}

connection::~connection() {
  if (fd_ >= 0) ::close(fd_);
}

void connection::send(std::string_view bytes) {
  log_.sent(bytes);
  while (!bytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Adds one chunk to buf_. False covers a passed deadline, end of file and errors alike.
bool connection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<response> connection::read(bool headOnly, std::chrono::milliseconds timeout) {
  // One deadline covers head and body together.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  response r;
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  if (statusLine.size() < 12) return std::nullopt;
  // In "HTTP/1.1 404 Not Found" the code is at 9 to 11 and the reason starts at 13.
  r.status = std::stoi(statusLine.substr(9, 3));
  r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // The last header line has no CRLF, as head was cut before the blank line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  // An interim 100 has no body; the final answer is left for the next read.
  if (r.status == 100) return r;
  std::size_t length = 0;
  if (r.has("Content-Length")) length = std::stoul(r.header("Content-Length"));
  // An answer to HEAD may state a length whose bytes are never sent; waiting for them would run
  // into the timeout.
  if (headOnly) length = 0;
  while (buf_.size() < length)
    if (!fill(deadline)) return std::nullopt;
  r.body = buf_.substr(0, length);
  // Bytes beyond this body stay buffered for the next read.
  buf_.erase(0, length);
  log_.received(r, headOnly);
  return r;
}

bool connection::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    // Data arriving before the close is kept, so a later read can still parse it.
    buf_.append(buf, static_cast<std::size_t>(n));
  }
}

service::service(const std::string& home, std::vector<std::string> extraArgs, std::map<std::string, std::string> env) {
  // A port found free can be taken by someone else before the child binds it: try a few.
  for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
    port_ = freePort();
    std::vector<std::string> args{"--port", std::to_string(port_)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::map<std::string, std::string> e{{"HOME", home}, {"SERVICE_PROXY_CHILD_TOKEN", std::string(token)}};
    for (const auto& [k, v] : env) e[k] = v;
    // Runs after the merge, so "<unset>" can also remove the default HOME or token.
    for (auto it = e.begin(); it != e.end();) it = it->second == "<unset>" ? e.erase(it) : std::next(it);
    proc_ = std::make_unique<process>(args, e);
    started_ = proc_->waitForText("dirgate listening");
    // Only a bind failure is worth another port; other failures end the attempts with started_
    // false.
    if (!started_ && proc_->errText().find("failed to bind") == std::string::npos) break;
  }
}

std::optional<response> service::request(const std::string& raw, bool headOnly) {
  connection c(port_);
  if (!c.ok()) return std::nullopt;
  c.send(raw);
  return c.read(headOnly);
}

std::optional<response> service::post(std::string_view path, std::string_view body) {
  std::string raw = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: " +
                    std::string(token) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body);
  return request(raw);
}

std::optional<exitStatus> service::stop(std::chrono::milliseconds timeout) {
  proc_->sendSignal(SIGTERM);
  return proc_->wait(timeout);
}

// The final CRLF is the blank line that ends the head, so extra must end its own last line.
std::string withToken(std::string_view method, std::string_view target, std::string_view extra) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nX-Service-Proxy-Child-Token: " +
         std::string(service::token) + "\r\n" + std::string(extra) + "\r\n";
}

std::string postWithToken(std::string_view target, std::string_view body) {
  // The length counts bytes: body "ab" gives "Content-Length: 2", and the body follows the blank
  // line.
  return withToken("POST", target, "Content-Length: " + std::to_string(body.size()) + "\r\n") + std::string(body);
}

}  // namespace dirgate::testing
