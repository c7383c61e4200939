// The link capture: its records written and read back, the reader's stop at
// the first damaged or truncated record, the two-file bound, and what the
// message center records for messages received and sent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture_format.h"
#include "common/service_globals.h"
#include "message_capture.h"
#include "scripted_call_center.h"
#include "service_msg_center.h"
#include "service_seams.h"

namespace {

using capture::Direction;
using capture::Reader;
using capture::Record;

// Files kept in memory, with every create and remove in order.
struct MemoryFiles : capture::Files {
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<std::string> log;
  std::string open;
  int next = 1;
  bool Create(std::string* name) override {
    *name = "f" + std::to_string(next++);
    files[*name];
    open = *name;
    log.push_back("create " + *name);
    return true;
  }
  bool Write(const uint8_t* data, size_t length) override {
    if (open.empty()) return false;
    files[open].insert(files[open].end(), data, data + length);
    return true;
  }
  void Close() override { open.clear(); }
  void Remove(const std::string& name) override {
    files.erase(name);
    log.push_back("remove " + name);
  }
};

Record Make(Direction direction, uint32_t type, std::vector<uint8_t> payload, bool request,
            bool hasReply = false, std::vector<uint8_t> reply = {}) {
  Record r;
  r.timeMicros = 1798106400000000ull + type;
  r.direction = direction;
  r.type = type;
  r.hasCode = capture::PayloadCode(payload.data(), static_cast<uint32_t>(payload.size()), &r.code);
  r.payload = std::move(payload);
  r.request = request;
  r.status = request ? static_cast<VqResult>(0x80070079) : 0;
  r.latencyMicros = request ? 1234 : 0;
  r.hasReply = hasReply;
  r.reply = std::move(reply);
  return r;
}

void ExpectSame(const Record& a, const Record& b) {
  EXPECT_EQ(a.timeMicros, b.timeMicros);
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.hasCode, b.hasCode);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ(a.request, b.request);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.latencyMicros, b.latencyMicros);
  EXPECT_EQ(a.hasReply, b.hasReply);
  EXPECT_EQ(a.reply, b.reply);
}

std::vector<uint8_t> FileOf(const std::vector<Record>& records) {
  capture::Header header;
  header.processId = 4321;
  header.startMicros = 1798106400000000ull;
  std::vector<uint8_t> bytes = capture::EncodeHeader(header);
  for (const Record& r : records) {
    const std::vector<uint8_t> encoded = capture::EncodeRecord(r);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  }
  return bytes;
}

// Reads every record; the error when the walk ended on a bad one.
std::vector<Record> ReadAll(const std::vector<uint8_t>& bytes, std::string* error) {
  Reader reader(bytes.data(), bytes.size());
  capture::Header header;
  std::vector<Record> records;
  error->clear();
  if (!reader.ReadHeader(&header, error)) return records;
  Record r;
  Reader::Result result;
  while ((result = reader.Next(&r, error)) == Reader::kRecord) records.push_back(r);
  if (result == Reader::kEnd) error->clear();
  return records;
}

const std::vector<Record>& Sample() {
  static const std::vector<Record> records = {
      Make(Direction::kReceived, 3, {}, true, true, {1, 0, 0, 0}),
      Make(Direction::kReceived, 2, {10, 0, 0, 0, 0, 0, 0, 0x3F}, true, true, {0, 0, 0, 0}),
      Make(Direction::kSent, 2, {6, 0, 0, 0, 7, 0, 0, 0}, false),
      Make(Direction::kSent, 3, {}, true, false),       // a query that got no reply
      Make(Direction::kReceived, 8, {1, 2}, false),      // too short for a code
      Make(Direction::kSent, 3, {}, true, true, {}),     // an empty reply
  };
  return records;
}

TEST(CaptureFormatTest, RecordsComeBackAsWritten) {
  const std::vector<uint8_t> bytes = FileOf(Sample());
  EXPECT_EQ(bytes[0], capture::kVersion);  // the version comes first
  std::string error;
  const std::vector<Record> back = ReadAll(bytes, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(back.size(), Sample().size());
  for (size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSame(back[i], Sample()[i]);
  }
  EXPECT_FALSE(back[4].hasCode);
  EXPECT_EQ(back[1].code, 10u);
}

// Each damage stops the walk at the record it hit, after every record before it.
TEST(CaptureFormatTest, StopsAtTheFirstBadRecord) {
  const std::vector<uint8_t> good = FileOf(Sample());
  const size_t first = capture::kHeaderSize;
  const size_t second = first + capture::EncodeRecord(Sample()[0]).size();
  const size_t third = second + capture::EncodeRecord(Sample()[1]).size();
  static const struct {
    const char* name;
    size_t cut;        // keep this many bytes (0: all)
    size_t flip;       // xor 0x40 into this byte (0: none)
    size_t recordsBefore;
    const char* error;
  } kCases[] = {
      {"payload byte flipped", 0, second + 4 + 8 + 4 + 4 + 4 + 4 + 1, 1, "record 2 at offset"},
      {"length too large", 0, second + 3, 1, "record 2 at offset"},
      {"cut inside a record", third + 10, 0, 2, "record 3 at offset"},
      {"cut inside a length", third + 2, 0, 2, "record 3 at offset"},
      {"checksum flipped", 0, third - 1, 1, "checksum"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.cut) bytes.resize(c.cut);
    if (c.flip) bytes[c.flip] ^= 0x40;
    std::string error;
    const std::vector<Record> back = ReadAll(bytes, &error);
    ASSERT_EQ(back.size(), c.recordsBefore);
    for (size_t i = 0; i < back.size(); ++i) ExpectSame(back[i], Sample()[i]);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(CaptureFormatTest, RejectsWhatIsNoCapture) {
  std::vector<uint8_t> bytes = FileOf({});
  static const struct {
    const char* name;
    size_t byte;
    uint8_t value;
    const char* error;
  } kCases[] = {
      {"version 2", 0, 2, "version 2"},
      {"bad magic", 4, 'X', "magic"},
      {"header size too small", 8, 8, "header size"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = bytes;
    damaged[c.byte] = c.value;
    std::string error;
    EXPECT_TRUE(ReadAll(damaged, &error).empty());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  std::string error;
  const std::vector<uint8_t> shortHeader(bytes.begin(), bytes.begin() + 10);
  ReadAll(shortHeader, &error);
  EXPECT_NE(error.find("shorter than its header"), std::string::npos) << error;
}

// Past the bound a second file starts; at the third, the oldest goes. Every
// file begins with a header and holds whole records.
TEST(CaptureRecorderTest, KeepsTwoBoundedFiles) {
  MemoryFiles files;
  const Record record = Make(Direction::kSent, 2, std::vector<uint8_t>(100, 7), false);
  const size_t recordSize = capture::EncodeRecord(record).size();
  {
    capture::Recorder recorder(files, static_cast<uint32_t>(capture::kHeaderSize + 3 * recordSize), 99);
    for (int i = 0; i < 7; ++i) recorder.Append(record);
  }
  EXPECT_EQ(files.log, (std::vector<std::string>{"create f1", "create f2", "create f3", "remove f1"}));
  ASSERT_EQ(files.files.size(), 2u);
  const size_t expected[] = {3, 1};
  int index = 0;
  for (const auto& [name, bytes] : files.files) {
    SCOPED_TRACE(name);
    std::string error;
    Reader reader(bytes.data(), bytes.size());
    capture::Header header;
    ASSERT_TRUE(reader.ReadHeader(&header, &error)) << error;
    EXPECT_EQ(header.processId, 99u);
    EXPECT_EQ(ReadAll(bytes, &error).size(), expected[index++]);
    EXPECT_EQ(error, "");
  }
}

TEST(CaptureRecorderTest, ARecordLargerThanTheBoundStillGetsAFile) {
  MemoryFiles files;
  {
    capture::Recorder recorder(files, 64, 1);
    recorder.Append(Make(Direction::kSent, 2, std::vector<uint8_t>(500, 1), false));
    recorder.Append(Make(Direction::kSent, 2, std::vector<uint8_t>(500, 2), false));
  }
  EXPECT_EQ(files.log, (std::vector<std::string>{"create f1", "create f2"}));
  std::string error;
  EXPECT_EQ(ReadAll(files.files["f2"], &error).size(), 1u);
}

// Through the message center: a received query with the reply its handler
// stored, a received command without reply slots, a sent event and a sent
// query with the library's reply.
class CapturedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_callCenterScript = CallCenterScript();
    g_callCenterScript.result = &library;
    g_seams.Reset();
    ASSERT_TRUE(center.InitMsgCenter("vqtu"));
    capture::g_pCapture = &recorder;
  }
  void TearDown() override {
    capture::g_pCapture = nullptr;
    center.UninitMsgCenter();
    g_callCenterScript = CallCenterScript();
  }
  std::vector<Record> Captured() {
    std::string error;
    std::vector<Record> records = ReadAll(files.files["f1"], &error);
    EXPECT_EQ(error, "");
    return records;
  }
  ScriptedCallCenter library;
  CServiceMsgCenter center;
  MemoryFiles files;
  capture::Recorder recorder{files, capture::kDefaultFileLimit, 7};
};

TEST_F(CapturedLinkTest, RecordsWhatCrossesTheChannel) {
  ScriptedMessage alive(MSG_QUERY_ALIVE);
  static_cast<IMessageCallBack&>(center).OnMessage(&alive);
  center.FreeReply(alive.replyBuffer);
  ScriptedMessage playback(MSG_PLAYBACK, /*withReplySlots=*/false);
  static_cast<IMessageCallBack&>(center).OnMessage(&playback);

  const uint8_t event[8] = {6, 0, 0, 0, 9, 0, 0, 0};
  center.SendToClient(MSG_PLAYBACK, event, sizeof event, nullptr, nullptr);
  library.channel.replyBytes = std::vector<uint8_t>{1, 0, 0, 0};
  uint8_t* reply = nullptr;
  uint32_t replyLength = 0;
  EXPECT_EQ(center.SendToClient(MSG_QUERY_ALIVE, nullptr, 0, &reply, &replyLength), VQ_S_OK);
  center.FreeReply(reply);

  const std::vector<Record> records = Captured();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].direction, Direction::kReceived);
  EXPECT_EQ(records[0].type, 3u);
  EXPECT_TRUE(records[0].request);
  EXPECT_TRUE(records[0].hasReply);
  EXPECT_EQ(records[0].reply, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_FALSE(records[0].hasCode);  // a control message: its eight payload bytes hold no code
  EXPECT_EQ(records[0].payload, std::vector<uint8_t>(8, 9));

  EXPECT_EQ(records[1].type, 2u);
  EXPECT_TRUE(records[1].hasCode);
  EXPECT_EQ(records[1].code, 0x09090909u);
  EXPECT_EQ(records[1].payload, std::vector<uint8_t>(8, 9));
  EXPECT_FALSE(records[1].request);

  EXPECT_EQ(records[2].direction, Direction::kSent);
  EXPECT_EQ(records[2].code, 6u);
  EXPECT_EQ(records[2].payload, std::vector<uint8_t>(event, event + 8));
  EXPECT_FALSE(records[2].request);

  EXPECT_EQ(records[3].direction, Direction::kSent);
  EXPECT_TRUE(records[3].request);
  EXPECT_EQ(records[3].status, VQ_S_OK);
  EXPECT_TRUE(records[3].hasReply);
  EXPECT_EQ(records[3].reply, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_FALSE(records[3].hasCode);
  for (const Record& r : records) EXPECT_GT(r.timeMicros, 1700000000000000ull);
}

// A received message whose handler stores no reply is still a request, with
// no reply.
TEST_F(CapturedLinkTest, AHandlerThatStoresNothingGivesNoReply) {
  ScriptedMessage download(MSG_DOWNLOAD);
  static_cast<IMessageCallBack&>(center).OnMessage(&download);
  const std::vector<Record> records = Captured();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].request);
  EXPECT_FALSE(records[0].hasReply);
  EXPECT_TRUE(records[0].reply.empty());
}

}  // namespace
