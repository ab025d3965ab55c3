// Black-box test helpers: the built binary started as the proxy starts it, on a free loopback port,
// and a raw HTTP/1.1 client. Every wait has a timeout, so a hang fails the test instead of stalling it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/answer_log.h"

namespace dirgate::testing {

using namespace std::chrono_literals;

using steadyClock = std::chrono::steady_clock;

// Bodies of the answers most tests expect.
inline const std::string healthBody = "{\"ok\":true}\n";
inline const std::string forbiddenBody = "{\"error\":\"forbidden\"}\n";

// Returns the milliseconds passed since t0.
inline double millisSince(steadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(steadyClock::now() - t0).count();
}

// Returns a loopback port that was free a moment ago (bound to port 0, then released).
int freePort();

// Returns a size field of /proc/PID/status ("VmHWM", "VmRSS", ...) in KiB; nullopt when it can't be read.
std::optional<long> procStatusKiB(int pid, std::string_view field);
// Returns the number of open descriptors of the process; -1 when /proc/PID/fd can't be read.
int openDescriptors(int pid);
// Returns the descriptor count once it has read the same a few times in a row, or the last count after 5 s.
int settledDescriptors(int pid);

struct exitStatus {
  int code = -1;    // exit code when the process exited
  int signal = 0;   // the signal that ended it, or 0
};

// A child process of the dirgate binary with its standard error captured.
class process {
 public:
  // Starts the binary with args; env replaces the whole environment (a value of nullopt leaves a
  // variable out).
  process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~process();  // kills the child if it still runs

  // Waits until standard error holds text; false on timeout.
  bool waitForText(std::string_view text, std::chrono::milliseconds timeout = 10s);
  // Everything the child has written to standard error so far.
  std::string errText();
  // Everything the child has written to standard output (read once it has exited).
  std::string outText();
  void sendSignal(int sig);
  // Waits for the child to end; nullopt on timeout.
  std::optional<exitStatus> wait(std::chrono::milliseconds timeout = 10s);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  std::thread reader_;
  std::mutex mu_;  // guards err_
  std::condition_variable cv_;
  std::string err_;
  std::optional<exitStatus> status_;
};

// Runs the binary to its end and returns its exit status and standard error.
struct finished {
  exitStatus status;
  std::string err;
  std::string out;
};
finished runToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

struct response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of the header, ASCII case ignored; empty when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// One client connection to 127.0.0.1:port.
class connection {
 public:
  explicit connection(int port);
  ~connection();
  bool ok() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Reads one response; headOnly for an answer to HEAD. nullopt when the connection ended or timed out.
  std::optional<response> read(bool headOnly = false, std::chrono::milliseconds timeout = 10s);
  // True when the server closed the connection (EOF) within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = 5s);
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  answerLog log_;
};

// A running service with the token "secret-token" (unless env says otherwise) and HOME as given.
class service {
 public:
  service(const std::string& home, std::vector<std::string> extraArgs = {},
          std::map<std::string, std::string> env = {});
  bool started() const { return started_; }
  int port() const { return port_; }
  process& proc() { return *proc_; }
  // Sends one request on a fresh connection and reads its answer.
  std::optional<response> request(const std::string& raw, bool headOnly = false);
  // A POST with the token and a JSON body.
  std::optional<response> post(std::string_view path, std::string_view body);
  // Sends SIGTERM and returns the exit status.
  std::optional<exitStatus> stop(std::chrono::milliseconds timeout = 10s);

  static constexpr std::string_view token = "secret-token";

 private:
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<process> proc_;
};

// A request head with Host and the service's token; extra holds further header lines, each ending in CRLF.
std::string withToken(std::string_view method, std::string_view target, std::string_view extra = "");
// A whole POST request with the token and body.
std::string postWithToken(std::string_view target, std::string_view body);

}  // namespace dirgate::testing
