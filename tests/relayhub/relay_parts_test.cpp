// The portable parts of a connection: the requests that wait for replies,
// what waits for OnMessage with its back-pressure, and the channel's memory
// budget that connections charge.
#include <gtest/gtest.h>

#include <initializer_list>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "incoming_queue.h"
#include "memory_budget.h"
#include "pending_requests.h"
#include "relayhub.h"

namespace relayhub {
namespace {

// Drives the request table, the incoming queue and the budget directly through their calls,
// without a connection around them. A request is opened, possibly completed or closed, and then
// awaited together with the result of posting it. Frames that enter the queue are charged to an
// account and leave it as they are delivered or forgotten, so the budget's total shows whether the
// two stay in step. A refused charge hands back a callable, which the test runs itself to see
// which account is dropped.
Payload Bytes(std::initializer_list<uint8_t> bytes) { return Payload::CopyOf(bytes.begin(), bytes.size(), nullptr); }

TEST(PendingRequests, EachWaitEndsWithItsReplyItsFailureOrItsTimeOut) {
  enum class Then { Reply, EmptyReply, Nothing, PostFailed, Close };
  static constexpr struct {
    const char* name;
    Then then;
    VqResult status;
    size_t replyBytes;
    bool unanswered;
  } kCases[] = {
      {"reply", Then::Reply, VQ_S_OK, 3, false},
      {"empty reply", Then::EmptyReply, VQ_S_OK, 0, false},
      {"no reply", Then::Nothing, kStatusTimeout, 0, true},
      {"posting failed", Then::PostFailed, kStatusQueueFull, 0, false},
      {"connection dropped", Then::Close, kStatusPeerGone, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PendingRequests pending;
    const uint32_t id = pending.Open();
    ASSERT_NE(0u, id);
    // The reply or the close comes before the wait here, so Await must find an outcome that is
    // already there.
    if (c.then == Then::Reply) pending.Complete(id, Bytes({1, 2, 3}));
    if (c.then == Then::EmptyReply) pending.Complete(id, Bytes({}));
    if (c.then == Then::Close) pending.Close(kStatusPeerGone);
    pending.Complete(id + 1, Bytes({9}));  // another request's reply changes nothing
    // Await takes the result of posting: a failed post ends the wait with that status and leaves
    // nothing unanswered, unlike a time-out.
    const VqResult posted = c.then == Then::PostFailed ? kStatusQueueFull : VQ_S_OK;
    Payload reply;
    EXPECT_EQ(c.status, pending.Await(id, posted, 10, reply));
    EXPECT_EQ(c.replyBytes, reply.size());
    EXPECT_EQ(c.unanswered, pending.Unanswered());
  }
}

TEST(PendingRequests, AReplyFromAnotherThreadEndsTheWaitAndALateOneClearsUnanswered) {
  PendingRequests pending;
  const uint32_t late = pending.Open();
  Payload reply;
  ASSERT_EQ(kStatusTimeout, pending.Await(late, VQ_S_OK, 1, reply));
  ASSERT_TRUE(pending.Unanswered());
  pending.Complete(late, Bytes({7}));  // after its sender stopped waiting
  EXPECT_FALSE(pending.Unanswered());

  const uint32_t id = pending.Open();
  // A fresh id keeps a late reply to the earlier request from being taken as the answer to this
  // one.
  EXPECT_NE(late, id);
  // The reply may come before or during the wait, and both orders must pass. The long limit below
  // only keeps a slow machine from timing out.
  std::thread replier([&] { pending.Complete(id, Bytes({4, 5})); });
  EXPECT_EQ(VQ_S_OK, pending.Await(id, VQ_S_OK, 60000, reply));
  replier.join();
  EXPECT_EQ((std::vector<uint8_t>{4, 5}), reply.ToVector());

  pending.Close(kStatusPeerGone);
  EXPECT_EQ(0u, pending.Open()) << "no request opens once closed";
}

// What waits for delivery pauses reading at the bound and resumes it once,
// at half of it; the channel's account follows it to zero.
TEST(IncomingQueue, PausesAtItsBoundAndResumesOnceAtHalf) {
  // Far above the 1200 bytes charged at the peak, so the budget itself never interferes and no
  // evictor is needed.
  MemoryBudget budget(1u << 30);
  BudgetAccount account(&budget, 1, nullptr);
  constexpr uint64_t kBound = 1000;
  const size_t payload = 300 - kFrameHeaderSize;  // each frame costs 300
  IncomingQueue queue(kBound, &account);
  uint64_t waiting = 0;
  // The one-way messages of one read, as the reader gives them.
  std::vector<IncomingQueue::OneWay> read;
  // Returns whether the caller has to start a drain. The vector is shared between calls, so each
  // call relies on the queue having emptied it.
  auto queueRead = [&](std::initializer_list<uint32_t> types) {
    for (uint32_t type : types)
      read.push_back({FrameHeader{FrameKind::OneWay, 0, type, 0}, Payload::Allocate(payload)});
    const bool drain = queue.QueueOneWay(read);
    EXPECT_TRUE(read.empty()) << "every message of the read was taken";
    return drain;
  };
  EXPECT_FALSE(queueRead({})) << "a read without one-way messages starts nothing";
  EXPECT_TRUE(queueRead({1})) << "the first one-way message starts a drain";
  EXPECT_FALSE(queueRead({2})) << "one drain at a time";
  queue.Arrived(payload);
  EXPECT_FALSE(queue.HoldBack(waiting));
  EXPECT_EQ(900u, waiting);
  // The fourth frame brings the count from 900 to 1200, past the bound of 1000.
  queue.Arrived(payload);
  EXPECT_TRUE(queue.HoldBack(waiting));
  EXPECT_TRUE(queue.Paused());
  EXPECT_EQ(1200u, budget.Total());

  // Each call takes 300 off: 1200 to 900, then to 600. Both are above half the bound, 500, so
  // reading stays paused.
  EXPECT_FALSE(queue.Delivering(payload)) << "900 still wait";
  EXPECT_FALSE(queue.Delivering(payload)) << "600 still wait";
  std::vector<IncomingQueue::OneWay> batch;
  uint64_t cost = 0;
  ASSERT_TRUE(queue.TakeOneWay(batch, cost));
  ASSERT_EQ(2u, batch.size()) << "every one-way message that waits, in one step";
  EXPECT_EQ(1u, batch[0].header.type);
  EXPECT_EQ(2u, batch[1].header.type);
  EXPECT_EQ(600u, cost);
  EXPECT_TRUE(queue.Paused()) << "taken but not delivered: it still counts";
  // Taking the batch left its 600 counted; only this call brings the count to 0 and reports, once,
  // that reading may resume.
  EXPECT_TRUE(queue.Delivered(cost)) << "below half the bound: reading resumes";
  EXPECT_FALSE(queue.Paused());
  // The empty take is what ends the drain; until then a new read would not be told to start one.
  EXPECT_FALSE(queue.TakeOneWay(batch, cost)) << "nothing waits: the drain ends";
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(queueRead({3, 4})) << "once the drain ended, the next read starts one";
  EXPECT_EQ(600u, queue.Waiting()) << "both messages of the read count";
  // Drops the 600 bytes that wait and their charge, but the drain still has to make its own empty
  // take.
  EXPECT_FALSE(queue.Forget()) << "nothing paused, nothing to resume";
  EXPECT_FALSE(queue.TakeOneWay(batch, cost)) << "forgotten, and the drain ended";
  EXPECT_EQ(0u, queue.Waiting());
  EXPECT_EQ(0u, budget.Total());
  EXPECT_EQ(1200u, budget.HighWater());
}

TEST(MemoryBudget, ARefusedChargeDropsTheAccountThatHoldsTheMost) {
  MemoryBudget budget(1000);
  std::vector<std::string> evicted;
  auto evictor = [&](const char* name) {
    return [&evicted, name](const std::string& reason) { evicted.push_back(name + (": " + reason)); };
  };
  BudgetAccount small(&budget, 1, evictor("small"));
  BudgetAccount large(&budget, 2, evictor("large"));
  std::function<void()> evict;
  ASSERT_TRUE(small.TryCharge(100, evict));
  ASSERT_TRUE(large.TryCharge(800, evict));
  // A charge that fits leaves the callable empty.
  EXPECT_FALSE(evict);

  static const struct {
    const char* name;
    BudgetAccount* asks;
    uint64_t bytes;
    const char* dropped;
  } kCases[] = {
      {"a small one asks: the large one goes", &small, 200, "large: holds 800 bytes"},
      {"the large one asks: it goes itself", &large, 200, "large: holds 1000 bytes"},
      {"the small one outgrows the large one", &small, 750, "small: holds 850 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    evicted.clear();
    // Reset so that a callable left by the previous case can't satisfy the check below.
    evict = nullptr;
    // The bytes asked for count towards the asker. With 100 and 800 held, asking 200 for the small
    // one compares 300 with 800, while asking 750 compares 850 with 800 and drops the small one
    // itself.
    EXPECT_FALSE(c.asks->TryCharge(c.bytes, evict));
    ASSERT_TRUE(evict);
    evict();
    ASSERT_EQ(1u, evicted.size());
    EXPECT_EQ(0u, evicted[0].find(c.dropped)) << evicted[0];
    EXPECT_NE(std::string::npos, evicted[0].find("budget of 1000")) << evicted[0];
  }
  EXPECT_EQ(900u, budget.Total()) << "refused charges take nothing";

  // Charge has no refusal: 900 plus 500 goes past the limit of 1000.
  small.Charge(500);  // what arrived is always charged
  EXPECT_EQ(1400u, budget.Total());
  EXPECT_EQ(1400u, budget.HighWater());
  small.Release(600);
  EXPECT_EQ(0u, small.Held());
  {
    // Its 50 bytes are never released by hand, so the return to 800 comes from the destructor
    // alone.
    BudgetAccount gone(&budget, 3, nullptr);
    gone.Charge(50);
    EXPECT_EQ(850u, budget.Total());
  }
  EXPECT_EQ(800u, budget.Total()) << "an account gives back what it held when it goes";
}

}  // namespace
}  // namespace relayhub
