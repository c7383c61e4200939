// OnMessage of the service's message center: each message type goes to its
// dispatcher, gets its fixed answer, or is posted on to the control window.
#include <gtest/gtest.h>

#include <vector>

#include "scripted_call_center.h"
#include "common/service_globals.h"
#include "service_msg_center.h"
#include "service_seams.h"

namespace {

// Tells the table below which of the two recording dispatchers should see the message. kNone means
// both lists must stay empty.
enum class Dispatch { kNone, kDownload, kPlayback };

class RoutingTest : public ::testing::Test {
 protected:
  // The script is filled in before InitMsgCenter because RS_InitializeCallCenter hands out
  // whatever g_callCenterScript.result holds at that moment. Left at its null default, it would
  // give the center no library to work with.
  void SetUp() override {
    g_callCenterScript = CallCenterScript();
    g_callCenterScript.result = &library;
    g_seams.Reset();
    g_bShuttingDown = false;
    ASSERT_TRUE(center.InitMsgCenter("vqtu"));
  }
  // The center is shut down first, while the library it was given is still in place. The globals
  // are then put back so that no state or pointer to this fixture's library reaches the next test.
  void TearDown() override {
    center.UninitMsgCenter();
    g_bShuttingDown = false;
    g_callCenterScript = CallCenterScript();
  }
  // Calls OnMessage through the callback interface, the same type that OpenChannel receives.
  VqResult Deliver(IMessage* message) { return static_cast<IMessageCallBack&>(center).OnMessage(message); }

  // Declared before center, so it is destroyed after it: members go in reverse order, and the
  // center may hold pointers into the library.
  ScriptedCallCenter library;
  CServiceMsgCenter center{kRecordingDispatchers};
};

TEST_F(RoutingTest, EachTypeIsDispatchedAnsweredOrPosted) {
  // Types 3 and 4 store a four-byte little-endian answer. For type 3 it is 1 normally and 0 while
  // shutting down; for type 4 it is 1 in both states. Type 4 posts VQ_WM_DESTROY even when the
  // buffer is refused or there is nowhere to put a reply, so the post must not depend on the
  // answer.
  static const struct {
    uint32_t type;
    bool shuttingDown;
    bool replySlots;  // the descriptor names places for a reply
    bool allocFails;
    Dispatch dispatch;
    std::vector<uint8_t> reply;  // empty: no reply stored
    std::vector<uint32_t> posted;
  } kCases[] = {
      {0, false, true, false, Dispatch::kNone, {}, {}},
      {1, false, true, false, Dispatch::kDownload, {}, {}},
      {2, false, true, false, Dispatch::kPlayback, {}, {}},
      {3, false, true, false, Dispatch::kNone, {1, 0, 0, 0}, {}},
      {3, true, true, false, Dispatch::kNone, {0, 0, 0, 0}, {}},
      {3, false, true, true, Dispatch::kNone, {}, {}},
      {3, false, false, false, Dispatch::kNone, {}, {}},
      {4, false, true, false, Dispatch::kNone, {1, 0, 0, 0}, {VQ_WM_DESTROY}},
      {4, true, true, false, Dispatch::kNone, {1, 0, 0, 0}, {VQ_WM_DESTROY}},
      {4, false, true, true, Dispatch::kNone, {}, {VQ_WM_DESTROY}},
      {4, false, false, false, Dispatch::kNone, {}, {VQ_WM_DESTROY}},
      {5, false, true, false, Dispatch::kNone, {}, {}},
      {6, false, true, false, Dispatch::kNone, {}, {}},
      {7, false, true, false, Dispatch::kNone, {}, {}},
      {8, false, true, false, Dispatch::kNone, {}, {WM_CLIENT_EXITING}},
      {9, false, true, false, Dispatch::kNone, {}, {}},
      {0xFFFFFFFF, false, true, false, Dispatch::kNone, {}, {}},
  };
  // All rows share one center and one library, so the seams, the shutdown flag and allocFails are
  // set again for each row.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << (c.shuttingDown ? " shutting down" : "")
                                    << (c.replySlots ? "" : " no reply slots")
                                    << (c.allocFails ? " no buffer" : ""));
    g_seams.Reset();
    g_bShuttingDown = c.shuttingDown;
    library.allocFails = c.allocFails;
    ScriptedMessage message(c.type, c.replySlots);

    EXPECT_EQ(Deliver(&message), VQ_S_OK);  // the dispatchers' E_FAIL never shows

    const std::vector<IMessage*> none;
    const std::vector<IMessage*> this_one{&message};
    // Compares message addresses, so a dispatcher must get the very object that was delivered,
    // exactly once.
    EXPECT_EQ(g_seams.downloadDispatched, c.dispatch == Dispatch::kDownload ? this_one : none);
    EXPECT_EQ(g_seams.playbackDispatched, c.dispatch == Dispatch::kPlayback ? this_one : none);
    if (c.reply.empty()) {
      EXPECT_EQ(message.replyBuffer, nullptr);
      EXPECT_EQ(message.replyLength, 0u);
    } else {
      // These two must stop the test on failure, because the next line reads four bytes through
      // the pointer.
      ASSERT_NE(message.replyBuffer, nullptr);
      ASSERT_EQ(message.replyLength, 4u);
      EXPECT_EQ(std::vector<uint8_t>(message.replyBuffer, message.replyBuffer + 4), c.reply);
      // Without this release, the rows with a reply would still count one buffer in the check
      // below.
      center.FreeReply(message.replyBuffer);  // what the library does after sending it
    }
    EXPECT_EQ(library.OutstandingBuffers(), 0u) << "a buffer taken but not given as the reply";
    std::vector<uint32_t> posted;
    for (const PostedMessage& p : g_seams.posted) {
      posted.push_back(p.message);
      EXPECT_EQ(p.wParam, 0u);
      EXPECT_EQ(p.lParam, 0);
    }
    EXPECT_EQ(posted, c.posted);
    EXPECT_EQ(library.channel.SendCount(), 0u);
  }
}

TEST_F(RoutingTest, NullMessageAndMissingDescriptor) {
  EXPECT_EQ(Deliver(nullptr), VQ_E_FAIL);
  ScriptedMessage message(MSG_SHUTDOWN);
  // GetDescriptor now returns VQ_S_OK without writing its out pointer, so success alone does not
  // prove there is a descriptor. The delivery still answers VQ_S_OK, unlike a null message.
  message.giveDescriptor = false;
  EXPECT_EQ(Deliver(&message), VQ_S_OK);
  EXPECT_TRUE(g_seams.posted.empty());
  EXPECT_EQ(library.OutstandingBuffers(), 0u);
}

// A message center built without one of the dispatchers leaves that type's
// messages unanswered, as an unknown type, and still routes the other.
TEST_F(RoutingTest, ACommandWithoutItsDispatcherIsLeftUnanswered) {
  for (const bool playbackMissing : {true, false}) {
    SCOPED_TRACE(playbackMissing ? "no playback dispatcher" : "no download dispatcher");
    // A copy, so that clearing one entry leaves the shared kRecordingDispatchers intact.
    CommandDispatchers dispatchers = kRecordingDispatchers;
    (playbackMissing ? dispatchers.playback : dispatchers.download) = nullptr;
    // InitMsgCenter is not called on this one: routing by type has to work from the dispatchers
    // alone.
    CServiceMsgCenter partial{dispatchers};
    g_seams.Reset();
    ScriptedMessage missing(playbackMissing ? MSG_PLAYBACK : MSG_DOWNLOAD);
    ScriptedMessage present(playbackMissing ? MSG_DOWNLOAD : MSG_PLAYBACK);

    EXPECT_EQ(static_cast<IMessageCallBack&>(partial).OnMessage(&missing), VQ_S_OK);
    EXPECT_EQ(static_cast<IMessageCallBack&>(partial).OnMessage(&present), VQ_S_OK);

    const std::vector<IMessage*> none;
    const std::vector<IMessage*> onlyPresent{&present};
    EXPECT_EQ(g_seams.playbackDispatched, playbackMissing ? none : onlyPresent);
    EXPECT_EQ(g_seams.downloadDispatched, playbackMissing ? onlyPresent : none);
    EXPECT_EQ(missing.replyBuffer, nullptr);
    EXPECT_TRUE(g_seams.posted.empty());
    EXPECT_EQ(library.OutstandingBuffers(), 0u);
  }
}

}  // namespace
