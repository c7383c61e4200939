// vqctl's download group through the group registry: the payloads its named
// commands send through the client library, how it prints the replies of 5
// and 8, and listen's lines for download events, malformed ones included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/payload_bytes.h"
#include "tests/vqctl/scripted_link.h"
#include "tools/vqctl/command_group.h"

namespace {

using Bytes = std::vector<uint8_t>;


// Runs the download group against a scripted link that records what is sent and answers with a
// chosen reply, so no service is needed. Arguments go in through the group's run function; the
// tests then compare the recorded payloads, the exit code and the captured output. The last test
// skips the link and gives event payloads straight to the formatter. The group comes from the
// registry by name, so tests that call run first assert that it was found.
const vqctl::CommandGroup* DownloadGroup() { return vqctl::FindGroup("download"); }

// Payloads begin with the command code, and fields follow in a fixed order whatever the order of
// the options: --text2 comes first in the second case but is written last. Omitted options take
// defaults, which for start are zero or empty except number3, which is 4; the second case passes
// an explicit 0 to show that it replaces that default.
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
    // Start and info have replies; the others none.
    std::optional<Bytes> reply;
    // Success is expected below, so each reply must have the form its command decodes: one byte
    // for start, a number and a text for info. The other commands keep an empty optional, since
    // stop-all, for one, fails when given reply bytes.
    if (c.args[0] == "start") reply = Bytes{0x34};
    if (c.args[0] == "info") reply = Payload().U32(7).Str("abc").bytes;
    ScriptedLink link(reply);
    // Keeps the printed results out of the test log. Each capture has to be ended before the next
    // one starts, as gtest allows one per stream at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(DownloadGroup()->run(c.args, link.connection), vqctl::kExitOk);
    testing::internal::GetCapturedStdout();
    // Comparing with a one-element list also proves that the command sent exactly one message.
    EXPECT_EQ(link.Payloads(), std::vector<Bytes>{c.payload});
    for (const SentMessage& m : link.center.channel.Sent()) {
      EXPECT_EQ(m.type, 1u);
      // Holds even for commands whose reply is empty, such as stop-all.
      EXPECT_TRUE(m.wantsReply);
    }
  }
}

// Covers missing commands and options, a sign with one number or a non-number, a flag of 256 that
// does not fit its byte, options the command does not take, and bad hex.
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
    ScriptedLink link;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DownloadGroup()->run(args, link.connection), vqctl::kExitUsage);
    testing::internal::GetCapturedStderr();
    // Arguments must be checked in full before anything is sent, so a usage error has no effect on
    // the service.
    EXPECT_EQ(link.center.channel.SendCount(), 0u);
  }
}

// Named commands are strict: a reply that is too short, too long or unexpected gives exit code 1.
// The raw cmd form is lenient: the same cut reply to code 8 prints what could be read, with
// markers for the rest, and exits with 0.
TEST(VqctlDownloadGroupTest, RepliesAreDecoded) {
  ASSERT_NE(DownloadGroup(), nullptr);
  static const struct {
    std::vector<std::string> args;
    Bytes reply;
    int exitCode;
    const char* decoded;
  } kCases[] = {
      {{"start", "--sign", "1,2"}, {0x34}, 0, "result byte 52\n"},
      {{"start", "--sign", "1,2"},
       {0x34, 0},
       1,
       "vqctl: the service's reply cannot be decoded: the reply to start has 1 bytes too many"},
      {{"info", "--sign", "1,2"}, {7, 0, 0, 0, 'a', 'b', 'c', 0}, 0, "number 7 text \"abc\"\n"},
      {{"info", "--sign", "1,2"}, {0, 0, 0, 0, 0}, 0, "number 0 text \"\"\n"},
      {{"info", "--sign", "1,2"},
       {7, 0, 0, 0, 'a'},
       1,
       "vqctl: the service's reply cannot be decoded: the reply to info ends before text"},
      {{"info", "--sign", "1,2"}, {7, 0}, 1, "the reply to info ends before number"},
      {{"cmd", "8", "--hex", "0100000002000000"}, {7, 0, 0, 0, 'a', 0}, 0, "decoded number=7 text=\"a\"\n"},
      {{"cmd", "8", "--hex", "0100000002000000"},
       {7, 0, 0, 0, 'a'},
       0,
       "decoded number=7 text=\"\" [ends at text] [+1 bytes]\n"},
      {{"stop-all"},
       {1},
       1,
       "vqctl: the service's reply cannot be decoded: a reply of 1 bytes to stop-all, which has none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.decoded);
    ScriptedLink link(c.reply);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(DownloadGroup()->run(c.args, link.connection), c.exitCode);
    // Both streams are joined, so a case needs only the expected text and not which stream carries
    // it.
    const std::string output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // A substring search, so a case may give just part of a message, as the one ending before
    // number does.
    EXPECT_NE(output.find(c.decoded), std::string::npos) << output;
  }
}

// Code 5 has two layouts, told apart by the payload: two numbers print as event5, four numbers and
// a text as event5-pair. In cut events a missing second half of sign shows as 4294967295, while a
// missing value shows as 0. Code 6 has no name under type 1, so only its hex is printed.
TEST(VqctlDownloadGroupTest, ListenDecodesDownloadEvents) {
  static const struct {
    Bytes payload;
    const char* line;
  } kCases[] = {
      {Payload().U32(1).U32(1).U32(2).Str("ab").U32(3).bytes, "code=1 event1 sign=1,2 text=\"ab\" value=3 hex="},
      {Payload().U32(2).U32(5).U32(6).bytes, "code=2 event2 sign=5,6 hex="},
      {Payload().U32(3).U32(1).U32(2).U32(0xFFFFFFFFu).bytes, "code=3 event3 sign=1,2 value=4294967295 hex="},
      {Payload().U32(4).U32(1).U32(2).U32(10).U32(256).U32(65536).bytes,
       "code=4 event4 sign=1,2 first=10 second=256 third=65536 hex="},
      {Payload().U32(5).U32(9).U32(8).bytes, "code=5 event5 sign=9,8 hex="},
      {Payload().U32(5).U32(1).U32(2).U32(3).U32(4).Str("xyz").bytes,
       "code=5 event5-pair sign=1,2 sign2=3,4 text=\"xyz\" hex="},
      // Short, unterminated or overlong events are shown so, never read past.
      {Payload().U32(1).U32(1).U32(2).Byte('a').bytes,
       "code=1 event1 sign=1,2 text=\"\" value=0 [ends at text] [+1 bytes] hex="},
      {Payload().U32(2).U32(5).bytes, "code=2 event2 sign=5,4294967295 [ends at sign] hex="},
      {Payload().U32(2).U32(5).U32(6).Byte(0).bytes, "code=2 event2 sign=5,6 [+1 bytes] hex="},
      {Payload().U32(6).U32(1).U32(2).bytes, "code=6 hex=06 00 00 00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std::vector<uint8_t> exact(c.payload.begin(), c.payload.end());
    // Asks for a buffer that ends at the last payload byte, so that a read past the end would
    // leave the allocation, where a memory checker can notice it.
    exact.shrink_to_fit();
    const std::string line = vqctl::FormatEvent(1, exact.data(), static_cast<uint32_t>(exact.size()));
    // The expected lines stop at "hex=" except for the unnamed code, so the hex dump itself is
    // mostly not compared here.
    EXPECT_NE(line.find(std::string("event type=1 ") + c.line), std::string::npos) << line;
  }
}

}  // namespace
