// The link capture: its records written and read back, the reader's stop at
// the first damaged or truncated record, the two-file bound, and what the
// message center records for messages received and sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "capture_format.h"
#include "capture_names.h"
#include "common/service_globals.h"
#include "message_capture.h"
#include "scripted_call_center.h"
#include "service_msg_center.h"
#include "service_seams.h"

namespace {

using capture::Direction;
using capture::Reader;
using capture::Record;

// Files kept in memory, with every create and remove in order, on a disk of
// `room` free bytes: a write that does not fit writes what fits and fails.
struct MemoryFiles : capture::Files {
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<std::string> log;
  std::string open;
  int next = 1;
  size_t room = size_t(1) << 30;
  bool refuseCreate = false;  // the folder takes no new file
  int failuresLogged = 0;
  bool Create(std::string* name) override {
    if (refuseCreate) return false;
    *name = "f" + std::to_string(next++);
    files[*name];
    open = *name;
    log.push_back("create " + *name);
    return true;
  }
  bool Write(const uint8_t* data, size_t length) override {
    if (open.empty()) return false;
    const size_t fits = std::min(length, room);
    files[open].insert(files[open].end(), data, data + fits);
    room -= fits;
    return fits == length;
  }
  bool Truncate(uint64_t size) override {
    if (open.empty() || size > files[open].size()) return false;
    room += files[open].size() - static_cast<size_t>(size);
    files[open].resize(static_cast<size_t>(size));
    return true;
  }
  void Close() override { open.clear(); }
  void Remove(const std::string& name) override {
    const auto it = files.find(name);
    if (it != files.end()) room += it->second.size();
    files.erase(name);
    log.push_back("remove " + name);
  }
  void LogFailure() override { ++failuresLogged; }
  // The files that are left, in the order they were made.
  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    for (int i = 1; i < next; ++i)
      if (files.count("f" + std::to_string(i))) left.push_back("f" + std::to_string(i));
    return left;
  }
};

Record Make(Direction direction, uint32_t type, std::vector<uint8_t> payload, bool request, bool hasReply = false,
            std::vector<uint8_t> reply = {}) {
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

// A whole walk over a capture: its records, the error when it ended on a bad
// one, and how it ended.
struct Walk {
  std::vector<Record> records;
  std::string error;
  bool closed = false;
  capture::Closing closing;
  std::string note;  // capture::EndNote, after a walk to its end
};

Walk WalkOver(const std::vector<uint8_t>& bytes) {
  Walk walk;
  Reader reader(bytes.data(), bytes.size());
  capture::Header header;
  if (!reader.ReadHeader(&header, &walk.error)) return walk;
  Record r;
  Reader::Result result;
  while ((result = reader.Next(&r, &walk.error)) == Reader::kRecord) walk.records.push_back(r);
  if (result != Reader::kEnd) return walk;
  walk.error.clear();
  walk.closed = reader.Closed() != nullptr;
  if (walk.closed) walk.closing = *reader.Closed();
  walk.note = capture::EndNote(reader);
  return walk;
}

// Reads every record; the error when the walk ended on a bad one.
std::vector<Record> ReadAll(const std::vector<uint8_t>& bytes, std::string* error) {
  Walk walk = WalkOver(bytes);
  *error = walk.error;
  return walk.records;
}

const std::vector<Record>& Sample() {
  static const std::vector<Record> records = {
      Make(Direction::kReceived, 3, {}, true, true, {1, 0, 0, 0}),
      Make(Direction::kReceived, 2, {10, 0, 0, 0, 0, 0, 0, 0x3F}, true, true, {0, 0, 0, 0}),
      Make(Direction::kSent, 2, {6, 0, 0, 0, 7, 0, 0, 0}, false),
      Make(Direction::kSent, 3, {}, true, false),     // a query that got no reply
      Make(Direction::kReceived, 8, {1, 2}, false),   // too short for a code
      Make(Direction::kSent, 3, {}, true, true, {}),  // an empty reply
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
    size_t cut;   // keep this many bytes (0: all)
    size_t flip;  // xor 0x40 into this byte (0: none)
    size_t recordsBefore;
    const char* error;
    bool resign;  // the checksum of record 2 made to fit its flipped body
  } kCases[] = {
      {"payload byte flipped", 0, second + 4 + 8 + 4 + 4 + 4 + 4 + 1, 1, "record 2 at offset", false},
      {"length too large", 0, second + 3, 1, "record 2 at offset", false},
      {"cut inside a record", third + 10, 0, 2, "record 3 at offset", false},
      {"cut inside a length", third + 2, 0, 2, "record 3 at offset", false},
      {"checksum flipped", 0, third - 1, 1, "checksum", false},
      {"direction unknown", 0, second + 4 + 8, 1, "unknown direction 65", true},
      {"flag unknown", 0, second + 4 + 8 + 1, 1, "unknown flags", true},
      {"reserved bytes not 0", 0, second + 4 + 8 + 3, 1, "reserved bytes", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.cut) bytes.resize(c.cut);
    if (c.flip) bytes[c.flip] ^= 0x40;
    if (c.resign) {
      const size_t length = third - second - 8;
      const uint32_t crc = capture::Crc32(&bytes[second + 4], length);
      for (int i = 0; i < 4; ++i) bytes[second + 4 + length + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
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

// A closing record framed as the recorder writes it.
std::vector<uint8_t> WithClosing(std::vector<uint8_t> bytes, uint16_t reason, uint32_t records) {
  capture::Closing closing;
  closing.timeMicros = 1798106400000099ull;
  closing.reason = static_cast<capture::CloseReason>(reason);
  closing.records = records;
  const std::vector<uint8_t> encoded = capture::EncodeClosing(closing);
  EXPECT_EQ(encoded.size(), capture::kClosingSize);
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  return bytes;
}

// The closing record ends the walk and says why the file ended; a file
// without one (killed service, older build) ended abruptly.
TEST(CaptureFormatTest, TheClosingRecordSaysHowTheCaptureEnded) {
  static constexpr struct {
    const char* name;
    uint16_t reason;   // 0: no closing record
    const char* note;  // "" for none
  } kCases[] = {
      {"stopped", 1, ""},
      {"full, the next file goes on", 2, ""},
      {"a write failed", 3, "a write failed here"},
      {"a reason this reader does not know", 9, "does not know (9)"},
      {"no closing record", 0, "ended abruptly"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> plain = FileOf(Sample());
    const uint32_t count = static_cast<uint32_t>(Sample().size());
    const Walk walk = WalkOver(c.reason ? WithClosing(plain, c.reason, count) : plain);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.records.size(), Sample().size());
    EXPECT_EQ(walk.closed, c.reason != 0);
    if (c.reason) {
      EXPECT_EQ(static_cast<uint16_t>(walk.closing.reason), c.reason);
      EXPECT_EQ(walk.closing.records, count);
      EXPECT_EQ(walk.closing.timeMicros, 1798106400000099ull);
    }
    if (*c.note) {
      EXPECT_NE(walk.note.find(c.note), std::string::npos) << walk.note;
    } else {
      EXPECT_EQ(walk.note, "");
    }
  }
}

// A closing record that does not fit its file stops the walk as bad, after
// every record before it.
TEST(CaptureFormatTest, AClosingRecordThatDoesNotFitIsBad) {
  const std::vector<uint8_t> plain = FileOf(Sample());
  const uint32_t count = static_cast<uint32_t>(Sample().size());
  std::vector<uint8_t> longBody(20, 0);
  const std::vector<uint8_t> record = capture::EncodeRecord(Sample()[0]);
  std::vector<uint8_t> recordAfter = WithClosing(plain, 1, count);
  recordAfter.insert(recordAfter.end(), record.begin(), record.end());
  std::vector<uint8_t> tooLong = plain;
  const uint8_t frameHead[4] = {20, 0, 0, 0};
  tooLong.insert(tooLong.end(), frameHead, frameHead + 4);
  tooLong.insert(tooLong.end(), longBody.begin(), longBody.end());
  const uint32_t crc = capture::Crc32(longBody.data(), longBody.size());
  for (int i = 0; i < 4; ++i) tooLong.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  } kCases[] = {
      {"counts a record too many", WithClosing(plain, 1, count + 1), "counts 7 records, the file holds 6"},
      {"a record after it", recordAfter, "bytes after the closing record"},
      {"longer than its fields", tooLong, "closing record of length 20"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Walk walk = WalkOver(c.bytes);
    EXPECT_EQ(walk.records.size(), Sample().size());
    EXPECT_FALSE(walk.closed);
    EXPECT_NE(walk.error.find("record 7 at offset " + std::to_string(plain.size())), std::string::npos)
        << walk.error;
    EXPECT_NE(walk.error.find(c.error), std::string::npos) << walk.error;
  }
}

TEST(CaptureNamesTest, NamesSortInTheOrderTheFilesWereWritten) {
  static constexpr struct {
    capture::LocalStamp started;
    uint32_t pid;
    uint32_t sequence;
    const char* name;
  } kCases[] = {
      {{2026, 12, 24, 10, 40, 11}, 1816, 1, "capture-20261224-104011-1816-000001.vqcap"},
      {{2027, 1, 2, 3, 4, 5}, 7, 42, "capture-20270102-030405-7-000042.vqcap"},
      {{2026, 12, 24, 23, 59, 59}, 4294967295u, 999999, "capture-20261224-235959-4294967295-999999.vqcap"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capture::CaptureFileName(c.started, c.pid, c.sequence), c.name);
  }
  // One capture's files, however many within one second: name order is
  // the order they were made in.
  const capture::LocalStamp started = {2026, 12, 24, 10, 40, 11};
  for (uint32_t sequence : {1u, 9u, 10u, 99u, 100u, 9999u, 10000u, 999998u}) {
    SCOPED_TRACE(sequence);
    EXPECT_LT(capture::CaptureFileName(started, 1816, sequence),
              capture::CaptureFileName(started, 1816, sequence + 1));
  }
}

// Past the bound (the closing record included) a second file starts; at the
// third, the oldest goes. Every file begins with a header, holds whole
// records and ends with a closing record: full, then stopped.
TEST(CaptureRecorderTest, KeepsTwoBoundedFiles) {
  MemoryFiles files;
  const Record record = Make(Direction::kSent, 2, std::vector<uint8_t>(100, 7), false);
  const size_t recordSize = capture::EncodeRecord(record).size();
  {
    capture::Recorder recorder(files,
                               static_cast<uint32_t>(capture::kHeaderSize + 3 * recordSize + capture::kClosingSize),
                               99);
    for (int i = 0; i < 7; ++i) recorder.Append(record);
  }
  EXPECT_EQ(files.log, (std::vector<std::string>{"create f1", "create f2", "create f3", "remove f1"}));
  ASSERT_EQ(files.files.size(), 2u);
  static constexpr struct {
    size_t records;
    capture::CloseReason reason;
  } kExpected[] = {{3, capture::CloseReason::kRotated}, {1, capture::CloseReason::kStopped}};
  int index = 0;
  for (const auto& [name, bytes] : files.files) {
    SCOPED_TRACE(name);
    std::string error;
    Reader reader(bytes.data(), bytes.size());
    capture::Header header;
    ASSERT_TRUE(reader.ReadHeader(&header, &error)) << error;
    EXPECT_EQ(header.processId, 99u);
    EXPECT_LE(bytes.size(), capture::kHeaderSize + 3 * recordSize + capture::kClosingSize);
    const Walk walk = WalkOver(bytes);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.records.size(), kExpected[index].records);
    EXPECT_TRUE(walk.closed);
    EXPECT_EQ(walk.closing.reason, kExpected[index].reason);
    ++index;
  }
}

// The fill tests' clock: it moves only when a test moves it.
uint64_t g_now = 0;
uint64_t TestClock() { return g_now; }

// The tag of a record the fill tests append: its index, in the payload.
Record Tagged(int index) {
  return Make(Direction::kSent, 2, std::vector<uint8_t>(100, static_cast<uint8_t>(index)), false);
}

std::vector<int> Tags(const std::vector<Record>& records) {
  std::vector<int> tags;
  for (const Record& r : records) tags.push_back(r.payload.empty() ? -1 : r.payload[0]);
  return tags;
}

// The disk fills while records 0-4 are appended and has room again for 5-7.
// The failure is logged once; the file it hit is cut back to its last whole
// record (with a closing record that says so when that still fits); the
// records after the space came back are in a new file, whole; the ones in
// between are gone and leave no empty files behind.
TEST(CaptureRecorderTest, AFullDiskCutsTheFileAndTheCaptureGoesOnInANewOne) {
  const size_t header = capture::kHeaderSize;
  const size_t record = capture::EncodeRecord(Tagged(0)).size();
  static_assert(capture::kClosingSize < 60, "a torn half record leaves room for the closing record");
  const struct {
    const char* name;
    size_t room;             // free bytes while 0-4 are appended
    bool refuseCreate;       // and the folder takes no new file
    std::vector<int> first;  // the records of the first file left; empty: no file before the new one
    bool firstClosed;        // it ends with a closing record (a write failed)
  } kCases[] = {
      {"full half-way through record 2", header + 2 * record + record / 2, false, {0, 1}, true},
      {"full ten bytes into record 2", header + 2 * record + 10, false, {0, 1}, false},
      {"full right after record 1", header + 2 * record, false, {0, 1}, false},
      {"full inside the first header", 10, false, {}, false},
      {"the folder takes no file", size_t(1) << 30, true, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryFiles files;
    files.room = c.room;
    files.refuseCreate = c.refuseCreate;
    {
      capture::Recorder recorder(files, capture::kDefaultFileLimit, 5, TestClock);
      // A record a second, the space back from record 5 on.
      for (int i = 0; i < 8; ++i) {
        if (i == 5) {
          EXPECT_EQ(files.failuresLogged, 1);
          files.room = size_t(1) << 30;
          files.refuseCreate = false;
        }
        recorder.Append(Tagged(i));
        g_now += capture::Recorder::kRetryMicros;
      }
    }
    EXPECT_EQ(files.failuresLogged, 1);
    std::vector<std::vector<int>> expected;
    if (!c.first.empty()) expected.push_back(c.first);
    expected.push_back({5, 6, 7});
    const std::vector<std::string> left = files.Left();
    ASSERT_EQ(left.size(), expected.size()) << ::testing::PrintToString(files.log);
    for (size_t f = 0; f < left.size(); ++f) {
      SCOPED_TRACE(left[f]);
      const Walk walk = WalkOver(files.files[left[f]]);
      EXPECT_EQ(walk.error, "");  // to its end, no damaged record
      EXPECT_EQ(Tags(walk.records), expected[f]);
      const bool last = f + 1 == left.size();
      EXPECT_EQ(walk.closed, last || c.firstClosed);
      if (walk.closed) {
        EXPECT_EQ(walk.closing.reason, last ? capture::CloseReason::kStopped : capture::CloseReason::kWriteFailed);
      }
    }
  }
}

// A failure after the capture has recovered is a new one: it is logged too.
TEST(CaptureRecorderTest, AFailureAfterARecoveryIsLoggedAgain) {
  MemoryFiles files;
  capture::Recorder recorder(files, capture::kDefaultFileLimit, 5, TestClock);
  files.room = 0;
  recorder.Append(Tagged(0));
  g_now += capture::Recorder::kRetryMicros;
  recorder.Append(Tagged(1));
  EXPECT_EQ(files.failuresLogged, 1);
  files.room = size_t(1) << 30;
  g_now += capture::Recorder::kRetryMicros;
  recorder.Append(Tagged(2));
  files.room = 0;
  recorder.Append(Tagged(3));
  recorder.Append(Tagged(4));
  EXPECT_EQ(files.failuresLogged, 2);
}

// While calls fail, records that come within a second of the last try are
// dropped without trying a new file; the first one after it tries.
TEST(CaptureRecorderTest, WhileCallsFailANewFileIsTriedOnceASecond) {
  MemoryFiles files;
  capture::Recorder recorder(files, capture::kDefaultFileLimit, 5, TestClock);
  files.refuseCreate = true;
  recorder.Append(Tagged(0));
  files.refuseCreate = false;
  g_now += capture::Recorder::kRetryMicros - 1;
  for (int i = 1; i < 4; ++i) recorder.Append(Tagged(i));
  EXPECT_EQ(files.log, std::vector<std::string>{});
  g_now += 1;
  recorder.Append(Tagged(4));
  recorder.Append(Tagged(5));
  EXPECT_EQ(files.log, std::vector<std::string>{"create f1"});
  EXPECT_EQ(Tags(WalkOver(files.files["f1"]).records), (std::vector<int>{4, 5}));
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
  CServiceMsgCenter center{kRecordingDispatchers};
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
