// DownloadDispatch: which engine call each payload makes, with which
// arguments, and which reply it leaves in the message.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "p2p/download_dispatch.h"
#include "p2p/p2p_stub.h"
#include "p2p_test_fixture.h"
#include "tests/support/payload_bytes.h"

namespace {

// The value a Sign word keeps when the payload ends before it; kUnsetSign is the same pair as the
// recorded calls print it.
constexpr uint32_t kUnset = Sign::kSignUnset;
const std::string kUnsetSign = std::to_string(kUnset) + "," + std::to_string(kUnset);

using DownloadDispatchTest = DownloadBridgeTest;

// Each payload makes at most one engine call, with the fields read up to the
// first one that does not fit and the initial values for the rest.
TEST_F(DownloadDispatchTest, EachPayloadMakesItsEngineCall) {
  // The rows for code 5 show the starting values: empty texts, numbers 0, 0 and 4, and a false
  // flag. A payload that ends after number 2 therefore gives 3 40 4, and the 4 is the untouched
  // start of number 3. Reading must stop for good at the first field that does not fit. Code
  // 0x00050000 makes no call, so the code is compared as a whole 32-bit number. 0x00120034 is 18 *
  // 65536 + 52, printed as 1179700.
  static const struct {
    const char* name;
    std::vector<uint8_t> payload;
    // Engine calls and reply allocations in the order they happen. "AllocReply 1" is the one-byte
    // answer of code 5; "AllocReply 5" is the four-byte number of code 8 plus the terminator of an
    // empty text.
    std::vector<std::string> calls;
  } kCases[] = {
      {"empty payload", {}, {}},
      {"one byte", {5}, {}},
      {"two bytes", {5, 0}, {}},
      {"three bytes", {10, 0, 0}, {}},
      {"code 4", Payload().U32(4).U32(1).U32(2).bytes, {}},
      {"code 9", Payload().U32(9).U32(1).U32(2).Str("x").bytes, {}},
      {"code 12", Payload().U32(12).U32(1).bytes, {}},
      {"code 14", Payload().U32(14).U32(1).bytes, {}},
      {"code 0xFFFFFFFF", Payload().U32(0xFFFFFFFFu).bytes, {}},
      {"code 5 in the high word", Payload().U32(0x00050000u).bytes, {}},

      {"5 with every field",
       Payload().U32(5).U32(1).U32(2).Str("a").U32(3).U32(40).U32(50).U32(60).Byte(1).Str("b").bytes,
       {"StartDown 1,2 'a' 3 40 50 stub true 'b'", "AllocReply 1"}},
      {"5 stopping after the Sign",
       Payload().U32(5).U32(1).U32(2).bytes,
       {"StartDown 1,2 '' 0 0 4 stub false ''", "AllocReply 1"}},
      {"5 with only its code",
       Payload().U32(5).bytes,
       {"StartDown " + kUnsetSign + " '' 0 0 4 stub false ''", "AllocReply 1"}},
      {"5 with half a Sign",
       Payload().U32(5).U32(1).bytes,
       {"StartDown 1," + std::to_string(kUnset) + " '' 0 0 4 stub false ''", "AllocReply 1"}},
      // The two bytes after the first word would read as the text "a", but
      // reading stopped at the second word.
      {"5 stops at the short second word",
       Payload().U32(5).U32(1).Raw("a").Byte(0).bytes,
       {"StartDown 1," + std::to_string(kUnset) + " '' 0 0 4 stub false ''", "AllocReply 1"}},
      {"5 with text 1 unterminated",
       Payload().U32(5).U32(1).U32(2).Raw("abc").bytes,
       {"StartDown 1,2 '' 0 0 4 stub false ''", "AllocReply 1"}},
      {"5 with text 2 unterminated",
       Payload().U32(5).U32(1).U32(2).Str("a").U32(3).U32(40).U32(50).U32(60).Byte(1).Raw("b").bytes,
       {"StartDown 1,2 'a' 3 40 50 stub true ''", "AllocReply 1"}},
      {"5 stopping after number 2",
       Payload().U32(5).U32(1).U32(2).Str("a").U32(3).U32(40).bytes,
       {"StartDown 1,2 'a' 3 40 4 stub false ''", "AllocReply 1"}},
      {"5 with number 3 cut short",
       Payload().U32(5).U32(1).U32(2).Str("").U32(3).U32(40).Raw("\x07\x07").bytes,
       {"StartDown 1,2 '' 3 40 4 stub false ''", "AllocReply 1"}},
      {"5 stopping before the flag",
       Payload().U32(5).U32(1).U32(2).Str("a").U32(3).U32(40).U32(50).U32(60).bytes,
       {"StartDown 1,2 'a' 3 40 50 stub false ''", "AllocReply 1"}},
      {"5 with a flag byte of 2",
       Payload().U32(5).U32(1).U32(2).Str("").U32(0).U32(0).U32(0).U32(0).Byte(2).Str("").bytes,
       {"StartDown 1,2 '' 0 0 0 stub true ''", "AllocReply 1"}},

      {"6 with Sign and text", Payload().U32(6).U32(7).U32(8).Str("path").bytes, {"StopDown 7,8 stub 'path'"}},
      {"6 with only the Sign", Payload().U32(6).U32(7).U32(8).bytes, {"StopDown 7,8 stub ''"}},
      {"6 with the text unterminated", Payload().U32(6).U32(7).U32(8).Raw("pa").bytes, {"StopDown 7,8 stub ''"}},
      {"6 with only its code", Payload().U32(6).bytes, {"StopDown " + kUnsetSign + " stub ''"}},

      {"7 with a Sign", Payload().U32(7).U32(9).U32(10).bytes, {"DelRes 9,10 stub"}},
      {"7 ignores what follows", Payload().U32(7).U32(9).U32(10).Str("x").U32(1).bytes, {"DelRes 9,10 stub"}},
      {"7 with only its code", Payload().U32(7).bytes, {"DelRes " + kUnsetSign + " stub"}},

      {"8 with Sign and text",
       Payload().U32(8).U32(3).U32(4).Str("q").bytes,
       {"GetResInfo 3,4 0 '' 'q'", "AllocReply 5"}},
      {"8 with only its code", Payload().U32(8).bytes, {"GetResInfo " + kUnsetSign + " 0 '' ''", "AllocReply 5"}},

      {"10 alone", Payload().U32(10).bytes, {"StopAll"}},
      {"10 ignores what follows", Payload().U32(10).U32(1).Str("x").bytes, {"StopAll"}},

      {"11 with a window", Payload().U32(11).U32(0x00120034u).bytes, {"SetSysMsgWnd 1179700"}},
      {"11 with only its code", Payload().U32(11).bytes, {"SetSysMsgWnd 0"}},
      {"11 with a short number", Payload().U32(11).Raw("\x01\x02\x03").bytes, {"SetSysMsgWnd 0"}},

      {"13 alone", Payload().U32(13).bytes, {"CallEx 0"}},
      {"13 with three bytes", Payload().U32(13).Raw("abc").bytes, {"CallEx 3"}},
  };
  // The result is VQ_S_OK for every row, including those whose code is unknown or cut short: a bad
  // payload is not reported as a failure.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetSeams();
    FakeMessage message(c.payload);
    EXPECT_EQ(DownloadDispatch(&message), VQ_S_OK);
    // Compares the whole list, so an extra call or a different order fails as well.
    EXPECT_EQ(Seams().calls, c.calls);
    EXPECT_TRUE(Seams().sent.empty());
  }
}

TEST_F(DownloadDispatchTest, MissingMessageDescriptorOrPayloadFails) {
  EXPECT_EQ(DownloadDispatch(nullptr), VQ_E_FAIL);

  // Code 10 would stop all downloads if it were read, so the empty call list at the end shows that
  // the failure comes before any engine call.
  FakeMessage noDescriptor(Payload().U32(10).bytes);
  noDescriptor.giveDescriptor = false;
  EXPECT_EQ(DownloadDispatch(&noDescriptor), VQ_E_FAIL);

  FakeMessage noPayload(Payload().U32(10).bytes);
  // The length still claims four bytes here; the null pointer alone has to be enough to refuse the
  // message.
  noPayload.Descriptor().payload = nullptr;
  EXPECT_EQ(DownloadDispatch(&noPayload), VQ_E_FAIL);

  EXPECT_TRUE(Seams().calls.empty());
}

// Number 4 is read only to reach the flag and text 2.
TEST_F(DownloadDispatchTest, NumberFourReachesNoArgument) {
  // Builds the same complete code 5 payload each time, with number 4 as the one difference.
  auto payload = [](uint32_t number4) {
    return Payload().U32(5).U32(1).U32(2).Str("a").U32(3).U32(40).U32(50).U32(number4).Byte(1).Str("b").bytes;
  };
  FakeMessage first(payload(0));
  DownloadDispatch(&first);
  // Taken as a copy, because ResetSeams follows and the second message records into the same list.
  const std::vector<std::string> callsWithZero = Seams().calls;
  ResetSeams();
  FakeMessage second(payload(0xDEADBEEFu));
  DownloadDispatch(&second);
  EXPECT_EQ(Seams().calls, callsWithZero);
  // 3735928559 is 0xDEADBEEF in decimal, the form in which the recorded calls print their numbers.
  EXPECT_EQ(Seams().calls.front().find("3735928559"), std::string::npos);
}

// Only the bridge's own observer, read from g_pP2PStub, goes to the engine,
// and a null one is passed on as null.
TEST_F(DownloadDispatchTest, ObserverIsPassedOnAsFound) {
  g_pP2PStub = nullptr;
  const std::vector<uint8_t> payloads[] = {Payload().U32(5).U32(1).U32(2).bytes,
                                           Payload().U32(6).U32(1).U32(2).bytes,
                                           Payload().U32(7).U32(1).U32(2).bytes};
  // The seams are not reset inside this loop, so the calls of all three messages collect in one
  // list and are compared together, in order.
  for (const auto& payload : payloads) {
    FakeMessage message(payload);
    DownloadDispatch(&message);
  }
  EXPECT_EQ(Seams().calls, (std::vector<std::string>{"StartDown 1,2 '' 0 0 4 null false ''", "AllocReply 1",
                                                     "StopDown 1,2 null ''", "DelRes 1,2 null"}));
}

// Code 5 answers with one byte, the low byte of the engine's result: 0x1234 gives 0x34, and -255,
// which is 0xFFFFFF01, gives 0x01. Code 8 answers with the number in little-endian order followed
// by the text and its terminator, so 7 and "abc" take 4 + 3 + 1 = 8 bytes.
TEST_F(DownloadDispatchTest, RepliesOfStartDownAndGetResInfo) {
  static const struct {
    const char* name;
    std::vector<uint8_t> payload;
    // Used by the code 5 rows; the code 8 rows use the two fields after it. The unused ones are 0
    // or empty.
    int32_t startDownResult;
    uint32_t resInfoNumber;
    const char* resInfoText;
    std::vector<uint8_t> reply;
  } kCases[] = {
      {"5 sends the low byte", Payload().U32(5).U32(1).U32(2).bytes, 0x1234, 0, "", {0x34}},
      {"5 with a negative result", Payload().U32(5).bytes, -255, 0, "", {0x01}},
      {"5 with result 0", Payload().U32(5).bytes, 0, 0, "", {0x00}},
      {"8 with 7 and abc",
       Payload().U32(8).U32(1).U32(2).Str("x").bytes,
       0,
       7,
       "abc",
       {0x07, 0, 0, 0, 'a', 'b', 'c', 0}},
      {"8 with 0 and an empty text", Payload().U32(8).bytes, 0, 0, "", {0, 0, 0, 0, 0}},
      {"8 with a large number", Payload().U32(8).bytes, 0, 0xA1B2C3D4u, "z", {0xD4, 0xC3, 0xB2, 0xA1, 'z', 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetSeams();
    Seams().startDownResult = c.startDownResult;
    Seams().resInfoNumber = c.resInfoNumber;
    Seams().resInfoText = c.resInfoText;
    FakeMessage message(c.payload);
    EXPECT_EQ(DownloadDispatch(&message), VQ_S_OK);
    // Stops here when there is no reply, since the lines below read its length and bytes.
    ASSERT_TRUE(message.HasReply());
    EXPECT_EQ(message.ReplyLength(), c.reply.size());
    EXPECT_EQ(message.Reply(), c.reply);
  }
}

TEST_F(DownloadDispatchTest, OtherCommandsLeaveNoReply) {
  const std::vector<uint8_t> payloads[] = {Payload().U32(6).U32(1).U32(2).Str("x").bytes,
                                           Payload().U32(7).U32(1).U32(2).bytes,
                                           Payload().U32(10).bytes,
                                           Payload().U32(11).U32(1).bytes,
                                           Payload().U32(13).Raw("ab").bytes,
                                           Payload().U32(12).bytes,
                                           Payload().U32(3).bytes};
  for (const auto& payload : payloads) {
    SCOPED_TRACE(testing::PrintToString(payload));
    ResetSeams();
    FakeMessage message(payload);
    DownloadDispatch(&message);
    EXPECT_FALSE(message.HasReply());
    // payload[0] is the low byte of the little-endian code. Codes 12 and 3 are unknown and make no
    // call; the other five make exactly one.
    EXPECT_EQ(Seams().calls.size(), payload[0] == 12 || payload[0] == 3 ? 0u : 1u);
    // rfind with position 0 can match only at the very start, so this asks whether the call begins
    // with AllocReply. A missing reply must mean that no buffer was requested, not that one was
    // taken and dropped.
    for (const std::string& call : Seams().calls) EXPECT_NE(call.rfind("AllocReply", 0), 0u);
  }
}

// Without a message center or a reply buffer the engine is still called and
// the result is still 0, with no reply.
TEST_F(DownloadDispatchTest, NoReplyWithoutBuffer) {
  // The two rows differ in how far the reply gets. Without a center no buffer is asked for; with a
  // refusing one the request for 8 bytes (4 for the number, 4 for "abc" and its terminator) is
  // recorded before it fails.
  static const struct {
    const char* name;
    bool withCenter;
    bool refuse;
    std::vector<std::string> calls;
  } kCases[] = {
      {"no message center", false, false, {"GetResInfo 1,2 0 '' ''"}},
      {"buffer refused", true, true, {"GetResInfo 1,2 0 '' ''", "AllocReply 8"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetSeams();
    // Set for every row, because the first one leaves the global null.
    g_pMsgCenter = c.withCenter ? &center_ : nullptr;
    Seams().refuseReply = c.refuse;
    Seams().resInfoNumber = 7;
    Seams().resInfoText = "abc";
    FakeMessage getInfo(Payload().U32(8).U32(1).U32(2).bytes);
    EXPECT_EQ(DownloadDispatch(&getInfo), VQ_S_OK);
    EXPECT_FALSE(getInfo.HasReply());
    EXPECT_EQ(Seams().calls, c.calls);

    // Repeats the check for code 5, which builds its reply from a single byte. The calls are not
    // compared again, as the list still holds those of the first message.
    FakeMessage start(Payload().U32(5).U32(1).U32(2).bytes);
    EXPECT_EQ(DownloadDispatch(&start), VQ_S_OK);
    EXPECT_FALSE(start.HasReply());
  }
}

// A message that gives nowhere to store a reply gets none, and no buffer is
// taken that nobody would own.
TEST_F(DownloadDispatchTest, NoReplyWithoutReplySlots) {
  FakeMessage message(Payload().U32(5).U32(1).U32(2).bytes);
  // Just one of the two slots is cleared: a missing buffer slot is enough to give up the reply,
  // even though the length slot is left alone.
  message.Descriptor().replyBuffer = nullptr;
  EXPECT_EQ(DownloadDispatch(&message), VQ_S_OK);
  // StartDown still runs, and no AllocReply follows it.
  EXPECT_EQ(Seams().calls, (std::vector<std::string>{"StartDown 1,2 '' 0 0 4 stub false ''"}));
}

// CallEx gets the whole rest of the payload in a copy of its own, released
// after the call (the leak checker sees a copy that is not).
TEST_F(DownloadDispatchTest, CallExGetsACopyOfTheRestOfThePayload) {
  // The largest block is 3145735 bytes, so a fixed-size copy buffer of ordinary size would not
  // hold it. The odd 7 keeps the length off a round boundary.
  static const struct {
    const char* name;
    uint32_t length;
  } kCases[] = {{"empty block", 0}, {"one byte", 1}, {"large block", 3u * 1024 * 1024 + 7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetSeams();
    Payload payload;
    payload.U32(13);
    // Gives 7, 38, 69 and so on, modulo 256. Neighbouring bytes always differ, so a copy that
    // starts one byte early or late does not compare equal.
    for (uint32_t i = 0; i < c.length; ++i) payload.Byte(static_cast<uint8_t>(i * 31 + 7));
    FakeMessage message(payload.bytes);
    EXPECT_EQ(DownloadDispatch(&message), VQ_S_OK);
    EXPECT_EQ(Seams().calls, (std::vector<std::string>{"CallEx " + std::to_string(c.length)}));
    // Skips the four bytes of the code; everything after them belongs to the block.
    EXPECT_EQ(Seams().callExBlock, std::vector<uint8_t>(payload.bytes.begin() + 4, payload.bytes.end()));
    // Holds for the empty block too: the engine gets a real address together with length 0.
    EXPECT_NE(Seams().callExAddress, nullptr);
    // The address must not be that of the block inside the message, which would mean the payload
    // was passed on without being copied.
    EXPECT_NE(Seams().callExAddress, static_cast<const void*>(message.Payload() + 4));
    EXPECT_FALSE(message.HasReply());
  }
}

// A failed read is not rolled back. With 9 and two stray bytes, the first word becomes 9, the
// second keeps its unset value, and the reader stays at offset 4, before the bytes that did not
// fit. Three bytes are too few for even one word, so nothing changes and the offset stays 0.
TEST(ReadSignTest, OverwritesEachWordThatFits) {
  static const struct {
    const char* name;
    std::vector<uint8_t> payload;
    bool ok;
    uint32_t first, second;
    uint32_t offsetAfter;
  } kCases[] = {
      {"both words", Payload().U32(0x11223344u).U32(5).bytes, true, 0x11223344u, 5, 8},
      {"first word only", Payload().U32(9).Raw("ab").bytes, false, 9, kUnset, 4},
      {"nothing", {1, 2, 3}, false, kUnset, kUnset, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageReader reader(c.payload.data(), static_cast<uint32_t>(c.payload.size()));
    // Starts out with both words unset, which is what lets the rows tell a skipped word from one
    // that was read.
    Sign sign;
    EXPECT_EQ(ReadSign(reader, sign), c.ok);
    EXPECT_EQ(sign.first, c.first);
    EXPECT_EQ(sign.second, c.second);
    EXPECT_EQ(reader.Offset(), c.offsetAfter);
  }
}

}  // namespace
