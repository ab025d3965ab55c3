#include "net/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>

namespace dirgate::net {
namespace {

// What the handler may touch: lock-free atomics and one write(2), both safe in a signal handler.
std::atomic<int> wakeFd{-1};
std::atomic<bool> caught{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void post(int fd) {
  const std::uint64_t one = 1;
  // A full counter (2^64 - 2 wake-ups not yet read) still wakes the reader, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

extern "C" void onSignal(int) {
  const int saved = errno;
  caught.store(true);
  if (int fd = wakeFd.load(); fd >= 0) post(fd);
  errno = saved;
}

void setAction(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // other threads' blocking calls carry on rather than fail with EINTR
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

signalCapture::~signalCapture() {
  release();
  if (fd_ >= 0) {
    wakeFd.store(-1);
    ::close(fd_);
  }
}

std::error_code signalCapture::arm() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return {errno, std::system_category()};
  wakeFd.store(fd_);
  setAction(onSignal);
  armed_.store(true);
  return {};
}

bool signalCapture::wait() { return waitUntil(std::chrono::steady_clock::time_point::max()); }

bool signalCapture::waitUntil(std::chrono::steady_clock::time_point deadline) {
  // poll, unlike read, is never resumed after a handler has run, so a handler that a runtime defers to the
  // end of the interrupted call (as ThreadSanitizer does) still gets to run and wake us. The timeout is
  // rounded up, so the call never returns before the deadline; the monotonic clock is steady_clock's.
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int timeoutMs = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeoutMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    const int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t got = ::read(fd_, &count, sizeof count);
      break;
    }
    if (n < 0 && errno != EINTR) break;
    // A timeout is checked against the clock again: poll may end a little early.
  }
  return caught.exchange(false);
}

void signalCapture::wake() {
  if (fd_ >= 0) post(fd_);
}

void signalCapture::release() {
  // Restoring the default action is one system call that takes effect for every thread at once, so there
  // is nothing to wait for; the descriptor stays open for a wake() still to come.
  if (!armed_.exchange(false)) return;
  setAction(SIG_DFL);
}

}  // namespace dirgate::net
