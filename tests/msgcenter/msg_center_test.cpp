// The message center against a scripted call-center library: connecting,
// the worker thread's start and stop, the send path and its lock, and the
// IUnknown operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "msg_worker.h"
#include "scripted_call_center.h"
#include "service_msg_center.h"
#include "service_seams.h"
#include "vq/vqlib.h"

namespace {

using Clock = std::chrono::steady_clock;

// Atomic because the worker thread increments it while the test thread reads it.
std::atomic<int> g_workerRuns{0};
// Stands in for the worker: counts its start and ends at once, without
// signalling the start event.
unsigned CountingWorker(void*) {
  ++g_workerRuns;
  return 0;
}

// The call-center script, the seams and the worker hooks are globals shared by all tests, so the
// fixture sets them up before each test and puts them back afterwards. A new global hook needs its
// reset in TearDown, or it leaks into the next test.
class MsgCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_callCenterScript = CallCenterScript();
    g_callCenterScript.result = &library;
    g_seams.Reset();
    g_workerRuns = 0;
  }
  void TearDown() override {
    // Comes first so that the center gives up its channel and worker before the hooks and the
    // script are reset. Several tests have already called it by then, so a repeated call has to be
    // harmless.
    center.UninitMsgCenter();
    msgworker::SetWorkerProcForTesting(nullptr);
    msgworker::SetThreadCreationFailsForTesting(false);
    msgworker::SetStopMessageIgnoredForTesting(false);
    g_callCenterScript = CallCenterScript();
  }
  // Runs Init on another thread so a hang fails the test instead of the run.
  bool InitWithin(std::chrono::seconds limit, bool* result) {
    auto init = std::async(std::launch::async, [this] { return center.InitMsgCenter("vqtu"); });
    if (init.wait_for(limit) != std::future_status::ready) return false;
    *result = init.get();
    // True only says that Init came back in time; Init's own answer travels through result, which
    // is left untouched on a timeout.
    return true;
  }

  // Declared before center because members are destroyed in reverse order: the library has to
  // outlive the center that holds a pointer into it.
  ScriptedCallCenter library;
  CServiceMsgCenter center{kRecordingDispatchers};
};

TEST_F(MsgCenterTest, InitConnectsAsTheServiceEndpoint) {
  EXPECT_TRUE(center.InitMsgCenter("vqtu"));
  EXPECT_EQ(g_callCenterScript.calls, 1);
  EXPECT_EQ(g_callCenterScript.channel, "vqtu");
  EXPECT_EQ(g_callCenterScript.directory, VqLib::Dir::GetVqPath(VqLib::Dir::PATH_CALL_CENTER));
  EXPECT_EQ(g_callCenterScript.version, 3u);
  EXPECT_EQ(library.openCalls, 1);
  EXPECT_EQ(library.openEndpoint, 4097u);
  EXPECT_EQ(library.openReserved, 0u);
  EXPECT_EQ(library.openFlags, 0u);
  // The cast yields the address of the interface base, which is what the library receives and
  // which may differ from the address of the whole object.
  EXPECT_EQ(library.openCallback, static_cast<IMessageCallBack*>(&center));
}

TEST_F(MsgCenterTest, WithoutAChannelNothingReachesTheLibrary) {
  uint8_t notFromTheLibrary[4] = {};
  uint8_t* reply = nullptr;
  uint32_t replyLength = 0;
  EXPECT_EQ(center.SendToClient(3, nullptr, 0, &reply, &replyLength), VQ_E_FAIL);
  EXPECT_EQ(center.AllocReply(4), nullptr);
  // FreeReply has no status to check; the library's call count staying at 0 shows that the pointer
  // was not passed on.
  center.FreeReply(notFromTheLibrary);
  EXPECT_EQ(library.TotalCalls(), 0);
  EXPECT_EQ(g_callCenterScript.calls, 0);

  ASSERT_TRUE(center.InitMsgCenter("vqtu"));
  EXPECT_TRUE(center.UninitMsgCenter());
  EXPECT_EQ(library.closeCalls, 1);
  EXPECT_EQ(library.releaseCalls, 0);  // the library keeps its call-center object
  // Opening and closing have been counted by now, so the calls below are measured against this
  // snapshot instead of zero.
  const int callsAfterUninit = library.TotalCalls();

  const uint8_t payload[] = {1, 2, 3};
  EXPECT_EQ(center.SendToClient(2, payload, sizeof payload, nullptr, nullptr), VQ_E_FAIL);
  EXPECT_EQ(center.SendToClient(3, nullptr, 0, &reply, &replyLength), VQ_E_FAIL);
  EXPECT_EQ(center.AllocReply(4), nullptr);
  center.FreeReply(notFromTheLibrary);
  EXPECT_EQ(library.TotalCalls(), callsAfterUninit);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(library.badFrees, 0);
}

TEST_F(MsgCenterTest, SendToClientHandsEverythingToSendAndReturnsItsStatus) {
  ASSERT_TRUE(center.InitMsgCenter("vqtu"));
  static const struct {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> payload;
    bool wantsReply;
    VqResult status;
    bool scriptReply;
  } kCases[] = {
      {"event, no reply", 2, {6, 0, 0, 0, 42, 0, 0, 0}, false, 0, false},
      {"query with reply", 3, {}, true, 0, true},
      {"query, client silent", 3, {}, true, 0, false},
      {"failing send status unchanged", 1, {5, 0, 0, 0}, false, static_cast<VqResult>(0x80070102), false},
      {"odd status unchanged", 3, {}, true, 0x1234, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    library.channel.sendStatus = c.status;
    // Filled replyBytes play a client that answers with four bytes; reset ones play a client that
    // stays silent.
    if (c.scriptReply) library.channel.replyBytes = std::vector<uint8_t>{1, 0, 0, 0};
    else library.channel.replyBytes.reset();
    // The channel stays open across the cases and its count keeps growing, hence the check for
    // before + 1.
    const size_t before = library.channel.SendCount();

    uint8_t* reply = nullptr;
    uint32_t replyLength = 0;
    // An empty payload is sent as a null pointer with length 0, and a caller that wants no reply
    // passes null for both reply arguments.
    const VqResult status = center.SendToClient(c.type, c.payload.empty() ? nullptr : c.payload.data(),
                                                static_cast<uint32_t>(c.payload.size()),
                                                c.wantsReply ? &reply : nullptr,
                                                c.wantsReply ? &replyLength : nullptr);
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(library.channel.SendCount(), before + 1);
    const SentMessage sent = library.channel.Sent().back();
    // Destination, reserved value and timeout are no parameters of SendToClient; the center
    // supplies them itself, the same for each case.
    EXPECT_EQ(sent.destination, 4098u);
    EXPECT_EQ(sent.reserved, 0u);
    EXPECT_EQ(sent.type, c.type);
    EXPECT_EQ(sent.payload, c.payload);
    EXPECT_EQ(sent.wantsReply, c.wantsReply);
    EXPECT_EQ(sent.timeout, 0xFFFFFFFFu);
    // A reply reaches the caller only if it was asked for, scripted and sent with status 0. The
    // 0x1234 case scripts a reply and asks for one, but must still end with a null pointer.
    const bool replied = c.wantsReply && c.scriptReply && c.status == 0;
    EXPECT_EQ(reply != nullptr, replied);
    if (reply) {
      EXPECT_EQ(replyLength, 4u);
      // The caller owns a reply it got and returns it through the center; without this call the
      // check for outstanding buffers below would fail.
      center.FreeReply(reply);
    }
    EXPECT_EQ(library.OutstandingBuffers(), 0u);
    EXPECT_EQ(library.badFrees, 0);
  }
}

TEST_F(MsgCenterTest, ReplyBuffersComeFromTheLibrary) {
  ASSERT_TRUE(center.InitMsgCenter("vqtu"));
  uint8_t* buffer = center.AllocReply(4);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(library.OutstandingBuffers(), 1u);
  center.FreeReply(buffer);
  EXPECT_EQ(library.OutstandingBuffers(), 0u);
  EXPECT_EQ(library.badFrees, 0);

  // A failed allocation in the library has to reach the caller as null.
  library.allocFails = true;
  EXPECT_EQ(center.AllocReply(4), nullptr);
}

TEST_F(MsgCenterTest, FailedInitializeStillStartsTheWorkerAndOpensNothing) {
  // With no call-center object handed out there is nothing to open a channel on, so Init must
  // report failure while openCalls stays 0.
  g_callCenterScript.result = nullptr;
  msgworker::SetWorkerProcForTesting(CountingWorker);
  EXPECT_FALSE(center.InitMsgCenter("vqtu"));
  EXPECT_EQ(g_callCenterScript.calls, 1);
  EXPECT_EQ(library.openCalls, 0);
  // Read straight after Init without any join, so the test relies on Init not returning before the
  // worker has run.
  EXPECT_EQ(g_workerRuns, 1);
  EXPECT_EQ(center.SendToClient(3, nullptr, 0, nullptr, nullptr), VQ_E_FAIL);
  // Uninit succeeds even after a failed Init, and the zero total below shows that it closed
  // nothing.
  EXPECT_TRUE(center.UninitMsgCenter());
  EXPECT_EQ(library.TotalCalls(), 0);
}

TEST_F(MsgCenterTest, ChannelThatNeverOpenedIsNotClosedAndALaterInitCompletesIt) {
  library.openFails = true;
  EXPECT_FALSE(center.InitMsgCenter("vqtu"));
  EXPECT_EQ(center.SendToClient(3, nullptr, 0, nullptr, nullptr), VQ_E_FAIL);

  library.openFails = false;
  EXPECT_TRUE(center.InitMsgCenter("vqtu"));  // only the channel was missing
  // The call-center object from the first attempt is kept, so the library is asked for it once
  // although the channel is opened twice.
  EXPECT_EQ(g_callCenterScript.calls, 1);
  EXPECT_EQ(library.openCalls, 2);
  EXPECT_TRUE(center.UninitMsgCenter());
  EXPECT_EQ(library.closeCalls, 1);

  library.openFails = true;
  // Starts over after a complete Uninit, this time with an open that fails; closeCalls must then
  // stay at the 1 from the earlier round.
  EXPECT_FALSE(center.InitMsgCenter("vqtu"));
  EXPECT_TRUE(center.UninitMsgCenter());
  EXPECT_EQ(library.closeCalls, 1);  // no channel, no CloseChannel
}

TEST_F(MsgCenterTest, SecondInitCreatesNothing) {
  msgworker::SetWorkerProcForTesting(CountingWorker);
  EXPECT_TRUE(center.InitMsgCenter("vqtu"));
  EXPECT_TRUE(center.InitMsgCenter("vqtu"));
  EXPECT_EQ(g_callCenterScript.calls, 1);
  EXPECT_EQ(library.openCalls, 1);
  // CountingWorker ends at once, so its thread may be gone before the second Init. The count of 1
  // shows that a worker which was started and has ended is not replaced.
  EXPECT_EQ(g_workerRuns, 1);
}

TEST_F(MsgCenterTest, InitDoesNotWaitForAWorkerThatNeverSignals) {
  bool connected = false;
  // No thread at all: nothing to wait for.
  msgworker::SetThreadCreationFailsForTesting(true);
  ASSERT_TRUE(InitWithin(std::chrono::seconds(10), &connected)) << "InitMsgCenter hung";
  // The result speaks for the connection only: Init returns true and sending works although there
  // is no worker thread.
  EXPECT_TRUE(connected);
  EXPECT_EQ(center.SendToClient(2, nullptr, 0, nullptr, nullptr), VQ_S_OK);

  // A thread that ends before signalling.
  msgworker::SetThreadCreationFailsForTesting(false);
  msgworker::SetWorkerProcForTesting(CountingWorker);
  // No Uninit lies between the two calls, so this Init finds the channel open and only the worker
  // absent.
  ASSERT_TRUE(InitWithin(std::chrono::seconds(10), &connected)) << "InitMsgCenter hung";
  EXPECT_TRUE(connected);
  EXPECT_EQ(g_workerRuns, 1);  // the missing worker was started by the second call
}

TEST_F(MsgCenterTest, UninitStopsTheWorkerAndTerminatesOneThatIgnoresTheStop) {
  static const struct {
    const char* name;
    bool ignoresStop;
    // The bounds keep the two cases apart: 2500 lies below the 3000 ms wait, so a worker that had
    // to be terminated fails the first case, while 2900 leaves some room for timer inaccuracy in
    // the second.
    int minMs;
    int maxMs;
  } kCases[] = {
      {"worker reacts to the stop message", false, 0, 2500},
      {"worker ignores it: terminated after 3000 ms", true, 2900, 6000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    msgworker::SetStopMessageIgnoredForTesting(c.ignoresStop);
    ASSERT_TRUE(center.InitMsgCenter("vqtu"));
    // closeCalls adds up over both rounds, so each round compares with its own starting value.
    const int closesBefore = library.closeCalls;
    const auto start = Clock::now();
    auto uninit = std::async(std::launch::async, [this] { return center.UninitMsgCenter(); });
    ASSERT_EQ(uninit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_TRUE(uninit.get());
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LT(elapsed, c.maxMs);
    // The channel gets closed exactly once in either case, also when the worker had to be
    // terminated.
    EXPECT_EQ(library.closeCalls, closesBefore + 1);
    msgworker::SetStopMessageIgnoredForTesting(false);
    library.channel.closed = false;  // the next round opens it again
  }
}

TEST_F(MsgCenterTest, SendsRacingUninitNeverUseAClosedChannel) {
  ASSERT_TRUE(center.InitMsgCenter("vqtu"));
  // Stretches each send so that some are likely to be in progress when Uninit arrives.
  library.channel.sendDelayMs = 1;
  constexpr int kThreads = 6;
  std::atomic<int> endedWithFail{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; everything else can be taken by
    // reference since all threads are joined before the test returns.
    senders.emplace_back([&, i] {
      const uint8_t payload[4] = {static_cast<uint8_t>(i), 0, 0, 0};
      // Bounds the loop: a sender that never sees VQ_E_FAIL leaves after 20 seconds without being
      // counted, and the comparison with kThreads then fails.
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < deadline) {
        if (center.SendToClient(2, payload, sizeof payload, nullptr, nullptr) == VQ_E_FAIL) {
          ++endedWithFail;
          return;
        }
      }
    });
  }
  while (library.channel.SendCount() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  center.UninitMsgCenter();
  for (auto& sender : senders) sender.join();

  EXPECT_EQ(endedWithFail, kThreads);
  EXPECT_EQ(library.closeCalls, 1);
  // Two sides of the same rule: no send may start once the channel is closed, and the close may
  // not happen while a send is still inside the library. Uninit therefore has to wait for running
  // sends and shut out later ones.
  EXPECT_EQ(library.channel.sendsAfterClose, 0);
  EXPECT_EQ(library.closedDuringSend, 0);
}

TEST_F(MsgCenterTest, QueryInterfaceAndConstantReferenceCounts) {
  static const struct {
    const char* name;
    VqGuid iid;
    bool known;
  } kCases[] = {
      {"IUnknown", kIID_IUnknown, true},
      {"IMessageCallBack", kIID_IMessageCallBack, true},
      {"last byte off", {0x45A31EDA, 0x8B75, 0x4621, {0x9B, 0x49, 0x8C, 0x2F, 0x13, 0x4E, 0x16, 0x6E}}, false},
      {"first word off", {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, false},
      {"all zero", {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, false},
  };
  IMessageCallBack* callback = &center;
  // The near misses differ from a known identifier in one place only, so a comparison that skips
  // part of the GUID would accept one of them.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    void* out = &out;  // anything but null, to see it overwritten
    const VqResult status = callback->QueryInterface(c.iid, &out);
    EXPECT_EQ(status, c.known ? VQ_S_OK : VQ_E_FAIL);
    // Both known identifiers yield the same interface pointer; an unknown one must overwrite out
    // with null, not leave the old value.
    EXPECT_EQ(out, c.known ? static_cast<void*>(callback) : nullptr);
  }
  // Repeating the pair shows that the counts are fixed answers. They do not govern the object's
  // lifetime, which here belongs to the fixture.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(callback->AddRef(), 2u);
    EXPECT_EQ(callback->Release(), 1u);
  }
}

TEST_F(MsgCenterTest, BaseOnMessageDoesNothing) {
  // Derives without overriding anything, so the call below runs the base class's own OnMessage.
  struct BareCenter : CMsgCenter {};
  BareCenter bare;
  ScriptedMessage message(MSG_SHUTDOWN);
  EXPECT_EQ(static_cast<IMessageCallBack&>(bare).OnMessage(&message), VQ_S_OK);
  // Even for a shutdown message the base returns success, attaches no reply and posts nothing; the
  // posted list was emptied in SetUp.
  EXPECT_EQ(message.replyBuffer, nullptr);
  EXPECT_TRUE(g_seams.posted.empty());
}

}  // namespace
