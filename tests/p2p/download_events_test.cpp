// The six observer events as the client receives them: type 1 and the exact
// payload bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "p2p/download_events.h"
#include "p2p/p2p_stub.h"
#include "p2p_test_fixture.h"

namespace {

using DownloadEventsTest = DownloadBridgeTest;

// Each row pairs one observer call with its whole expected payload: a 4-byte little-endian code,
// the 8-byte image of each Sign, then the remaining arguments in order. A text keeps its
// terminating zero, so the number behind "ab" in the first row starts at offset 15.
TEST_F(DownloadEventsTest, EachSlotSendsItsEvent) {
  static const struct {
    const char* name;
    std::function<void(P2PObserver&)> fire;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"slot 1",
       [](P2PObserver& o) {
         // All eight bytes differ, so swapped halves or a wrong byte order would show up in the
         // comparison.
         Sign s = MakeSign(0x04030201u, 0x08070605u);
         o.OnDownloadEvent1(s, "ab", 0xCAFEBABEu);
       },
       {1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b', 0, 0xBE, 0xBA, 0xFE, 0xCA}},
      {"slot 1 with an empty text and the value 1",
       [](P2PObserver& o) {
         Sign s = MakeSign(1, 2);
         o.OnDownloadEvent1(s, "", 1);
       },
       {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"slot 2",
       [](P2PObserver& o) {
         Sign s = MakeSign(0x11223344u, 0x55667788u);
         o.OnDownloadEvent2(s);
       },
       {2, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
      {"slot 3",
       [](P2PObserver& o) {
         Sign s = MakeSign(1, 2);
         o.OnDownloadEvent3(s, 0xFFFFFFFFu);
       },
       {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"slot 4",
       [](P2PObserver& o) {
         Sign s = MakeSign(1, 2);
         // Each number sets a different byte of its field: 10 lands at offset 12, 0x100 at 17 and
         // 0x10000 at 22, so exchanged arguments cannot pass.
         o.OnDownloadEvent4(s, 10, 0x100, 0x10000);
       },
       {4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
      {"slot 5",
       [](P2PObserver& o) {
         Sign s = MakeSign(9, 8);
         o.OnDownloadEvent5(s);
       },
       {5, 0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0}},
      {"slot 6 travels with code 5",
       [](P2PObserver& o) {
         Sign a = MakeSign(1, 2);
         Sign b = MakeSign(3, 4);
         // Code 5 is shared with slot 5, so the length tells the two apart: 12 bytes there, at
         // least 21 here.
         o.OnDownloadEvent6(a, b, "xyz");
       },
       {5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 'x', 'y', 'z', 0}},
      {"slot 6 with an empty text",
       [](P2PObserver& o) {
         Sign a = MakeSign(1, 2);
         Sign b = MakeSign(3, 4);
         o.OnDownloadEvent6(a, b, "");
       },
       {5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the sends of the previous row, so the count of one and index 0 below refer to this
    // row alone.
    ResetSeams();
    c.fire(stub_);
    ASSERT_EQ(Seams().sent.size(), 1u);
    EXPECT_EQ(Seams().sent[0].type, 1u);
    EXPECT_EQ(Seams().sent[0].bytes, c.bytes);
    EXPECT_FALSE(Seams().sent[0].wantsReply);
  }
}

// A long text grows the writer several times; every byte must survive.
TEST_F(DownloadEventsTest, LongTextArrivesWhole) {
  const std::string text(5000, 'q');
  Sign s = MakeSign(1, 2);
  stub_.OnDownloadEvent1(s, text.c_str(), 3);
  ASSERT_EQ(Seams().sent.size(), 1u);
  const std::vector<uint8_t>& bytes = Seams().sent[0].bytes;
  // Code, Sign, text, terminator and number: 4 + 8 + 5000 + 1 + 4 = 5017 bytes. This must hold
  // before the fixed offsets below are used.
  ASSERT_EQ(bytes.size(), 4u + 8 + text.size() + 1 + 4);
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 12 + text.size()), text);
  EXPECT_EQ(bytes[12 + text.size()], 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{3, 0, 0, 0}));
}

TEST_F(DownloadEventsTest, NothingIsSentWithoutMessageCenter) {
  // With the global pointer null, each slot has to return without sending and without using the
  // pointer.
  g_pMsgCenter = nullptr;
  Sign a = MakeSign(1, 2), b = MakeSign(3, 4);
  stub_.OnDownloadEvent1(a, "t", 1);
  stub_.OnDownloadEvent2(a);
  stub_.OnDownloadEvent3(a, 1);
  stub_.OnDownloadEvent4(a, 1, 2, 3);
  stub_.OnDownloadEvent5(a);
  stub_.OnDownloadEvent6(a, b, "t");
  EXPECT_TRUE(Seams().sent.empty());
}

// An observer that overrides nothing ignores every event.
TEST_F(DownloadEventsTest, DefaultObserverIgnoresEvents) {
  P2PObserver plain;
  // Calling through the base reference takes the same virtual path as the engine's calls.
  P2PObserver& observer = plain;
  Sign a = MakeSign(1, 2), b = MakeSign(3, 4);
  observer.OnDownloadEvent1(a, "t", 1);
  observer.OnDownloadEvent2(a);
  observer.OnDownloadEvent3(a, 1);
  observer.OnDownloadEvent4(a, 1, 2, 3);
  observer.OnDownloadEvent5(a);
  observer.OnDownloadEvent6(a, b, "t");
  EXPECT_TRUE(Seams().sent.empty());
  // The events take each Sign by non-const reference, so the defaults could alter the caller's
  // values; these two fields must be unchanged.
  EXPECT_EQ(a.first, 1u);
  EXPECT_EQ(b.second, 4u);
}

// WriteSign appends exactly the 8-byte image at any offset, also unaligned.
TEST(WriteSignTest, AppendsTheImageAtAnyOffset) {
  // Leads 0 to 4 cover every remainder modulo 4, and 4 itself as an aligned offset other than
  // zero.
  for (uint32_t lead = 0; lead < 5; ++lead) {
    SCOPED_TRACE(lead);
    MessageWriter writer;
    // The filler 0xEE does not occur in the expected image, so a copy that starts too early is
    // noticed.
    for (uint32_t i = 0; i < lead; ++i) writer.WriteByte(0xEE);
    WriteSign(writer, MakeSign(0x04030201u, 0x08070605u));
    ASSERT_EQ(writer.Length(), lead + 8);
    const std::vector<uint8_t> image(writer.Data() + lead, writer.Data() + lead + 8);
    EXPECT_EQ(image, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

}  // namespace
