// vqctl's playback group: the payloads its commands send through the client
// library, what it prints of the replies, and listen's lines for playback
// events, through the group registry as vqctl itself uses it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/vqctl/scripted_link.h"
#include "tools/vqctl/command_group.h"
#include "vq/little_endian.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends each value as four bytes, lowest first: Words({10, 0x3F000000}) is 0A 00 00 00 00 00 00
// 3F.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) vq::AppendLE32(out, w);
  return out;
}
// Takes its first argument by value, so appending leaves the caller's vector as it was and a
// shared prefix can be used again.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const vqctl::CommandGroup& PlayGroup() {
  const vqctl::CommandGroup* group = vqctl::FindGroup("play");
  EXPECT_NE(group, nullptr);
  return *group;
}

// Builds 132 bytes: seven words, 56 zero bytes, the byte 9, ten words and four texts with their
// terminators. The numbers all differ, so a field read from a wrong offset prints a wrong value.
// The 8 before 100 and 200 is not printed itself; it equals the byte size of those two words.
Bytes MediaInfoRecord() {
  Bytes record = Words({1, 2, 50, 4, 5, 6, 7});
  record.insert(record.end(), 56, 0);
  record.push_back(9);
  record = Concat(record, Words({10, 11, 8, 100, 200, 14, 12, 13, 15, 16}));
  // The + 1 copies the terminating NUL too, so an empty text still takes one byte and the next
  // text starts after it.
  for (const char* t : {"a", "", "c", "d"}) record.insert(record.end(), t, t + std::strlen(t) + 1);
  return record;
}

// Runs each command against a scripted reply and checks five things: exit code, part of standard
// output, whether standard error stayed empty, the exact payload and the message type.
TEST(VqctlPlaybackTest, CommandsSendTheirPayloadsAndPrintTheReply) {
  Bytes item = Words({3});
  // The expected image block is 8748 bytes even when a case gives no size; --fill sets its byte
  // and --image-bytes replaces its length.
  item.insert(item.end(), 8748, 0x11);
  Bytes emptyItem = Words({3});
  emptyItem.insert(emptyItem.end(), 8748, 0);
  // Travels as 34 12 00 00, which is what the raw reply line of the cmd case shows.
  const Bytes result = Words({0x1234});
  const struct {
    std::vector<std::string> args;
    // Fields are packed without padding: after --byte 255 the float 1 follows at once as 00 00 80
    // 3F. A --length of -1 goes out as 0xFFFFFFFF whatever the number of data bytes.
    Bytes payload;
    // No value means that the link gives no reply. The generic cmd accepts that with exit code 0,
    // while media-info, which has to print a record, exits with 1.
    std::optional<Bytes> reply;
    int exitCode;
    const char* output;
  } kCases[] = {
      {{"set-volume", "0.5"}, Words({10, 0x3F000000}), result, 0, "result 0x00001234\n"},
      {{"set-volume", "0.5"}, Words({10, 0x3F000000}), Bytes{1, 2}, 1, ""},
      {{"cmd", "6", "--u32", "5"}, Words({6, 5}), result, 0, "reply 34 12 00 00\ndecoded result=0x00001234\n"},
      {{"cmd", "0x1000", "--u32", "1", "--byte", "255", "--float", "1", "--str", "ab", "--hex", "0102"},
       Concat(Words({4096, 1}), {0xFF, 0x00, 0x00, 0x80, 0x3F, 'a', 'b', 0, 1, 2}),
       std::nullopt,
       0,
       "no reply\n"},
      {{"item", "--tag", "7"}, Concat(emptyItem, Words({7})), result, 0, "result 0x00001234\n"},
      {{"item", "--fill", "0x11", "--tag", "7"}, Concat(item, Words({7})), result, 0, "decoded result=0x00001234"},
      {{"item", "--image-bytes", "2"}, Concat(Words({3}), {0, 0}), result, 0, "decoded result=0x00001234"},
      {{"item", "--fill", "1"}, Concat(Words({3}), Bytes(8748, 1)), result, 0, "decoded result=0x00001234"},
      {{"item", "--image-bytes", "0", "--tag", "5"}, Words({3, 5}), result, 0, "decoded result=0x00001234"},
      {{"media-info"},
       Words({20}),
       Concat(Words({0}), MediaInfoRecord()),
       0,
       "media-info word17=1 word21=2 percent=50 second=4 word19=5 word4=6 word5=7 block3=[00 00"},
      {{"media-info"},
       Words({20}),
       Concat(Words({0}), MediaInfoRecord()),
       0,
       "flag2=9 word1=10 word15=11 list16=[100,200] word14=14 word12=12 word13=13 word10=15 "
       "word11=16 text9=\"a\" text7=\"\" text6=\"c\" text8=\"d\"\n"},
      {{"media-info"}, Words({20}), std::nullopt, 1, ""},
      {{"data", "5", "616263"}, Concat(Words({4098, 5, 3}), {'a', 'b', 'c'}), result, 0, "result 0x00001234"},
      {{"data", "5", "61", "--length", "-1"},
       Concat(Words({4098, 5, 0xFFFFFFFF}), {'a'}),
       result,
       0,
       "decoded result=0x00001234"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new link for each case, so the payloads read below come from this command alone.
    ScriptedLink link(c.reply);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(PlayGroup().run(c.args, link.connection), c.exitCode);
    // gtest allows one capture per stream at a time, so both must be ended before the next case
    // starts its own.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    // A reply that is missing or cannot be decoded is said on stderr.
    EXPECT_EQ(err.empty(), c.exitCode == 0) << err;
    // Compares the whole list of sent messages, so a second message fails the case as well as a
    // wrong byte.
    EXPECT_EQ(link.Payloads(), std::vector<Bytes>{c.payload});
    for (const SentMessage& m : link.center.channel.Sent()) EXPECT_EQ(m.type, 2u);
  }
}

// Each case must be refused while its arguments are read: the usage exit code comes back and the
// channel has counted no send. The byte values 256 and 300 are just and well above the largest
// one, 255.
TEST(VqctlPlaybackTest, BadArgumentsSendNothing) {
  static const std::vector<std::string> kCases[] = {
      {},
      {"bogus"},
      {"cmd"},
      {"cmd", "x"},
      {"cmd", "6", "--u32"},
      {"cmd", "6", "--byte", "256"},
      {"cmd", "6", "--hex", "zz"},
      {"set-volume"},
      {"set-volume", "loud"},
      {"item", "--fill", "300"},
      {"data", "5"},
      {"data", "5", "61", "--size", "1"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ScriptedLink link;
    testing::internal::CaptureStderr();
    EXPECT_EQ(PlayGroup().run(args, link.connection), vqctl::kExitUsage);
    // Ends the capture and drops the text; only the exit code and the send count matter here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(link.center.channel.SendCount(), 0u);
  }
}

// Calls the formatter directly, without a link. The cases cover whole payloads, bytes left over
// after the last field, payloads that stop early, a code that gets only hex, and a payload too
// short to hold the four-byte code.
TEST(VqctlPlaybackTest, ListenDecodesPlaybackEvents) {
  // Used whole and without its last byte. That byte is the NUL of the fourth text, so the
  // shortened copy must be reported as ending at info.text8.
  const Bytes record = MediaInfoRecord();
  static const struct {
    Bytes payload;
    std::string line;
  } kCases[] = {
      {Words({1}), "event type=2 code=1 event1 hex=01 00 00 00"},
      {Concat(Words({2}), {7}), "event type=2 code=2 event2 value=7 hex=02 00 00 00 07"},
      {Words({6, 0xFFFFFFFF}), "event type=2 code=6 event6 value=4294967295 hex="},
      {Concat(Words({11, 1, 2, 3, 4}), {'h', 'i', 0}),
       "event type=2 code=11 event11 value1=1 value2=2 value3=3 value4=4 text=\"hi\" hex="},
      {Words({11, 1, 2, 3, 4}),
       "event type=2 code=11 event11 value1=1 value2=2 value3=3 value4=4 text=\"\" [ends at text]"},
      {Concat(Words({21}), {0}), "event type=2 code=21 event21 [+1 bytes] hex="},
      {Words({20, 9}), "event type=2 code=20 item-submitted tag=9 hex="},
      {Words({22}), "event type=2 code=22 hex=16 00 00 00"},
      {Concat(Words({7}), record), "event type=2 code=7 media-info info={word17=1 word21=2 percent=50"},
      {Concat(Words({7}), Bytes(record.begin(), record.end() - 1)), "[ends at info.text8]"},
      {{1, 2}, "event type=2 code=none hex=01 02"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // An exact-size copy, so a read past the end is caught by the sanitizer.
    std::vector<uint8_t> exact(c.payload.begin(), c.payload.end());
    exact.shrink_to_fit();
    const std::string line = vqctl::FormatEvent(2, exact.data(), static_cast<uint32_t>(exact.size()));
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
  }
}

}  // namespace
