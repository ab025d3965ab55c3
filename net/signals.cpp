#include "net/signals.h"

#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

namespace dirgate::net {

namespace asio = boost::asio;

class signalCapture::impl {
 public:
  impl() : set_(ioc_), work_(asio::make_work_guard(ioc_)) {}

  void arm(std::function<void()> onSignal) {
    onSignal_ = std::move(onSignal);
    set_.add(SIGINT);
    set_.add(SIGTERM);
    waitNext();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void release() {
    std::scoped_lock lock(mu_);
    if (released_) return;
    released_ = true;
    if (!thread_.joinable()) return;
    // The set belongs to its thread; clearing it there and waiting for that keeps the capture in force
    // until this call returns, and not a moment longer.
    std::promise<void> done;
    auto clear = [this, &done] {
      boost::system::error_code ignored;
      set_.cancel(ignored);
      set_.clear(ignored);
      done.set_value();
    };
    asio::post(ioc_, clear);
    done.get_future().wait();
    work_.reset();
    thread_.join();
  }

 private:
  void waitNext() {
    auto onWait = [this](const boost::system::error_code& ec, int) {
      if (ec) return;
      onSignal_();
      waitNext();
    };
    set_.async_wait(onWait);
  }

  asio::io_context ioc_{1};
  asio::signal_set set_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::function<void()> onSignal_;
  std::thread thread_;
  std::mutex mu_;  // guards released_
  bool released_ = false;
};

signalCapture::signalCapture() : impl_(std::make_unique<impl>()) {}
signalCapture::~signalCapture() { impl_->release(); }
void signalCapture::arm(std::function<void()> onSignal) { impl_->arm(std::move(onSignal)); }
void signalCapture::release() { impl_->release(); }

}  // namespace dirgate::net
