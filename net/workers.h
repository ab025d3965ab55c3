// Threads for handlers that block on the file system: one per request in flight, started when needed and
// each ending after a few idle seconds, so a request never waits behind another one's stuck call and an
// idle service keeps no threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace dirgate::net {

class workers {
 public:
  // idleExit: how long a thread waits for a new job before it ends. stackBytes: each thread's stack; a
  // handler keeps its data on the heap, and a thread stuck in a system call then costs little.
  explicit workers(std::chrono::nanoseconds idleExit, std::size_t stackBytes = defaultStack);
  // Lets idle threads end at once; a thread in a job ends after it. Never waits for a job: the process
  // may end while one is blocked in a system call.
  ~workers();
  workers(const workers&) = delete;
  workers& operator=(const workers&) = delete;

  // Runs job at once on a thread of its own: an idle one, or a new one. The job must not throw. Returns
  // false, with the job dropped unrun, when no thread is idle and the system refuses a new one. One
  // submitting thread at a time (the server's io thread).
  bool submit(std::function<void()> job);

  // Returns the number of threads that exist now, busy or idle. Any thread.
  std::size_t threads() const;
  // Returns the number of jobs submitted and not yet returned. Any thread.
  std::size_t busy() const;

  struct state;  // what the threads share; defined in the .cpp file

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t defaultStack = 4 << 20;  // the sanitizers' frames are several times larger
#else
  static constexpr std::size_t defaultStack = 256 << 10;
#endif

 private:
  std::shared_ptr<state> s_;  // shared with the threads, which may outlive this object
};

}  // namespace dirgate::net
