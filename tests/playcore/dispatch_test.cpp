/*
 * Feeds hand-built byte payloads to PlaybackDispatch and checks the engine call, the reply and the
 * messages sent that come out of them. A payload is a 4-byte command code followed by its
 * arguments; the scripted engine journals its calls as text and answers with results the test sets
 * by operation name. Most commands are covered by one table, while 3, 20 and 4098 have tests of
 * their own because they carry an item, a media record or a sized data block. The engine, message
 * center and bridge pointer are shared state, so the loops reset what they depend on before each
 * row.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "playcore/playback_dispatch.h"
#include "playcore_test_fixture.h"
#include "vq/little_endian.h"

namespace {

// Each value takes four bytes, so Words({6, 5}) is an 8-byte payload: the code 6 and one argument.
Bytes Words(std::initializer_list<uint32_t> words) {
  Payload b;
  for (uint32_t w : words) b.U32(w);
  return b.bytes;
}

// Adds single bytes, for payloads that end inside a word: WithTail(Words({6}), {1, 2, 3}) is 7
// bytes long, one short of a full argument. The head is taken by value, so the caller's copy is
// unchanged.
Bytes WithTail(Bytes head, std::initializer_list<uint8_t> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Command 15 with the first `bytes` of the block 01 02 .. 38.
Bytes Block15(int bytes = 56) {
  Payload b;
  b.U32(15);
  for (int i = 1; i <= bytes; ++i) b.Byte(static_cast<uint8_t>(i));
  return b.bytes;
}

// A start of 0 means 56 zero bytes, not a count upwards from 0. Hex56(1) gives 01 to 38, the same
// bytes Block15() puts after the code.
std::string Hex56(uint8_t start) {
  Bytes b;
  for (int i = 0; i < 56; ++i) b.push_back(start == 0 ? 0 : static_cast<uint8_t>(start + i));
  return Hex(b);
}

using PlaybackDispatchTest = BridgeTest;

// One row per command shape: the engine's result for the called operation
// is 0xC0DE0000 + code, so the reply shows it came from that call.
TEST_F(PlaybackDispatchTest, CommandsCallTheEngineAndReplyWithItsResult) {
  // Rows marked as default leave out an argument or cut it short; the engine then gets a fixed
  // value, which is 1 for command 10, 3 for command 16 and 0 for command 6. Commands 12 and 15
  // take their block whole or not at all: 12 of the 16 bytes give four zeros, not 1, 2, 3, 0.
  // Command 1 skips its first argument and lands on Request17 with the second. 0x3F000000 is the
  // bit pattern of the float 0.5.
  static const struct {
    const char* name;
    Bytes payload;
    std::string call;  // the one expected engine call
    bool replies;
  } kCases[] = {
      {"1 full", Words({1, 0xAA, 7, 0xBB}), "Request17(7)", true},
      {"1 without the ignored word", Words({1, 0xAA, 7}), "Request17(7)", true},
      {"1 with only the skipped word", Words({1, 0xAA}), "Request17(0)", true},
      {"1 code only", Words({1}), "Request17(0)", true},
      {"4", Words({4}), "Request4()", true},
      {"5", Words({5}), "Request5()", true},
      {"6", Words({6, 5}), "Request6(5)", true},
      {"6 default", Words({6}), "Request6(0)", true},
      {"6 with 3 argument bytes", WithTail(Words({6}), {1, 2, 3}), "Request6(0)", true},
      {"6 trailing bytes ignored", Words({6, 5, 99, 98}), "Request6(5)", true},
      {"7", Words({7, 5, 6}), "Request7(5,6)", true},
      {"7 only first", Words({7, 5}), "Request7(5,0)", true},
      {"7 default", Words({7}), "Request7(0,0)", true},
      {"8", Words({8, 0xFFFFFFFF}), "Request8(4294967295)", true},
      {"9", WithTail(Words({9}), {200}), "Request9(200)", true},
      {"9 default", Words({9}), "Request9(0)", true},
      {"10", Words({10, 0x3F000000}), "Request10(0.5)", true},
      {"10 default", Words({10}), "Request10(1)", true},
      {"10 with 2 argument bytes", WithTail(Words({10}), {0, 0}), "Request10(1)", true},
      {"11", Words({11, 42}), "Request11(42)", true},
      {"12", Words({12, 1, 2, 3, 4}), "Request12(1,2,3,4)", false},
      {"12 with 12 bytes", Words({12, 1, 2, 3}), "Request12(0,0,0,0)", false},
      {"13", Words({13, 13}), "Request13(13)", false},
      {"14", Words({14, 14}), "Request14(14)", false},
      {"15", Block15(), "Request15(" + Hex56(1) + ")", false},
      {"15 with 55 bytes", Block15(55), "Request15(" + Hex56(0) + ")", false},
      {"16", Words({16, 9}), "Request16(9)", true},
      {"16 default", Words({16}), "Request16(3)", true},
      {"17", Words({17, 17}), "Request17(17)", true},
      {"18", Words({18, 18}), "Request18(18)", false},
      {"19", Words({19}), "Request19()", true},
      {"21", Words({21}), "Request21()", false},
      {"4096", Words({4096, 1}), "Request4096(1)", true},
      {"4097", Words({4097}), "Request4097()", true},
      {"4099", Words({4099, 8, 9}), "Request4099(8,9)", true},
      {"4099 only first", Words({4099, 8}), "Request4099(8,0)", true},
      {"4100", Words({4100, 3}), "Request4100(3)", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    engine.calls.clear();
    ResetCenterState();
    uint32_t code = 0;
    // Reads four bytes without a length check, so every row in this table needs at least a
    // complete code.
    std::memcpy(&code, c.payload.data(), 4);
    const std::string& expected = c.call;
    // Results are keyed by the name before the bracket: "Request17(7)" gives "Request17". For
    // command 1 that operation then answers 0xC0DE0001, and for command 17 it answers 0xC0DE0011.
    const std::string op = expected.substr(0, expected.find('('));
    engine.results.clear();
    engine.results[op] = 0xC0DE0000u + code;

    ScriptedMessage message(c.payload);
    EXPECT_EQ(PlaybackDispatch(&message), 0);
    EXPECT_EQ(engine.calls, std::vector<std::string>{expected});
    if (c.replies) {
      EXPECT_EQ(message.Reply(), U32Bytes(0xC0DE0000u + code));
    } else {
      EXPECT_FALSE(message.Reply()) << "no reply expected";
    }
    EXPECT_TRUE(Sent().empty());
  }
}

// Unknown or incomplete codes count as handled: the result is 0, with no call and no reply. {6, 0,
// 0} starts like command 6 but is one byte short of a code. Codes 22, 4095 and 4101 lie just
// outside the ranges in use.
TEST_F(PlaybackDispatchTest, ShortPayloadsAndUnknownCodesCallNothing) {
  static const struct {
    const char* name;
    Bytes payload;
  } kCases[] = {
      {"empty", {}},
      {"1 byte", {6}},
      {"3 bytes", {6, 0, 0}},
      {"code 0", Words({0})},
      {"code 2", Words({2})},
      {"code 2 with arguments", Words({2, 1, 2, 3})},
      {"code 22", Words({22, 1})},
      {"code 4095", Words({4095, 1})},
      {"code 4101", Words({4101, 1})},
      {"code 0xFFFFFFFF", Words({0xFFFFFFFF, 1})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedMessage message(c.payload);
    EXPECT_EQ(PlaybackDispatch(&message), 0);
    // The call list is not cleared between rows, so a call made by one row also fails the rows
    // after it.
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_FALSE(message.Reply());
    EXPECT_TRUE(Sent().empty());
  }
}

// Unlike an unknown code, a missing engine, bridge, message, descriptor or payload gives
// VQ_E_FAIL, and no command sends a reply.
TEST_F(PlaybackDispatchTest, WithoutEngineOrMessageEveryCommandFails) {
  static const uint32_t kCodes[] = {1, 3, 4, 6, 10, 12, 16, 20, 21, 4096, 4098, 4100};
  for (bool bridgeGone : {false, true}) {
    // Either the bridge has no engine, or there is no bridge at all.
    LibraryState().factoryResult = nullptr;
    // The factory result is set to null before this stub is built, so the stub ends up without an
    // engine. It lives for one pass only, which is why the global goes back to the fixture's stub
    // at the end of the loop body.
    CPlayCoreStub engineless;
    g_pPlayCoreStub = bridgeGone ? nullptr : &engineless;
    for (uint32_t code : kCodes) {
      SCOPED_TRACE(testing::Message() << "code " << code << (bridgeGone ? " no bridge" : " no engine"));
      ScriptedMessage message(Words({code, 1, 1}));
      EXPECT_EQ(PlaybackDispatch(&message), VQ_E_FAIL);
      EXPECT_FALSE(message.Reply());
    }
    g_pPlayCoreStub = stub.get();
  }
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(Sent().empty()) << "command 3 must not announce an item without an engine";

  // The fixture's bridge is in place again here, so these three failures come from the message
  // alone.
  EXPECT_EQ(PlaybackDispatch(nullptr), VQ_E_FAIL);
  ScriptedMessage noDescriptor(Words({6, 1}), /*withDescriptor=*/false);
  EXPECT_EQ(PlaybackDispatch(&noDescriptor), VQ_E_FAIL);
  ScriptedMessage noPayload(Words({6, 1}));
  // Only the pointer is cleared; the descriptor is otherwise left as built, so the null check
  // cannot lean on a zero length.
  noPayload.descriptor.payload = nullptr;
  EXPECT_EQ(PlaybackDispatch(&noPayload), VQ_E_FAIL);
  EXPECT_TRUE(engine.calls.empty());
}

// Losing the reply is not an error: the engine has already acted by then, so the dispatch still
// returns 0.
TEST_F(PlaybackDispatchTest, RefusedReplyBufferDropsTheReplyAfterTheCall) {
  CenterState().refuseReplyBuffers = true;
  ScriptedMessage message(Words({6, 5}));
  EXPECT_EQ(PlaybackDispatch(&message), 0);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"Request6(5)"});
  EXPECT_FALSE(message.Reply());

  // A descriptor without reply slots: no buffer is taken.
  CenterState().refuseReplyBuffers = false;
  ScriptedMessage noSlots(Words({6, 6}));
  noSlots.descriptor.replyBuffer = nullptr;
  EXPECT_EQ(PlaybackDispatch(&noSlots), 0);
  EXPECT_EQ(engine.calls.back(), "Request6(6)");
  // Zero live buffers shows that the missing slot is noticed before a buffer is requested; one
  // taken here would have no place to be handed over.
  EXPECT_EQ(CenterState().liveReplyBuffers, 0);

  // Without a message center there is nobody to ask for a reply buffer, yet the engine call must
  // still go through.
  g_pMsgCenter = nullptr;
  ScriptedMessage noCenter(Words({6, 7}));
  EXPECT_EQ(PlaybackDispatch(&noCenter), 0);
  EXPECT_EQ(engine.calls.back(), "Request6(7)");
  EXPECT_FALSE(noCenter.Reply());
}

// ---- command 3 ----

// An item image whose every byte differs from its neighbours, so a field
// copied from the wrong offset shows.
Bytes ItemImage() {
  Bytes image(8748);
  // The bytes run 3, 10, 17 and so on, cut to 8 bits. As 7 is odd, any 256 bytes in a row are all
  // different.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  return image;
}

// Does no bounds check: the caller must keep offset + 4 within the image. For ItemImage(),
// WordAt(image, 0) is 0x18110A03.
uint32_t WordAt(const Bytes& image, size_t offset) { return vq::LoadLE32(image.data() + offset); }

// The item counts only when all 8748 bytes are there; at 8747 the engine gets an all-zero item
// instead of a partial one. The tag needs four full bytes after the item, or it is 0. The engine
// is called and event 20 sent in all of these cases.
TEST_F(PlaybackDispatchTest, SubmitItemAnnouncesEvent20ThenCallsTheEngine) {
  const Bytes image = ItemImage();
  static const struct {
    const char* name;
    size_t imageBytes;          // how much of the image follows the code
    std::vector<uint8_t> tail;  // bytes after that
    bool itemCopied;
    uint32_t tag;
  } kCases[] = {
      {"code only", 0, {}, false, 0},
      {"8747 bytes", 8747, {}, false, 0},
      {"whole item, no tag", 8748, {}, true, 0},
      {"whole item, 3 tag bytes", 8748, {1, 2, 3}, true, 0},
      {"whole item and tag", 8748, {77, 0, 0, 0}, true, 77},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetCenterState();
    engine.calls.clear();
    engine.results["SubmitItem"] = 0x33;
    Payload b;
    b.U32(3);
    b.bytes.insert(b.bytes.end(), image.begin(), image.begin() + static_cast<long>(c.imageBytes));
    b.bytes.insert(b.bytes.end(), c.tail.begin(), c.tail.end());

    ScriptedMessage message(b.bytes);
    EXPECT_EQ(PlaybackDispatch(&message), 0);
    ASSERT_EQ(engine.calls.size(), 1u);
    // The scripted engine notes how many messages were out when SubmitItem arrived; the call list
    // and the sent list alone could not show their order relative to each other.
    EXPECT_EQ(engine.sentBeforeSubmit, 1u) << "event 20 goes out before SubmitItem";
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 2u);
    EXPECT_EQ(sent[0].payload, Words({20, c.tag}));
    EXPECT_FALSE(sent[0].wantedReply);
    EXPECT_EQ(message.Reply(), U32Bytes(0x33));

    const MediaItem& item = engine.lastItem;
    if (!c.itemCopied) {
      const uint8_t* raw = reinterpret_cast<const uint8_t*>(&item);
      // Compares the count of zero bytes with the size of the item, so a single stray byte
      // anywhere, padding included, fails the row.
      EXPECT_EQ(std::count(raw, raw + sizeof item, 0), static_cast<long>(sizeof item))
          << "the default item is all zero, its sign included";
      continue;
    }
    EXPECT_EQ(item.word0, WordAt(image, 0));
    EXPECT_EQ(item.word1, WordAt(image, 4));
    EXPECT_EQ(item.word2, WordAt(image, 8));
    EXPECT_EQ(item.sign.first, WordAt(image, 524));
    EXPECT_EQ(item.sign.second, WordAt(image, 528));
    EXPECT_EQ(item.word3, WordAt(image, 1044));
    EXPECT_EQ(item.word7, WordAt(image, 1060));
    EXPECT_EQ(item.word8, WordAt(image, 8744));
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&item);
    // Everything but the padding equals the image byte for byte.
    EXPECT_EQ(Hex(raw, 8742), Hex(image.data(), 8742));
    EXPECT_EQ(Hex(raw + 8744, 4), Hex(image.data() + 8744, 4));
    // The image holds 13 and 20 at offsets 8742 and 8743, so zeros here prove that the two padding
    // bytes are not taken from the client's data.
    EXPECT_EQ(item.padding[0], 0);
    EXPECT_EQ(item.padding[1], 0);
  }
}

// ---- command 20 ----

TEST_F(PlaybackDispatchTest, MediaInfoReplyIsZeroThenTheRecord) {
  ScriptedMediaInfo info;
  info.words[17] = 0x11;
  info.texts[9] = "nine";
  engine.mediaInfo = &info;
  ScriptedMessage message(Words({20}));
  EXPECT_EQ(PlaybackDispatch(&message), 0);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"QueryMediaInfo()"});
  ASSERT_TRUE(message.Reply());
  const Bytes reply = *message.Reply();
  // That makes 129 bytes: the leading zero word, 121 bytes of record and the 4 characters of
  // "nine".
  ASSERT_EQ(reply.size(), 4u + 121u + 4u);  // the 0, the record with one 4-byte text
  EXPECT_EQ(WordAt(reply, 0), 0u);
  EXPECT_EQ(WordAt(reply, 4), 0x11u);
  // The explicit length 8 is needed because the expected text holds zero bytes; without it the
  // string would end after "nine".
  EXPECT_EQ(std::string(reply.end() - 8, reply.end()), std::string("nine\0\0\0\0", 8));
}

// Only a result of exactly 0 together with an object counts as success: 1 is refused although an
// object is present. The dispatch returns 0 in all four rows, so the absent reply is the client's
// only sign of failure.
TEST_F(PlaybackDispatchTest, MediaInfoWithoutObjectOrBufferSendsNoReply) {
  ScriptedMediaInfo info;
  static const struct {
    const char* name;
    uint32_t result;
    bool withObject;
    bool refuseBuffer;
  } kCases[] = {
      {"engine fails", 0x80004005u, true, false},
      {"engine returns 1", 1, true, false},
      {"success without object", 0, false, false},
      {"no reply buffer", 0, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    engine.results["QueryMediaInfo"] = c.result;
    engine.mediaInfo = c.withObject ? &info : nullptr;
    CenterState().refuseReplyBuffers = c.refuseBuffer;
    ScriptedMessage message(Words({20}));
    EXPECT_EQ(PlaybackDispatch(&message), 0);
    EXPECT_FALSE(message.Reply());
  }
}

// ---- command 4098 ----

void* RefuseLargeBlocks(size_t size) { return size > (64u << 20) ? nullptr : std::calloc(size, 1); }
// Fails even for tiny blocks, so the row with one byte of data reaches the failure path that its
// size alone would not trigger.
void* RefuseEveryBlock(size_t) { return nullptr; }

// The length is read as signed, and 0, a negative or a missing one gets the reply 0 without an
// engine call. Otherwise the block is the length plus two zero bytes: 3 bytes of "abc" make a
// block of 5. A length of 6 with only 3 bytes present gives 8 zeros, so the engine never sees
// partial data.
TEST_F(PlaybackDispatchTest, DataBlockLengthsFromTheClient) {
  // Large lengths must fail as they would in the service's 32-bit address space.
  const DataBlockAllocator saved = g_allocateDataBlock;
  static const struct {
    const char* name;
    Bytes payload;
    DataBlockAllocator allocator;
    const char* call;  // nullptr: engine not called
    std::string data;  // the block the engine got, with its two zeros
    uint32_t reply;
  } kCases[] = {
      {"data present", WithTail(Words({4098, 5, 3}), {'a', 'b', 'c'}), nullptr, "Request4098(5,3)",
       std::string("abc\0\0", 5), 0x4098},
      {"bytes after the data ignored", WithTail(Words({4098, 5, 2}), {'a', 'b', 'c'}), nullptr, "Request4098(5,2)",
       std::string("ab\0\0", 4), 0x4098},
      {"length 0", Words({4098, 5, 0}), nullptr, nullptr, "", 0},
      {"length -1", WithTail(Words({4098, 5, 0xFFFFFFFF}), {'a'}), nullptr, nullptr, "", 0},
      {"most negative length", Words({4098, 5, 0x80000000}), nullptr, nullptr, "", 0},
      {"no length", Words({4098, 5}), nullptr, nullptr, "", 0},
      {"code only", Words({4098}), nullptr, nullptr, "", 0},
      {"length beyond the payload: zeros, not the partial data", WithTail(Words({4098, 5, 6}), {'a', 'b', 'c'}),
       nullptr, "Request4098(5,6)", std::string(8, '\0'), 0x4098},
      {"huge length that cannot be allocated", Words({4098, 5, 0x7FFFFFFF}), RefuseLargeBlocks, nullptr, "",
       0x80004005u},
      {"allocation fails for data that is present", WithTail(Words({4098, 5, 1}), {'a'}), RefuseEveryBlock, nullptr,
       "", 0x80004005u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    engine.calls.clear();
    engine.lastData.clear();
    // A value the dispatch does not produce by itself, so a reply of 0x4098 must come from the
    // engine, while 0 and 0x80004005 are the dispatch's own answers.
    engine.results["Request4098"] = 0x4098;
    // A null allocator in a row means the normal one, which also undoes the refusing allocator of
    // an earlier row.
    g_allocateDataBlock = c.allocator ? c.allocator : saved;
    ScriptedMessage message(c.payload);
    // A failed allocation does not change the return value; the error code reaches the client in
    // the reply.
    EXPECT_EQ(PlaybackDispatch(&message), 0);
    if (c.call) {
      EXPECT_EQ(engine.calls, std::vector<std::string>{c.call});
      EXPECT_EQ(std::string(engine.lastData.begin(), engine.lastData.end()), c.data);
    } else {
      EXPECT_TRUE(engine.calls.empty());
    }
    EXPECT_EQ(message.Reply(), U32Bytes(c.reply));
  }
  // The allocator is a global that outlives this test. The loop uses only EXPECT checks, which do
  // not leave the function, so a failing row still gets here.
  g_allocateDataBlock = saved;
}

}  // namespace
