/*
 * Calls the bridge through the callback pointer that the fixture's engine holds and compares the
 * collected messages with literal bytes. Events with plain arguments share one table; the event
 * that takes an object has its own test, since its payload is a whole media record. The last test
 * covers the cases in which nothing may be sent.
 */
#include <functional>

#include "playcore_test_fixture.h"

namespace {

using PlaybackEventsTest = BridgeTest;

// Every slot, called through the engine's view of the bridge, sends exactly
// these bytes as a MSG_PLAYBACK event that wants no reply.
TEST_F(PlaybackEventsTest, EachSlotSendsItsEventBytes) {
  static const struct {
    // Only labels the trace; the lambda decides which method runs.
    int slot;
    std::function<void(IMediaCallback*)> call;
    // Lowercase hex with the event code first and 32-bit values little-endian: OnEvent10(5, 6)
    // gives 0a000000, 05000000, 06000000. A text keeps its NUL, so an empty one still adds 00.
    const char* hex;
  } kCases[] = {
      {0, [](IMediaCallback* cb) { cb->OnEvent1(); }, "01000000"},
      {1, [](IMediaCallback* cb) { cb->OnEvent2(1); }, "0200000001"},
      {1, [](IMediaCallback* cb) { cb->OnEvent2(0xFF); }, "02000000ff"},
      {2, [](IMediaCallback* cb) { cb->OnEvent3(); }, "03000000"},
      {3, [](IMediaCallback* cb) { cb->OnEvent4(); }, "04000000"},
      {4, [](IMediaCallback* cb) { cb->OnEvent5(); }, "05000000"},
      {5, [](IMediaCallback* cb) { cb->OnEvent6(0x04030201); }, "0600000001020304"},
      {7, [](IMediaCallback* cb) { cb->OnEvent8(); }, "08000000"},
      {8, [](IMediaCallback* cb) { cb->OnEvent9(); }, "09000000"},
      {9, [](IMediaCallback* cb) { cb->OnEvent10(5, 6); }, "0a0000000500000006000000"},
      {10, [](IMediaCallback* cb) { cb->OnEvent11(1, 2, 3, 0xFFFFFFFF, "hi"); },
       "0b000000010000000200000003000000ffffffff686900"},
      {10, [](IMediaCallback* cb) { cb->OnEvent11(0, 0, 0, 0, ""); }, "0b0000000000000000000000000000000000000000"},
      {11, [](IMediaCallback* cb) { cb->OnEvent12(); }, "0c000000"},
      {12, [](IMediaCallback* cb) { cb->OnEvent13(); }, "0d000000"},
      {13, [](IMediaCallback* cb) { cb->OnEvent14(); }, "0e000000"},
      {14, [](IMediaCallback* cb) { cb->OnEvent15(); }, "0f000000"},
      {15, [](IMediaCallback* cb) { cb->OnEvent16(0x80000000); }, "1000000000000080"},
      {16, [](IMediaCallback* cb) { cb->OnEvent17(); }, "11000000"},
      {17, [](IMediaCallback* cb) { cb->OnEvent18(); }, "12000000"},
      {18, [](IMediaCallback* cb) { cb->OnEvent19(); }, "13000000"},
      {19, [](IMediaCallback* cb) { cb->OnEvent21(); }, "15000000"},
  };
  IMediaCallback* callback = engine.callback;
  ASSERT_EQ(callback, static_cast<IMediaCallback*>(stub.get()));
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot);
    // Messages of earlier rows would otherwise still be counted, and the size check below would
    // fail from the second row on.
    ResetCenterState();
    c.call(callback);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 2u);
    EXPECT_EQ(Hex(sent[0].payload), c.hex);
    EXPECT_FALSE(sent[0].wantedReply);
  }
}

TEST_F(PlaybackEventsTest, MediaInfoEventCarriesTheRecord) {
  ScriptedMediaInfo info;
  info.words[17] = 0xA1;
  info.texts[8] = "eight";
  engine.callback->OnEvent7(&info);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& p = sent[0].payload;
  // The event code, the 121 bytes of a record with no list and no texts, and the five letters of
  // "eight", whose NUL is already among the 121.
  ASSERT_EQ(p.size(), 4u + 121u + 5u);
  EXPECT_EQ(Hex(p.data(), 8), "07000000a1000000");
  // Text 8 is the record's last field. The explicit length 6 keeps the NUL in the expected string.
  EXPECT_EQ(std::string(p.end() - 6, p.end()), std::string("eight\0", 6));
}

TEST_F(PlaybackEventsTest, WithoutObjectOrCenterNothingIsSentOrRead) {
  // A null object drops the whole event; not even the bare code goes out.
  engine.callback->OnEvent7(nullptr);
  EXPECT_TRUE(Sent().empty());

  g_pMsgCenter = nullptr;
  ScriptedMediaInfo info;
  engine.callback->OnEvent7(&info);
  EXPECT_TRUE(info.order.empty()) << "no record is built without a message center";
  // The other events are dropped quietly too.
  engine.callback->OnEvent1();
  engine.callback->OnEvent11(1, 2, 3, 4, "x");
  engine.callback->OnEvent21();
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
