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
  static const struct {
    const char* name;
    bool secondIsIo;
  } kCases[] = {{"a second I/O work", true}, {"a delivery", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    relayhub::DeliveryPool pool(4, 8, 2000);
    auto release = std::make_shared<Gate>();
    auto ran = std::make_shared<Gate>();
    // Queued back to back, before the first one's thread has taken it.
    ASSERT_TRUE(pool.PostIo([release] { release->Wait(60s); }));
    const std::function<void()> second = [ran] { ran->Open(); };
    ASSERT_TRUE(c.secondIsIo ? pool.PostIo(second) : pool.PostDelivery(second));
    EXPECT_TRUE(ran->Wait(20s)) << "the second work waited behind the first";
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

}  // namespace
