#include "net/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dirgate::net {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds for pred; returns its last value.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return pred();
}

// A gate that jobs wait at until the test opens it.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::scoped_lock lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(workers, blockedJobsNeverHoldBackOthers) {
  workers pool(1h);
  gate g;
  std::atomic<int> started{0}, done{0};
  // However many jobs block, the next one gets a thread of its own and finishes at once.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++started;
      g.wait();
      ++done;
    }));
  }
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_TRUE(eventually([&] { return started == 40; }));
  EXPECT_EQ(pool.threads(), 41u);
  EXPECT_EQ(pool.busy(), 40u) << "the finished job no longer counts";
  // A thread that is free again takes the next job instead of a new one starting.
  EXPECT_TRUE(eventually([&] { return pool.busy() == 40u; }));
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(pool.threads(), 41u);
  g.release();
  EXPECT_TRUE(eventually([&] { return done == 42; }));
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0u; }));
}

TEST(workers, idleThreadsEnd) {
  workers pool(100ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { std::this_thread::sleep_for(20ms); ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 4; }));
  EXPECT_GE(pool.threads(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << "threads still there after their idle time";
}

TEST(workers, destroyingThePoolDoesNotWaitForABlockedJob) {
  auto g = std::make_shared<gate>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    workers pool(1h);
    ASSERT_TRUE(pool.submit([g, done] {
      g->wait();
      *done = true;
    }));
  }
  EXPECT_FALSE(*done);
  g->release();  // the job ends on its own thread after the pool is gone
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

}  // namespace
}  // namespace dirgate::net
