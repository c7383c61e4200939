// vq::Mutex and vq::CondVar (the system's slim lock and condition variable
// on Windows): hand-offs lose no wake-up, and timed waits keep their time.
#include "vq/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Threads take turns in a ring: each waits for its turn, passes it on and
// wakes the others. A lost wake-up or a wait that returns with the lock not
// held ends in a hang or a wrong count.
TEST(SyncTest, ThreadsTakingTurnsLoseNoWakeUp) {
  constexpr int kThreads = 4, kRounds = 2000;
  vq::Mutex mutex;
  vq::CondVar turnChanged;
  int turn = 0, passes = 0;
  std::vector<std::thread> ring;
  for (int me = 0; me < kThreads; ++me)
    ring.emplace_back([&, me] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_lock<vq::Mutex> lock(mutex);
        turnChanged.wait(lock, [&] { return turn == me; });
        ++passes;
        turn = (turn + 1) % kThreads;
        turnChanged.notify_all();
      }
    });
  for (std::thread& t : ring) t.join();
  EXPECT_EQ(passes, kThreads * kRounds);
}

TEST(SyncTest, TimedWaitEndsWithItsConditionOrNotBeforeItsTime) {
  vq::Mutex mutex;
  vq::CondVar changed;
  std::unique_lock<vq::Mutex> lock(mutex);

  EXPECT_TRUE(changed.wait_for(lock, std::chrono::hours(1), [] { return true; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(30), [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_TRUE(lock.owns_lock());

  bool done = false;
  std::thread setter([&] {
    std::lock_guard<vq::Mutex> guard(mutex);
    done = true;
    changed.notify_one();
  });
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(5), [&] { return done; }));
  lock.unlock();
  setter.join();
}

}  // namespace
