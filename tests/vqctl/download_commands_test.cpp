// vqctl's download group through the group registry: the payloads its named
// commands build and how it prints their replies, malformed ones included.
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
      {{"start", "--sign", "1,2"}, {0x34}, "decoded result=52\n"},
      {{"info", "--sign", "1,2"}, {7, 0, 0, 0, 'a', 'b', 'c', 0}, "decoded number=7 text=\"abc\"\n"},
      {{"info", "--sign", "1,2"}, {0, 0, 0, 0, 0}, "decoded number=0 text=\"\"\n"},
      {{"info", "--sign", "1,2"}, {7, 0, 0, 0, 'a'}, "decoded number=7 text=\"\" [ends at text] [+1 bytes]\n"},
      {{"info", "--sign", "1,2"}, {7, 0}, "decoded number=0 text=\"\" [ends at number] [+2 bytes]\n"},
      {{"stop-all"}, {1}, "decoded [+1 bytes]\n"},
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

}  // namespace
