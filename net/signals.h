// Capture of SIGINT and SIGTERM that can be released again: while captured, the signals call a function
// instead of ending the process; once released, they have their default effect again.
#pragma once

#include <functional>
#include <memory>

namespace dirgate::net {

class signalCapture {
 public:
  signalCapture();
  ~signalCapture();  // releases
  signalCapture(const signalCapture&) = delete;
  signalCapture& operator=(const signalCapture&) = delete;

  // Starts the capture; every SIGINT or SIGTERM from now on calls onSignal on the capture's own thread.
  void arm(std::function<void()> onSignal);
  // Restores the default effect of both signals before it returns. Any thread but the capture's own;
  // later calls do nothing.
  void release();

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace dirgate::net
