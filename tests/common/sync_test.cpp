// vq::Mutex and vq::CondVar: the lock lets one thread in at a time however
// it is taken, hand-offs lose no wake-up while waiters come and go, and
// timed waits keep their time.
#include "vq/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace {

// Runs body(0) .. body(threads - 1), each on a thread of its own, and
// returns once all have returned.
template <class Body>
void OnThreads(int threads, Body body) {
  std::vector<std::thread> running;
  for (int me = 0; me < threads; ++me) running.emplace_back(body, me);
  for (std::thread& t : running) t.join();
}

// Threads take turns in a ring: each waits for its turn, passes it on and
// wakes the others. A lost wake-up or a wait that returns with the lock not
// held ends in a hang or a wrong count.
TEST(SyncTest, ThreadsTakingTurnsLoseNoWakeUp) {
  constexpr int kThreads = 4, kRounds = 2000;
  vq::Mutex mutex;
  vq::CondVar turnChanged;
  int turn = 0, passes = 0;
  OnThreads(kThreads, [&](int me) {
    for (int round = 0; round < kRounds; ++round) {
      std::unique_lock<vq::Mutex> lock(mutex);
      turnChanged.wait(lock, [&] { return turn == me; });
      ++passes;
      turn = (turn + 1) % kThreads;
      turnChanged.notify_all();
    }
  });
  EXPECT_EQ(passes, kThreads * kRounds);
}

// Threads take the lock in turn with lock() and try_lock(), and some give
// up their core inside it, so that others find it held and go to sleep for
// it. The count is read and written back in two steps: any two threads
// inside at once lose an increment, and a lost wake-up hangs.
TEST(SyncTest, ContendedLockLetsOneThreadInAtATime) {
  constexpr int kThreads = 6, kRounds = 5000;
  vq::Mutex mutex;
  int count = 0;
  OnThreads(kThreads, [&](int me) {
    for (int round = 0; round < kRounds; ++round) {
      if (me % 2 == 0 || !mutex.try_lock()) mutex.lock();
      const int seen = count;
      if (round % 16 == me) std::this_thread::yield();
      count = seen + 1;
      mutex.unlock();
    }
  });
  EXPECT_EQ(count, kThreads * kRounds);
}

// A producer hands items over one at a time with notify_one to consumers
// that wait without a time limit. For the first half another consumer comes
// and goes beside them with short timed waits on the same condition
// variable. It leaves for the second half, so that a notify lost while
// waiters come and go leaves an item untaken, with no timed wait to pick it
// up (the producer's wait for it then times out, or a consumer sleeps on at
// the end).
TEST(SyncTest, NotifyOneHandsOverEachItemWhileWaitersComeAndGo) {
  constexpr int kConsumers = 3, kItems = 4000;
  vq::Mutex mutex;
  vq::CondVar itemReady, itemTaken;
  std::deque<int> items;
  int taken = 0;
  bool timedLeave = false, closed = false;
  auto take = [&] {
    items.pop_front();
    ++taken;
    itemTaken.notify_one();
  };
  std::vector<std::thread> consumers;
  for (int me = 0; me < kConsumers; ++me)
    consumers.emplace_back([&] {
      std::unique_lock<vq::Mutex> lock(mutex);
      for (;;) {
        itemReady.wait(lock, [&] { return !items.empty() || closed; });
        if (items.empty()) return;
        take();
      }
    });
  consumers.emplace_back([&] {
    vq::Lock lock(mutex);
    while (!timedLeave) {
      itemReady.wait_for(lock, std::chrono::milliseconds(1), [&] { return !items.empty() || timedLeave; });
      if (!items.empty()) take();
    }
  });

  bool allTaken = true;
  {
    std::unique_lock<vq::Mutex> lock(mutex);
    for (int item = 0; item < kItems && allTaken; ++item) {
      if (item == kItems / 2) timedLeave = true;
      items.push_back(item);
      itemReady.notify_one();
      allTaken = itemTaken.wait_for(lock, std::chrono::seconds(30), [&] { return items.empty(); });
    }
    closed = true;
    itemReady.notify_all();
  }
  for (std::thread& t : consumers) t.join();
  EXPECT_TRUE(allTaken);
  EXPECT_EQ(taken, kItems);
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
