// vqctl's download group through the group registry: the payloads its named
// commands build, how it prints the replies of 5 and 8, and how it decodes
// download events, malformed ones included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/payload_bytes.h"
#include "tools/vqctl/command_group.h"

namespace {

using Bytes = std::vector<uint8_t>;


class ScriptedConnection : public vqctl::Connection {
 public:
  std::vector<Bytes> sent;
  vqctl::SendResult reply;
  vqctl::SendResult Send(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply) override {
    EXPECT_EQ(type, 1u);
    EXPECT_TRUE(wantReply);
    sent.push_back(payload);
    return reply;
  }
};

const vqctl::CommandGroup* DownloadGroup() { return vqctl::FindGroup("download"); }

TEST(VqctlDownloadGroupTest, CommandsBuildTheirPayloads) {
  ASSERT_NE(DownloadGroup(), nullptr);
  static const struct {
    std::vector<std::string> args;
    Bytes payload;
  } kCases[] = {
      {{"start", "--sign", "1,2"},
       Payload().U32(5).U32(1).U32(2).Str("").U32(0).U32(0).U32(4).U32(0).Byte(0).Str("").bytes},
      {{"start", "--text2", "b", "--sign", "0x10,20", "--text1", "a", "--number1", "3", "--number2", "40",
        "--number3", "0", "--number4", "60", "--flag", "1"},
       Payload().U32(5).U32(16).U32(20).Str("a").U32(3).U32(40).U32(0).U32(60).Byte(1).Str("b").bytes},
      {{"stop", "--sign", "7,8", "--text", "path"}, Payload().U32(6).U32(7).U32(8).Str("path").bytes},
      {{"stop", "--sign", "7,8"}, Payload().U32(6).U32(7).U32(8).Str("").bytes},
      {{"delete", "--sign", "9,10"}, Payload().U32(7).U32(9).U32(10).bytes},
      {{"info", "--sign", "3,4", "--text", "q"}, Payload().U32(8).U32(3).U32(4).Str("q").bytes},
      {{"stop-all"}, Payload().U32(10).bytes},
      {{"set-window", "--window", "0x1234"}, Payload().U32(11).U32(0x1234).bytes},
      {{"set-window"}, Payload().U32(11).U32(0).bytes},
      {{"call-ex", "--hex", "01 02 ff"}, Payload().U32(13).Byte(1).Byte(2).Byte(0xFF).bytes},
      {{"call-ex"}, Payload().U32(13).bytes},
      {{"cmd", "12", "--hex", "0100"}, Payload().U32(12).Byte(1).Byte(0).bytes},
      {{"cmd", "0xFFFFFFFF"}, Payload().U32(0xFFFFFFFFu).bytes},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScriptedConnection connection;
    connection.reply.status = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DownloadGroup()->run(c.args, connection), vqctl::kExitOk);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(connection.sent.size(), 1u);
    EXPECT_EQ(connection.sent[0], c.payload);
  }
}

TEST(VqctlDownloadGroupTest, BadArgumentsSendNothing) {
  ASSERT_NE(DownloadGroup(), nullptr);
  static const std::vector<std::string> kCases[] = {
      {},
      {"bogus"},
      {"start"},
      {"start", "--sign"},
      {"start", "--sign", "12"},
      {"start", "--sign", "1,x"},
      {"start", "--sign", "1,2", "--flag", "256"},
      {"start", "--sign", "1,2", "--number1", "-"},
      {"delete", "--sign", "1,2", "--text", "t"},
      {"stop-all", "--sign", "1,2"},
      {"call-ex", "--hex", "0g"},
      {"cmd"},
      {"cmd", "x"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ScriptedConnection connection;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DownloadGroup()->run(args, connection), vqctl::kExitUsage);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(connection.sent.empty());
  }
}

TEST(VqctlDownloadGroupTest, RepliesAreDecoded) {
  ASSERT_NE(DownloadGroup(), nullptr);
  static const struct {
    std::vector<std::string> args;
    Bytes reply;
    const char* decoded;
  } kCases[] = {
      {{"start", "--sign", "1,2"}, {0x34}, "result byte 52"},
      {{"info", "--sign", "1,2"}, {7, 0, 0, 0, 'a', 'b', 'c', 0}, "number 7 text \"abc\""},
      {{"info", "--sign", "1,2"}, {0, 0, 0, 0, 0}, "number 0 text \"\""},
      {{"info", "--sign", "1,2"}, {7, 0, 0, 0, 'a'}, "malformed resource information"},
      {{"info", "--sign", "1,2"}, {7, 0}, "malformed resource information"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.decoded);
    ScriptedConnection connection;
    connection.reply.status = 0;
    connection.reply.hasReply = true;
    connection.reply.reply = c.reply;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DownloadGroup()->run(c.args, connection), vqctl::kExitOk);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(c.decoded), std::string::npos) << output;
  }
}

TEST(VqctlDownloadGroupTest, EventsAreDecoded) {
  const vqctl::EventDecoder decode = vqctl::FindEventDecoder(1);
  ASSERT_NE(decode, nullptr);
  static const struct {
    uint32_t code;
    Bytes fields;
    const char* text;
  } kCases[] = {
      {1, Payload().U32(1).U32(2).Str("ab").U32(3).bytes, "sign=1,2 text=\"ab\" value=3"},
      {2, Payload().U32(5).U32(6).bytes, "sign=5,6"},
      {3, Payload().U32(1).U32(2).U32(0xFFFFFFFFu).bytes, "sign=1,2 value=4294967295"},
      {4, Payload().U32(1).U32(2).U32(10).U32(256).U32(65536).bytes, "sign=1,2 values=10,256,65536"},
      {5, Payload().U32(9).U32(8).bytes, "sign=9,8"},
      {5, Payload().U32(1).U32(2).U32(3).U32(4).Str("xyz").bytes, "sign=1,2 sign2=3,4 text=\"xyz\""},
      {5, Payload().U32(1).U32(2).U32(3).U32(4).Str("").bytes, "sign=1,2 sign2=3,4 text=\"\""},
      // Short, unterminated or overlong events are reported, never read past.
      {1, Payload().U32(1).U32(2).Byte('a').bytes, "malformed download event"},
      {1, Payload().U32(1).U32(2).Str("ab").Byte(3).bytes, "malformed download event"},
      {2, Payload().U32(5).bytes, "malformed download event"},
      {2, Payload().U32(5).U32(6).Byte(0).bytes, "malformed download event"},
      {4, Payload().U32(1).U32(2).U32(3).bytes, "malformed download event"},
      {5, Payload().U32(1).U32(2).U32(3).bytes, "malformed download event"},
      {5, Payload().U32(1).U32(2).U32(3).U32(4).Byte('x').bytes, "malformed download event"},
      {5, {}, "malformed download event"},
      {6, Payload().U32(1).U32(2).bytes, "unknown download event"},
      {0, {}, "unknown download event"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // An exact-size copy, so a read past the end is caught by the sanitizer.
    std::vector<uint8_t> exact(c.fields.begin(), c.fields.end());
    exact.shrink_to_fit();
    EXPECT_EQ(decode(c.code, exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(exact.size())),
              c.text);
  }
}

}  // namespace
