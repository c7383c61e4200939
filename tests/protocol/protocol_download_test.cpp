// The description against the download bridge itself: payloads encoded from
// it make the intended engine calls, its defaults are the dispatcher's, and
// the bridge's replies and events decode into what it was given.
#include <gtest/gtest.h>

#include <functional>

#include "p2p/download_dispatch.h"
#include "protocol.h"
#include "tests/p2p/p2p_test_fixture.h"
#include "vq/service_protocol.h"

namespace {

using namespace vq::protocol;
using Bytes = std::vector<uint8_t>;

// Adds two static steps to the download fixture: Encoded turns a description and arguments into
// payload bytes, and Dispatch runs those bytes through the bridge and returns the engine calls
// recorded in Seams(). Seams() is shared state: results scripted there before Dispatch shape the
// reply, and what the engine stored can be read back afterwards.
class ProtocolDownloadTest : public DownloadBridgeTest {
 protected:
  // A failed encoding is reported with the encoder's own error text, but the test goes on with
  // whatever bytes were written.
  static Bytes Encoded(const MessageDesc& desc, const Arguments& arguments) {
    Bytes payload;
    std::string error;
    EXPECT_TRUE(Encode(desc, arguments, &payload, &error)) << error;
    return payload;
  }
  // The engine calls one payload makes (the reply-buffer requests left out).
  static std::vector<std::string> Dispatch(const Bytes& payload, Bytes* reply = nullptr, bool* replied = nullptr) {
    // Just the call list is cleared, so scripted results such as startDownResult survive into the
    // dispatch.
    Seams().calls.clear();
    FakeMessage message(payload);
    // Ignored codes must return VQ_S_OK as well, since their rows come through here too.
    EXPECT_EQ(DownloadDispatch(&message), VQ_S_OK);
    if (reply) *reply = message.Reply();
    // Kept apart from the bytes, because an empty vector cannot tell a missing reply from an empty
    // one.
    if (replied) *replied = message.HasReply();
    std::vector<std::string> calls;
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    for (const std::string& call : Seams().calls)
      if (call.rfind("AllocReply", 0) != 0) calls.push_back(call);
    return calls;
  }
};

// The name must be a described download command, as the pointer is dereferenced whatever the check
// reports.
const MessageDesc& Command(const char* name) {
  const MessageDesc* desc = FindByName(MSG_DOWNLOAD, Kind::kCommand, name);
  EXPECT_NE(desc, nullptr) << name;
  return *desc;
}

TEST_F(ProtocolDownloadTest, EncodedCommandsMakeTheirEngineCalls) {
  // The numbers within a row differ, so swapped fields would show in the call text. The window
  // 0x1234 is recorded in decimal as 4660, and a flag of 1 arrives as true.
  static const struct {
    const char* name;
    std::vector<std::pair<std::string, Value>> values;
    const char* call;  // null for an ignored code
  } kCases[] = {
      {"start",
       {{"sign", Value::SignWords(1, 2)},
        {"text1", Value::Text("a")},
        {"number1", Value::Number(3)},
        {"number2", Value::Number(40)},
        {"number3", Value::Number(0)},
        {"number4", Value::Number(60)},
        {"flag", Value::Number(1)},
        {"text2", Value::Text("b")}},
       "StartDown 1,2 'a' 3 40 0 stub true 'b'"},
      {"stop", {{"sign", Value::SignWords(7, 8)}, {"text", Value::Text("path")}}, "StopDown 7,8 stub 'path'"},
      {"delete", {{"sign", Value::SignWords(9, 10)}}, "DelRes 9,10 stub"},
      {"info", {{"sign", Value::SignWords(3, 4)}, {"text", Value::Text("q")}}, "GetResInfo 3,4 0 '' 'q'"},
      {"stop-all", {}, "StopAll"},
      {"set-window", {{"window", Value::Number(0x1234)}}, "SetSysMsgWnd 4660"},
      {"call-ex", {{"block", Value::Bytes({1, 2, 0xFF})}}, "CallEx 3"},
      {"ignored-9", {}, nullptr},
      {"ignored-12", {}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const MessageDesc& desc = Command(c.name);
    Arguments arguments;
    for (const auto& [name, value] : c.values) arguments.Set(name, value);
    bool replied = false;
    const auto calls = Dispatch(Encoded(desc, arguments), nullptr, &replied);
    // Comparing whole vectors also rejects a second, unexpected call; a null call expects an empty
    // list.
    EXPECT_EQ(calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    EXPECT_EQ(replied, desc.reply == ReplyKind::kAlways);
  }
  // The text "CallEx 3" shows just the length, so the bytes are compared here. They outlast the
  // later rows because Dispatch clears nothing but the call list.
  EXPECT_EQ(Seams().callExBlock, (Bytes{1, 2, 0xFF}));
}

// A payload that ends before any field makes the same call as one that
// spells out the defaults the description names (number 3 is 4, a Sign
// both words 0xFFFFFFFF).
TEST_F(ProtocolDownloadTest, DescribedDefaultsAreTheDispatchersDefaults) {
  for (const MessageDesc& desc : vq::protocol::Messages()) {
    if (desc.type != MSG_DOWNLOAD || desc.kind != Kind::kCommand) continue;
    // The cut moves through the fields: a command with three is cut before the first, the second
    // and the third. Commands without fields skip the loop.
    for (size_t end = 0; end < desc.fieldCount; ++end) {
      SCOPED_TRACE(std::string(desc.name) + " ending before " + desc.fields[end].name);
      Arguments spelled;
      for (size_t i = 0; i < desc.fieldCount; ++i)
        spelled.Set(desc.fields[i].name, vq::protocol::DefaultValue(desc.fields[i]));
      // No value is set on this side, so fields ahead of the cut rest on what Encode writes for
      // unset ones, and the rest on the dispatcher's defaults.
      const auto calls = Dispatch(Encoded(desc, Arguments().EndBefore(desc.fields[end].name)));
      EXPECT_EQ(calls, Dispatch(Encoded(desc, spelled)));
      // Without this, two payloads that both made no call would compare equal and pass.
      EXPECT_EQ(calls.size(), 1u);
    }
  }
}

TEST_F(ProtocolDownloadTest, RepliesDecodeIntoTheEnginesResults) {
  // 0x1FF is 511, yet the decoded result below is 255: the reply carries the low byte, 0xFF.
  Seams().startDownResult = 0x1FF;
  Bytes reply;
  Dispatch(Encoded(Command("start"), Arguments().Set("sign", Value::SignWords(1, 2))), &reply);
  auto decoded = DecodeReply(Command("start"), reply.data(), static_cast<uint32_t>(reply.size()));
  EXPECT_TRUE(decoded.Complete());
  EXPECT_EQ(FormatText(decoded), "result=255");

  // These two values are what the engine hands back for the info command; the decoded reply must
  // show both.
  Seams().resInfoNumber = 7;
  Seams().resInfoText = "abc";
  Dispatch(Encoded(Command("info"), Arguments().Set("sign", Value::SignWords(1, 2))), &reply);
  decoded = DecodeReply(Command("info"), reply.data(), static_cast<uint32_t>(reply.size()));
  EXPECT_TRUE(decoded.Complete());
  EXPECT_EQ(FormatText(decoded), "number=7 text=\"abc\"");
  // The JSON form also states completeness: a null "missing" and an "extra" of 0 mean that no
  // field was absent and no bytes were left over.
  EXPECT_EQ(FormatJson(decoded),
            "{\"type\":1,\"kind\":\"command\",\"code\":8,\"name\":\"info\",\"reply\":true,"
            "\"fields\":{\"number\":7,\"text\":\"abc\"},\"missing\":null,\"extra\":0}");
}

// Every observer slot's event decodes whole; the two shapes of code 5 are
// told apart by their length.
TEST_F(ProtocolDownloadTest, EventsOfEverySlotDecode) {
  static const struct {
    std::function<void(P2PObserver&)> fire;
    const char* text;
  } kCases[] = {
      {[](P2PObserver& o) {
         Sign s = MakeSign(1, 2);
         o.OnDownloadEvent1(s, "t", 3);
       },
       "event1 sign=1,2 text=\"t\" value=3"},
      {[](P2PObserver& o) {
         Sign s = MakeSign(1, 2);
         o.OnDownloadEvent2(s);
       },
       "event2 sign=1,2"},
      {[](P2PObserver& o) {
         Sign s = MakeSign(1, 2);
         o.OnDownloadEvent3(s, 9);
       },
       "event3 sign=1,2 value=9"},
      {[](P2PObserver& o) {
         Sign s = MakeSign(1, 2);
         o.OnDownloadEvent4(s, 4, 5, 6);
       },
       "event4 sign=1,2 first=4 second=5 third=6"},
      {[](P2PObserver& o) {
         Sign s = MakeSign(0xFFFFFFFFu, 2);
         o.OnDownloadEvent5(s);
       },
       "event5 sign=4294967295,2"},
      {[](P2PObserver& o) {
         // Two different Signs show that their order is kept, and the empty text must still appear
         // as a field.
         Sign a = MakeSign(1, 2), b = MakeSign(3, 4);
         o.OnDownloadEvent6(a, b, "");
       },
       "event5-pair sign=1,2 sign2=3,4 text=\"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Drops the previous row's message, so that sent[0] below belongs to this row.
    ResetSeams();
    c.fire(stub_);
    // Fatal, because sent[0] is read next.
    ASSERT_EQ(Seams().sent.size(), 1u);
    const SentMessage& sent = Seams().sent[0];
    // No description is passed: Decode has to find the event from the type, the direction and the
    // bytes.
    const auto decoded = Decode(sent.type, Direction::kToClient, sent.bytes.data(),
                                static_cast<uint32_t>(sent.bytes.size()));
    EXPECT_TRUE(decoded.Complete());
    EXPECT_EQ(FormatText(decoded), c.text);
  }
}

}  // namespace
