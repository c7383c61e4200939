// A capture's records as vqctl decode prints them, and what replay compares.
#include <gtest/gtest.h>

#include "capture_text.h"

namespace {

using capture::Direction;
using capture::Record;

// Checks how hand-built capture records are rendered and compared, without a service or a file.
// Make builds each record, taking the code from the payload bytes and giving requests a fixed
// latency of 912, so the expected strings can be written out in full. The tests then pass these
// records to the text and JSON printers, to the filter that picks what replay sends, and to the
// comparison of a recorded reply with a new one.
Record Make(Direction direction, uint32_t type, std::vector<uint8_t> payload, bool request, bool hasReply,
            std::vector<uint8_t> reply, uint64_t time = 1798106400000000ull) {
  Record r;
  r.timeMicros = time;
  r.direction = direction;
  r.type = type;
  // Must run before the payload is moved on the next line; afterwards the parameter no longer
  // holds the bytes to read the code from.
  r.hasCode = capture::PayloadCode(payload.data(), static_cast<uint32_t>(payload.size()), &r.code);
  r.payload = std::move(payload);
  r.request = request;
  r.latencyMicros = request ? 912 : 0;
  r.hasReply = hasReply;
  r.reply = std::move(reply);
  return r;
}

TEST(CaptureTextTest, OneLinePerMessageWithItsReply) {
  // Little-endian: code 10, then the float 0x3F000000, which is 0.5.
  const std::vector<uint8_t> volume = {10, 0, 0, 0, 0, 0, 0, 0x3F};
  Record query = Make(Direction::kSent, 3, {}, true, false, {});
  // Make has no status parameter, so it is set here. A nonzero status appears in the line after
  // "no reply"; the unknown-code case keeps the default and prints "no reply" alone.
  query.status = static_cast<VqResult>(0x800700E9);
  static const struct {
    const char* name;
    Record record;
    const char* text;
  } kCases[] = {
      {"command with reply", Make(Direction::kReceived, 2, volume, true, true, {0, 0, 0, 0}),
       "2026-12-24 10:00:00.000000 UTC in type=2 code=10 set-volume volume=0.5 | reply result=0x00000000 | 912 us"},
      {"event", Make(Direction::kSent, 2, {6, 0, 0, 0, 7, 0, 0, 0}, false, false, {}),
       "2026-12-24 10:00:00.000000 UTC out type=2 code=6 event6 value=7"},
      {"unanswered query", query,
       "2026-12-24 10:00:00.000000 UTC out type=3 alive | no reply (status 0x800700E9) | 912 us"},
      {"unknown code", Make(Direction::kReceived, 2, {99, 0, 0, 0}, true, false, {}),
       "2026-12-24 10:00:00.000000 UTC in type=2 unknown code=99 payload=[63 00 00 00] | no reply | 912 us"},
      {"unknown type, reply as hex", Make(Direction::kReceived, 9, {1}, true, true, {0xAB}),
       "2026-12-24 10:00:00.000000 UTC in type=9 unknown type=9 [+1 bytes] payload=[01] | reply [AB] | 912 us"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vqctl::CaptureRecordText(c.record), c.text);
  }
  // Uses the first case by index, so the command with a reply must stay first. JSON keeps the time
  // as raw microseconds and writes hex in lower case.
  EXPECT_EQ(
      vqctl::CaptureRecordJson(kCases[0].record),
      "{\"time_us\":1798106400000000,\"direction\":\"in\",\"message\":{\"type\":2,\"kind\":\"command\","
      "\"code\":10,\"name\":\"set-volume\",\"reply\":false,\"fields\":{\"volume\":0.5},\"missing\":null,"
      "\"extra\":0},\"payload_hex\":\"0a0000000000003f\",\"request\":true,\"status\":\"0x00000000\",\"latency_us\":912,"
      "\"reply\":{\"type\":2,\"kind\":\"command\",\"code\":10,\"name\":\"set-volume\",\"reply\":true,"
      "\"fields\":{\"result\":\"0x00000000\"},\"missing\":null,\"extra\":0},\"reply_hex\":\"00000000\"}");
}

TEST(CaptureTextTest, ReplayTakesTheClientsMessagesInArrivalOrder) {
  const std::vector<Record> records = {
      Make(Direction::kReceived, 2, {4, 0, 0, 0}, true, true, {0, 0, 0, 0}, 30),  // written last, arrived 2nd
      Make(Direction::kSent, 2, {20, 0, 0, 0, 1, 0, 0, 0}, false, false, {}, 25),
      Make(Direction::kReceived, 3, {}, true, true, {1, 0, 0, 0}, 10),
      Make(Direction::kReceived, 4, {}, true, true, {1, 0, 0, 0}, 40),
  };
  // Times are 30, 25, 10 and 40. The sent record at 25 is dropped and the rest sort to 10, 30, 40,
  // giving types 3, 2, 4.
  const std::vector<Record> client = vqctl::ClientMessages(records);
  ASSERT_EQ(client.size(), 3u);
  EXPECT_EQ(client[0].type, 3u);
  EXPECT_EQ(client[1].type, 2u);
  EXPECT_EQ(client[2].type, 4u);
}

TEST(CaptureTextTest, ReplyDifferences) {
  const Record recorded = Make(Direction::kReceived, 2, {10, 0, 0, 0, 0, 0, 0, 0x3F}, true, true, {0, 0, 0, 0});
  const Record withoutReply = Make(Direction::kReceived, 2, {13, 0, 0, 0}, true, false, {});
  EXPECT_EQ(vqctl::ReplyDifference(recorded, true, {0, 0, 0, 0}), "");
  EXPECT_EQ(vqctl::ReplyDifference(recorded, true, {5, 0, 0, 0}),
            "recorded result=0x00000000, now result=0x00000005");
  EXPECT_EQ(vqctl::ReplyDifference(recorded, false, {}), "recorded result=0x00000000, now no reply");
  // No reply then and none now counts as equal. A reply where none was recorded is a difference,
  // though its wording is left open below.
  EXPECT_EQ(vqctl::ReplyDifference(withoutReply, false, {}), "");
  EXPECT_NE(vqctl::ReplyDifference(withoutReply, true, {1, 0, 0, 0}), "");
}

}  // namespace
