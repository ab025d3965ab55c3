// Capture of SIGINT and SIGTERM that can be released again: while captured, the signals wake the thread
// waiting in wait() instead of ending the process; once released, they have their default effect again.
// One capture per process.
#pragma once

#include <atomic>
#include <chrono>
#include <system_error>

namespace dirgate::net {

class signalCapture {
 public:
  signalCapture() = default;
  ~signalCapture();  // releases
  signalCapture(const signalCapture&) = delete;
  signalCapture& operator=(const signalCapture&) = delete;

  // Starts the capture: from now on every SIGINT or SIGTERM wakes wait(). Returns the failure to create
  // the wake-up descriptor, with nothing captured then.
  std::error_code arm();
  // Blocks until a captured signal arrives or wake() is called (one that came earlier counts too);
  // returns true when a signal arrived since the last call. One waiting thread.
  bool wait();
  // As wait(), but also returns once the deadline (steady_clock) has passed, never before it.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  // Lets wait() return. Any thread.
  void wake();
  // Restores the default effect of both signals before it returns. Any thread; later calls do nothing.
  void release();

 private:
  int fd_ = -1;
  std::atomic<bool> armed_{false};
};

}  // namespace dirgate::net
