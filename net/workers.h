// Threads for handlers that block on the file system: one per request in flight, started when needed up
// to a cap, each ending after a few idle seconds, so a slow request never waits behind another and an idle
// service keeps no threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace dirgate::net {

class workers {
 public:
  // cap: most threads at once; past it, jobs wait in order. idleExit: how long a thread waits for a new
  // job before it ends.
  workers(std::size_t cap, std::chrono::nanoseconds idleExit);
  // Lets idle threads end at once; a thread in a job ends after it. Never waits for a job: the process
  // may end while one is blocked in a system call.
  ~workers();
  workers(const workers&) = delete;
  workers& operator=(const workers&) = delete;

  // Runs job on a thread of its own: an idle one, or a new one while fewer than cap exist. The job must
  // not throw. Returns false, with the job dropped unrun, only when no thread could be started and none
  // exists to take it later. One submitting thread at a time (the server's io thread).
  bool submit(std::function<void()> job);

  // Returns the number of threads that exist now, busy or idle. Any thread.
  std::size_t threads() const;

  struct state;  // what the threads share; defined in the .cpp file

 private:
  std::shared_ptr<state> s_;  // shared with the threads, which may outlive this object
};

}  // namespace dirgate::net
