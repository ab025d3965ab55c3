#include "net/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace dirgate::net {

struct workers::state {
  std::size_t cap;
  std::chrono::nanoseconds idleExit;
  mutable std::mutex mu;  // guards everything below
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;
};

namespace {

void serveJobs(const std::shared_ptr<workers::state>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->jobs.empty()) {
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds goes before the thread looks for the next one
      lock.lock();
      continue;
    }
    if (s->closed) break;
    ++s->idle;
    const bool woken = s->wake.wait_for(lock, s->idleExit, [&] { return !s->jobs.empty() || s->closed; });
    --s->idle;
    if (!woken) break;
  }
  --s->threads;
}

}  // namespace

workers::workers(std::size_t cap, std::chrono::nanoseconds idleExit) : s_(std::make_shared<state>()) {
  s_->cap = cap == 0 ? 1 : cap;
  s_->idleExit = idleExit;
}

workers::~workers() {
  {
    std::scoped_lock lock(s_->mu);
    s_->closed = true;
  }
  s_->wake.notify_all();
}

bool workers::submit(std::function<void()> job) {
  std::unique_lock lock(s_->mu);
  s_->jobs.push_back(std::move(job));
  // Each job that no idle thread is waiting for gets a thread of its own, up to the cap.
  if (s_->jobs.size() <= s_->idle) {
    lock.unlock();
    s_->wake.notify_one();
    return true;
  }
  if (s_->threads >= s_->cap) return true;
  ++s_->threads;
  lock.unlock();
  try {
    // Detached: a job blocked in a system call must not keep the process from ending.
    std::thread(serveJobs, s_).detach();
    return true;
  } catch (const std::system_error&) {
    lock.lock();
    --s_->threads;
    if (s_->threads > 0) return true;  // a running thread takes the job when it is free
    s_->jobs.pop_back();  // ours: only one thread submits
    return false;
  }
}

std::size_t workers::threads() const {
  std::scoped_lock lock(s_->mu);
  return s_->threads;
}

}  // namespace dirgate::net
