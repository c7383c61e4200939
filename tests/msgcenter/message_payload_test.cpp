/*
 * Pins the byte format, growth and failure rules of MessageWriter and MessageReader. Writer tests
 * build payloads and compare the written bytes through Bytes, together with capacity and buffer
 * address. Reader tests run over small literal payloads and check the returned flag, the output
 * variable and the offset after success and failure. Integers are expected as four bytes, lowest
 * first, and strings as their characters plus one zero byte. Each test creates its own writers and
 * readers, so no state carries over and the tests can run in any order.
 */
#include "message_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Copies only the Length() bytes written, so spare capacity never takes part in a comparison.
std::vector<uint8_t> Bytes(const MessageWriter& w) { return std::vector<uint8_t>(w.Data(), w.Data() + w.Length()); }

TEST(MessageWriter, GrowsByDoublingAndKeepsWhatWasWritten) {
  MessageWriter w;
  EXPECT_EQ(w.Data(), nullptr);
  w.WriteUInt32(1);
  EXPECT_EQ(w.Capacity(), 4u);
  const uint8_t* first = w.Data();
  w.WriteUInt32(0xA1B2C3D4u);
  EXPECT_EQ(w.Capacity(), 8u);
  EXPECT_NE(w.Data(), first);
  w.WriteString("abc");
  // 8 bytes are in use and "abc" with its zero needs 4 more; 12 does not fit in 8, so the capacity
  // doubles once to 16.
  EXPECT_EQ(w.Capacity(), 16u);
  EXPECT_EQ(Bytes(w), (std::vector<uint8_t>{1, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 'a', 'b', 'c', 0}));
}

TEST(MessageWriter, ReserveWithinCapacityChangesNothing) {
  MessageWriter w;
  w.Reserve(5);
  // Capacities go 4, 8, 16, so a request for 5 on an empty writer lands on 8.
  EXPECT_EQ(w.Capacity(), 8u);
  const uint8_t* data = w.Data();
  w.Reserve(8);
  w.WriteByte(7);
  // Reserve counts from the bytes already written: 1 + 7 is exactly 8, so the buffer must neither
  // grow nor move.
  w.Reserve(7);
  EXPECT_EQ(w.Data(), data);
  EXPECT_EQ(w.Capacity(), 8u);
  w.Reserve(8);  // 1 written + 8 needs 9
  EXPECT_EQ(w.Capacity(), 16u);
  // Reserving changes the capacity only; the length is still the single byte written.
  EXPECT_EQ(Bytes(w), (std::vector<uint8_t>{7}));
}

TEST(MessageWriter, ItemImages) {
  static const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*write)(MessageWriter&);
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"u32 1", [](MessageWriter& w) { w.WriteUInt32(1); }, {1, 0, 0, 0}},
      {"u32 max", [](MessageWriter& w) { w.WriteUInt32(0xFFFFFFFFu); }, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"byte", [](MessageWriter& w) { w.WriteByte(0x80); }, {0x80}},
      {"empty string", [](MessageWriter& w) { w.WriteString(""); }, {0}},
      {"string after byte",
       [](MessageWriter& w) {
         w.WriteByte(9);
         // The string starts directly behind the single byte, so items are packed without
         // alignment padding.
         w.WriteString("xy");
       },
       {9, 'x', 'y', 0}},
      {"two strings",
       [](MessageWriter& w) {
         w.WriteString("a");
         // An empty string still adds its zero, which is why "a" and "" together take three bytes.
         w.WriteString("");
       },
       {'a', 0, 0}},
      {"raw bytes",
       [](MessageWriter& w) {
         const uint8_t b[3] = {1, 2, 3};
         w.WriteBytes(b, 3);
       },
       {1, 2, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageWriter w;
    c.write(w);
    EXPECT_EQ(Bytes(w), c.bytes);
  }
}

// A writer over the caller's bytes stays in them while the payload fits and
// moves to a buffer of its own, with what it wrote, once it does not; it
// never writes past the caller's bytes nor frees them (ASan sees both: the
// lent bytes are a heap block of exactly that size).
TEST(MessageWriter, LentStorageUntilThePayloadOutgrowsIt) {
  static constexpr struct {
    uint32_t lent;
    uint32_t values;  // u32 values written, then the string "xy"
    bool staysLent;
  } kCases[] = {
      {12, 2, true},   // 8 + 3 bytes fit
      {11, 2, true},   // exactly
      {10, 2, false},  // one byte short
      {4, 3, false},   // not even the values
      {0, 1, false},   // nothing lent
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.lent << " bytes lent, " << c.values << " values");
    // The fill 0xEE occurs in no expected payload, so a match with the lent bytes can only come
    // from the writer.
    std::vector<uint8_t> lent(c.lent, 0xEE);
    std::vector<uint8_t> expected;
    {
      // The writer lives in an inner block so that its destructor has run before the lent bytes
      // are looked at again.
      MessageWriter w(lent.data(), c.lent);
      for (uint32_t i = 0; i < c.values; ++i) {
        w.WriteUInt32(0x01020300u + i);
        // Low byte first: for i = 1 the value 0x01020301 becomes 1, 3, 2, 1.
        expected.insert(expected.end(), {static_cast<uint8_t>(i), 3, 2, 1});
      }
      w.WriteString("xy");
      expected.insert(expected.end(), {'x', 'y', 0});
      EXPECT_EQ(Bytes(w), expected);
      EXPECT_EQ(w.Data() == lent.data(), c.staysLent);
      if (!c.staysLent) {
        EXPECT_GE(w.Capacity(), expected.size());
      }
    }
    // A payload that fit was written into the lent bytes themselves.
    if (c.staysLent) {
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lent.begin()));
    }
  }
}

TEST(MessageWriter, StringLeavesZeroBehindItAndAtTheEndOfTheBuffer) {
  MessageWriter w;
  w.WriteString("hello");  // 6 bytes in a buffer of 8
  ASSERT_EQ(w.Capacity(), 8u);
  // "hello" and its terminator fill bytes 0 to 5; bytes 6 and 7 lie behind Length() but inside the
  // capacity, and are expected to be zero as well.
  EXPECT_EQ(w.Data()[6], 0);
  EXPECT_EQ(w.Data()[7], 0);
}

TEST(MessageReader, FailedReadsLeaveTheCursorInPlace) {
  const uint8_t three[] = {0x11, 0x22, 0x33};
  MessageReader r(three, sizeof three);
  uint32_t value = 0xDEADBEEF;
  // Three bytes cannot hold a 32-bit value. The failure must leave both output and offset alone,
  // which the byte reads below confirm by still finding all three.
  EXPECT_FALSE(r.ReadUInt32(value));
  EXPECT_EQ(value, 0xDEADBEEFu);
  EXPECT_EQ(r.Offset(), 0u);
  uint8_t b = 0;
  for (uint8_t expected : three) {
    EXPECT_TRUE(r.ReadByte(b));
    EXPECT_EQ(b, expected);
  }
  b = 0x55;
  EXPECT_FALSE(r.ReadByte(b));
  EXPECT_EQ(b, 0x55);
  EXPECT_EQ(r.Offset(), 3u);
}

TEST(MessageReader, ReadsLittleEndianValues) {
  const uint8_t payload[] = {0x04, 0x03, 0x02, 0x01, 0xFF};
  MessageReader r(payload, sizeof payload);
  uint32_t value = 0;
  ASSERT_TRUE(r.ReadUInt32(value));
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_EQ(r.Remaining(), 1u);
}

TEST(MessageReader, Strings) {
  static const struct {
    const char* name;
    std::vector<uint8_t> payload;  // read with a length of payload.size() - hidden
    uint32_t hidden;               // bytes present in memory behind the payload's end
    bool ok;
    std::string text;
    uint32_t offsetAfter;
  } kCases[] = {
      {"lone zero", {0}, 0, true, "", 1},
      {"text", {'a', 'b', 0, 'z'}, 0, true, "ab", 3},
      {"no terminator", {'a', 'b'}, 0, false, "keep", 0},
      {"terminator only behind the end", {'a', 'b', 0}, 1, false, "keep", 0},
      {"empty payload", {}, 0, false, "keep", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> memory = c.payload;
    // The extra zero exposes a scan that runs too far: for 'a', 'b' it would find this terminator
    // and return "ab" instead of failing.
    memory.push_back(0);  // never read unless inside the payload
    MessageReader r(memory.data(), static_cast<uint32_t>(c.payload.size() - c.hidden));
    std::string out = "keep";
    EXPECT_EQ(r.ReadString(out), c.ok);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(r.Offset(), c.offsetAfter);
  }
}

TEST(MessageReader, StringAtTheEndOfThePayloadFails) {
  const uint8_t payload[] = {'x', 0};
  MessageReader r(payload, 2);
  std::string out;
  ASSERT_TRUE(r.ReadString(out));
  // The first read used both bytes, so nothing remains; that is a failure, not an empty string,
  // and out keeps "x".
  EXPECT_FALSE(r.ReadString(out));
  EXPECT_EQ(out, "x");
}

TEST(MessageReader, PairKeepsTheFirstWhenOnlyTheSecondIsMissing) {
  const uint8_t payload[] = {5, 0, 0, 0, 6, 0};
  MessageReader r(payload, sizeof payload);
  uint32_t first = 0, second = 99;
  // The first value takes 4 of the 6 bytes and the remaining 2 are too few for the second. The
  // call fails, yet the first value and the advanced offset stay.
  EXPECT_FALSE(r.ReadUInt32Pair(first, second));
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(second, 99u);
  EXPECT_EQ(r.Offset(), 4u);
}

TEST(MessageReader, QuadIsAllOrNothing) {
  std::vector<uint8_t> payload(16);
  // Bytes 0, 4, 8 and 12 become 1, 2, 3 and 4, so the four little-endian values read 1, 2, 3, 4.
  for (int i = 0; i < 16; ++i) payload[i] = static_cast<uint8_t>(i % 4 == 0 ? i / 4 + 1 : 0);
  {
    MessageReader r(payload.data(), 15);
    uint32_t block[4] = {7, 7, 7, 7};
    // Three whole values would fit in 15 bytes, but unlike the pair read nothing is stored or
    // consumed.
    EXPECT_FALSE(r.ReadQuad(block));
    EXPECT_EQ(block[0], 7u);
    EXPECT_EQ(r.Offset(), 0u);
  }
  {
    MessageReader r(payload.data(), 16);
    uint32_t block[4] = {};
    EXPECT_TRUE(r.ReadQuad(block));
    EXPECT_EQ(block[0], 1u);
    EXPECT_EQ(block[3], 4u);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(MessageReader, NeverWritesToOrFreesThePayload) {
  const std::vector<uint8_t> original = {1, 0, 0, 0, 'a', 0};
  std::vector<uint8_t> payload = original;
  {
    // The block ends the reader before the comparison, so its destructor is covered too.
    MessageReader r(payload.data(), static_cast<uint32_t>(payload.size()));
    uint32_t v;
    std::string s;
    r.ReadUInt32(v);
    r.ReadString(s);
  }
  EXPECT_EQ(payload, original);  // still ours; ASan reports a double free otherwise
}

}  // namespace
