// vqctl's playback group: the payloads its commands build and how it decodes
// playback events, through the group registry as vqctl itself uses it.
#include <gtest/gtest.h>

#include <cstring>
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
  vqctl::SendResult Send(uint32_t type, const std::vector<uint8_t>& payload, bool) override {
    EXPECT_EQ(type, 2u);
    sent.push_back(payload);
    vqctl::SendResult result;
    result.status = 0;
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
      {{"item", "--image-bytes", "2"}, Concat(Words({3}), {0, 0})},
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
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RecordingConnection connection;
    EXPECT_EQ(PlayGroup().run(args, connection), vqctl::kExitUsage);
    EXPECT_TRUE(connection.sent.empty());
  }
}

TEST(VqctlPlaybackTest, EventsAreDecoded) {
  const vqctl::EventDecoder decode = vqctl::FindEventDecoder(2);
  ASSERT_NE(decode, nullptr);
  Bytes record = Words({1, 2, 50, 4, 5, 6, 7});
  record.insert(record.end(), 56, 0);
  record.push_back(9);
  record = Concat(record, Words({10, 11, 8, 100, 200, 14, 12, 13, 15, 16}));
  for (const char* t : {"a", "", "c", "d"}) record.insert(record.end(), t, t + std::strlen(t) + 1);
  static const struct {
    uint32_t code;
    Bytes fields;
    std::string text;
  } kCases[] = {
      {1, {}, ""},
      {1, {0}, "malformed playback event"},
      {2, {7}, "value=7"},
      {6, Words({0xFFFFFFFF}), "value=4294967295"},
      {10, Words({5, 6}), "values=5,6"},
      {11, Concat(Words({1, 2, 3, 4}), {'h', 'i', 0}), "values=1,2,3,4 text=\"hi\""},
      {11, Words({1, 2, 3, 4}), "malformed playback event"},
      {16, Words({3}), "value=3"},
      {20, Words({9}), "item submitted tag=9"},
      {21, {}, ""},
      {22, {}, "unknown playback event"},
      {7, Bytes(record.begin(), record.end() - 1), "malformed playback event"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(decode(c.code, c.fields.data(), static_cast<uint32_t>(c.fields.size())), c.text);
  }
  const std::string decoded = decode(7, record.data(), static_cast<uint32_t>(record.size()));
  EXPECT_EQ(decoded.substr(0, 69), "word17=1 word21=2 percent=50 second=4 word19=5 word4=6 word5=7 block3");
  const std::string tail = decoded.substr(decoded.find("flag2"));
  EXPECT_EQ(tail,
            "flag2=9 word1=10 word15=11 list=[100,200] word14=14 word12=12 word13=13 word10=15 "
            "word11=16 text9=\"a\" text7=\"\" text6=\"c\" text8=\"d\"");
}

}  // namespace
