// The call-center library's thread pool: work queued while the threads there
// are busy, or before a new thread has woken, gets a thread of its own, so it
// never waits behind work that runs for long (a reader standing by on its
// pipe). Portable, linked with the transport.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "delivery_pool.h"

namespace {

using namespace std::chrono_literals;

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  bool Wait(std::chrono::seconds most) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, most, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(DeliveryPoolTest, WorkQueuedBehindWorkThatStaysGetsAThreadOfItsOwn) {
  // The reader that read a burst posts the next reader, then the drain of the
  // connection's one-way messages: the drain must not wait behind the reader.
  // Several pieces posted at once that each stay (readers standing by on
  // several connections, say): the threads they need beside an idle one
  // are started by the thread that takes the first, not by the poster, and
  // none may be left out.
  static const struct {
    const char* name;
    uint32_t keepIdle;
    int staying;  // pieces queued back to back that stay until released
    bool lastIsIo;
  } kCases[] = {
      {"a second I/O work", 0, 1, true},
      {"a delivery", 0, 1, false},
      {"three more behind an idle thread", 1, 3, true},
      {"a delivery behind three behind an idle thread", 1, 3, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    relayhub::DeliveryPool pool(4, 8, 2000, c.keepIdle);
    pool.KeepIdle();
    auto release = std::make_shared<Gate>();
    auto ran = std::make_shared<Gate>();
    // Queued back to back, before the first one's thread has taken it.
    for (int i = 0; i < c.staying; ++i) ASSERT_TRUE(pool.PostIo([release] { release->Wait(60s); }));
    const std::function<void()> last = [ran] { ran->Open(); };
    ASSERT_TRUE(c.lastIsIo ? pool.PostIo(last) : pool.PostDelivery(last));
    EXPECT_TRUE(ran->Wait(20s)) << "the last work waited behind the others";
    EXPECT_EQ(static_cast<uint32_t>(c.staying) + 1, pool.Threads()) << "not one thread for each piece";
    release->Open();
    pool.Close();
  }
}

TEST(DeliveryPoolTest, ADeliveryThatWaitedForASlotRunsOnceTheSlotIsGivenBack) {
  relayhub::DeliveryPool pool(1, 4, 2000);
  ASSERT_TRUE(pool.BeginDelivery());  // a reader delivering what it read itself
  auto ran = std::make_shared<Gate>();
  ASSERT_TRUE(pool.PostDelivery([ran] { ran->Open(); }));
  EXPECT_FALSE(ran->IsOpen()) << "ran beyond the one delivery slot";
  pool.EndDelivery();
  EXPECT_TRUE(ran->Wait(20s)) << "nobody took the delivery when the slot came free";
  pool.Close();
}

// A reader that stood by without a read ends its thread as it returns, not
// after the pool's idle time; work waiting for a thread is still run first.
TEST(DeliveryPoolTest, RetiredThreadsEndAtOnceUnlessWorkWaits) {
  constexpr uint32_t kLongIdleMs = 600000;  // idling alone would keep the thread for the whole test
  {
    relayhub::DeliveryPool pool(4, 4, kLongIdleMs);
    auto ran = std::make_shared<Gate>();
    ASSERT_TRUE(pool.PostIo([&pool, ran] {
      pool.Retire();
      ran->Open();
    }));
    ASSERT_TRUE(ran->Wait(20s));
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
      ended = pool.Threads() == 0;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "the retired thread stayed for the idle time";
  }
  {
    // One thread in all: the second work waits for the one that retires.
    // A thread that is not the pool's asks for nothing.
    relayhub::DeliveryPool pool(4, 1, kLongIdleMs);
    pool.Retire();
    auto release = std::make_shared<Gate>();
    auto ran = std::make_shared<Gate>();
    ASSERT_TRUE(pool.PostIo([&pool, release] {
      pool.Retire();
      release->Wait(60s);
    }));
    ASSERT_TRUE(pool.PostIo([ran] { ran->Open(); }));
    release->Open();
    EXPECT_TRUE(ran->Wait(20s)) << "the work that waited was dropped with the retired thread";
    EXPECT_EQ(1u, pool.Threads()) << "a thread that did not retire idles on";
    pool.Close();
  }
}

// A pool that keeps a thread idle starts it beforehand, and keeps it past
// the idle time: the next work after a quiet spell finds it waiting. Threads
// started beside it for work that came at once still end after the idle
// time, down to the one kept.
TEST(DeliveryPoolTest, AKeptIdleThreadIsStartedBeforehandAndOutlastsTheIdleTime) {
  constexpr uint32_t kIdleMs = 50;
  relayhub::DeliveryPool pool(4, 8, kIdleMs, 1);
  auto threadsBecome = [&](uint32_t want) {
    uint32_t now = 0;
    for (int i = 0; i < 2000 && (now = pool.Threads()) != want; ++i) std::this_thread::sleep_for(10ms);
    return now;
  };
  EXPECT_EQ(0u, pool.Threads()) << "nothing is started before it is asked for";
  pool.KeepIdle();
  EXPECT_EQ(1u, pool.Threads());
  pool.KeepIdle();
  EXPECT_EQ(1u, pool.Threads()) << "one idle thread is enough";
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * kIdleMs));
  EXPECT_EQ(1u, pool.Threads()) << "the kept thread ended after the idle time";

  // Two pieces of work at once: two threads, then the kept one alone again.
  auto release = std::make_shared<Gate>();
  auto first = std::make_shared<Gate>(), second = std::make_shared<Gate>();
  ASSERT_TRUE(pool.PostIo([release, first] {
    first->Open();
    release->Wait(60s);
  }));
  ASSERT_TRUE(pool.PostIo([release, second] {
    second->Open();
    release->Wait(60s);
  }));
  ASSERT_TRUE(first->Wait(20s) && second->Wait(20s));
  EXPECT_EQ(2u, pool.Threads());
  release->Open();
  EXPECT_EQ(1u, threadsBecome(1)) << "the extra thread stayed, or the kept one went";
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * kIdleMs));
  EXPECT_EQ(1u, pool.Threads());
  pool.Close();
  EXPECT_EQ(0u, pool.Threads()) << "Close ends the kept thread too";
}

}  // namespace
