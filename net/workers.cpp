#include "net/workers.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace dirgate::net {

struct workers::state {
  std::chrono::nanoseconds idleExit;
  std::size_t stackBytes;
  mutable std::mutex mu;  // guards everything below
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;  // never more than idle threads, and new ones, can take at once
  std::size_t threads = 0;
  std::size_t idle = 0;     // threads waiting for a job
  std::size_t busy = 0;     // jobs submitted and not yet returned
  bool closed = false;
};

namespace {

struct start {
  std::shared_ptr<workers::state> s;
};

void serveJobs(const std::shared_ptr<workers::state>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->jobs.empty()) {
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds goes before the job counts as done
      lock.lock();
      --s->busy;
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

void* threadMain(void* arg) {
  std::unique_ptr<start> st(static_cast<start*>(arg));
  serveJobs(st->s);
  return nullptr;
}

// Starts a detached thread with a small stack: a job blocked in a system call must not keep the process
// from ending, and nothing joins it.
bool startThread(const std::shared_ptr<workers::state>& s) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, s->stackBytes);
  auto* st = new start{s};
  pthread_t t;
  const int rc = pthread_create(&t, &attr, threadMain, st);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete st;
    return false;
  }
  return true;
}

}  // namespace

workers::workers(std::chrono::nanoseconds idleExit, std::size_t stackBytes) : s_(std::make_shared<state>()) {
  s_->idleExit = idleExit;
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  s_->stackBytes = stackBytes < least ? least : stackBytes;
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
  ++s_->busy;
  // Each job that no idle thread is waiting for gets a thread of its own.
  if (s_->jobs.size() <= s_->idle) {
    lock.unlock();
    s_->wake.notify_one();
    return true;
  }
  // The lock stays held while the thread starts: should the system refuse it, the job is still the last
  // one queued, and no thread that frees up meanwhile can have taken it.
  if (startThread(s_)) {
    ++s_->threads;
    return true;
  }
  --s_->busy;
  s_->jobs.pop_back();
  return false;
}

std::size_t workers::threads() const {
  std::scoped_lock lock(s_->mu);
  return s_->threads;
}

std::size_t workers::busy() const {
  std::scoped_lock lock(s_->mu);
  return s_->busy;
}

}  // namespace dirgate::net
