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

TEST(workers, blockedJobsDoNotHoldBackOthersUpToTheCap) {
  workers pool(3, 1h);
  gate g;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++started;
      g.wait();
      ++done;
    }));
  }
  // Two jobs block; a third gets a thread of its own and finishes at once.
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_EQ(pool.threads(), 3u);
  // At the cap, further jobs wait for a free thread, in order.
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 2; })) << "the idle third thread takes the job";
  ASSERT_TRUE(pool.submit([&] { g.wait(); ++done; }));
  ASSERT_TRUE(pool.submit([&] { ++done; }));
  EXPECT_EQ(pool.threads(), 3u);
  g.release();
  EXPECT_TRUE(eventually([&] { return done == 6; }));
  EXPECT_EQ(started, 2);
}

TEST(workers, idleThreadsEnd) {
  workers pool(8, 100ms);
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
    workers pool(2, 1h);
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
