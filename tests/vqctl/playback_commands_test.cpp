// vqctl's playback group: the payloads its commands build and how it prints
// their replies, through the group registry as vqctl itself uses it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/vqctl/command_group.h"
#include "vq/little_endian.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) vq::AppendLE32(out, w);
  return out;
}
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RecordingConnection : public vqctl::Connection {
 public:
  std::vector<Bytes> sent;
  std::optional<Bytes> reply;  // what the service answers, if anything
  vqctl::SendResult Send(uint32_t type, const std::vector<uint8_t>& payload, bool) override {
    EXPECT_EQ(type, 2u);
    sent.push_back(payload);
    vqctl::SendResult result;
    result.status = 0;
    result.hasReply = reply.has_value();
    if (reply) result.reply = *reply;
    return result;
  }
};

const vqctl::CommandGroup& PlayGroup() {
  const vqctl::CommandGroup* group = vqctl::FindGroup("play");
  EXPECT_NE(group, nullptr);
  return *group;
}

TEST(VqctlPlaybackTest, CommandsBuildTheirPayloads) {
  Bytes item = Words({3});
  item.insert(item.end(), 8748, 0x11);
  static const struct {
    std::vector<std::string> args;
    Bytes payload;
  } kCases[] = {
      {{"set-volume", "0.5"}, Words({10, 0x3F000000})},
      {{"cmd", "6", "--u32", "5"}, Words({6, 5})},
      {{"cmd", "0x1000", "--u32", "1", "--byte", "255", "--float", "1", "--str", "ab", "--hex", "0102"},
       Concat(Words({4096, 1}), {0xFF, 0x00, 0x00, 0x80, 0x3F, 'a', 'b', 0, 1, 2})},
      {{"item", "--fill", "0x11", "--tag", "7"}, Concat(item, Words({7}))},
      {{"item", "--fill", "1"}, Concat(Words({3}), Bytes(8748, 1))},
      {{"item", "--image-bytes", "2"}, Concat(Words({3}), {0, 0})},
      {{"item", "--image-bytes", "0", "--tag", "5"}, Words({3, 5})},
      {{"media-info"}, Words({20})},
      {{"data", "5", "616263"}, Concat(Words({4098, 5, 3}), {'a', 'b', 'c'})},
      {{"data", "5", "61", "--length", "-1"}, Concat(Words({4098, 5, 0xFFFFFFFF}), {'a'})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RecordingConnection connection;
    EXPECT_EQ(PlayGroup().run(c.args, connection), vqctl::kExitOk);
    ASSERT_EQ(connection.sent.size(), 1u);
    EXPECT_EQ(connection.sent[0], c.payload);
  }
}

TEST(VqctlPlaybackTest, BadArgumentsSendNothing) {
  static const std::vector<std::string> kCases[] = {
      {}, {"bogus"}, {"cmd"}, {"cmd", "x"}, {"cmd", "6", "--u32"}, {"cmd", "6", "--byte", "256"},
      {"cmd", "6", "--hex", "zz"}, {"set-volume"}, {"set-volume", "loud"}, {"item", "--fill", "300"},
      {"data", "5"}, {"data", "5", "61", "--size", "1"},
      // A data block's length must not promise more bytes than it has.
      {"data", "5", "61", "--length", "2"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RecordingConnection connection;
    EXPECT_EQ(PlayGroup().run(args, connection), vqctl::kExitUsage);
    EXPECT_TRUE(connection.sent.empty());
  }
}

// The reply is printed as it came and decoded with the command's reply
// fields, a short or long one saying so.
TEST(VqctlPlaybackTest, RepliesAreDecoded) {
  Bytes record = Words({0, 1, 2, 50, 4, 5, 6, 7});
  record.insert(record.end(), 56, 0);
  record.push_back(9);
  record = Concat(record, Words({10, 11, 8, 100, 200, 14, 12, 13, 15, 16}));
  for (const char* t : {"a", "", "c", "d"}) record.insert(record.end(), t, t + std::strlen(t) + 1);
  const struct {
    std::vector<std::string> args;
    Bytes reply;
    std::string decoded;
  } kCases[] = {
      {{"set-volume", "1"}, Words({0x80004005}), "decoded result=0x80004005"},
      {{"set-volume", "1"}, {1, 0}, "decoded result=0x00000000 [ends at result] [+2 bytes]"},
      {{"cmd", "17"}, Words({7}), "decoded result=0x00000007"},
      {{"media-info"}, record,
       "decoded zero=0 info={word17=1 word21=2 percent=50 second=4 word19=5 word4=6 word5=7 block3=[" +
           vqctl::HexBytes(Bytes(56, 0)) +
           "] flag2=9 word1=10 word15=11 list16=[100,200] word14=14 word12=12 word13=13 word10=15 "
           "word11=16 text9=\"a\" text7=\"\" text6=\"c\" text8=\"d\"}"},
      {{"media-info"}, Bytes(record.begin(), record.end() - 1), "[ends at info.text8]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.decoded);
    RecordingConnection connection;
    connection.reply = c.reply;
    testing::internal::CaptureStdout();
    EXPECT_EQ(PlayGroup().run(c.args, connection), vqctl::kExitOk);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("reply " + vqctl::HexBytes(c.reply) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(c.decoded), std::string::npos) << out;
  }
}

}  // namespace
