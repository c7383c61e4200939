// The description against the playback bridge itself: payloads encoded from
// it reach the scripted engine as intended, the defaults it names are the
// ones the dispatcher uses, and what the bridge sends and replies decodes
// into the fields it was given.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "playcore/playback_dispatch.h"
#include "protocol.h"
#include "tests/playcore/playcore_test_fixture.h"
#include "vq/service_protocol.h"

namespace {

using namespace vq::protocol;

using ProtocolPlaybackTest = BridgeTest;

// Looks a command up by its described name. The name must exist in the playback description, since
// the pointer is dereferenced whatever the check reports.
const MessageDesc& Command(const char* name) {
  const MessageDesc* desc = FindByName(MSG_PLAYBACK, Kind::kCommand, name);
  EXPECT_NE(desc, nullptr) << name;
  return *desc;
}

// Encoding errors are reported with the encoder's message but do not stop the test, so the caller
// still gets the bytes written so far.
Bytes Encoded(const MessageDesc& desc, const Arguments& arguments) {
  Bytes payload;
  std::string error;
  EXPECT_TRUE(Encode(desc, arguments, &payload, &error)) << error;
  return payload;
}

// Runs one payload through the dispatcher; the engine calls it made.
std::vector<std::string> Dispatch(ScriptedEngine& engine, const Bytes& payload,
                                  std::optional<Bytes>* reply = nullptr) {
  // Results, lastData and lastItem are left alone; the tests script the first beforehand and read
  // the other two after the dispatch.
  engine.calls.clear();
  ScriptedMessage message(payload);
  EXPECT_EQ(PlaybackDispatch(&message), VQ_S_OK);
  // The optional stays empty when the bridge gave no reply, which keeps that case apart from a
  // reply of zero bytes.
  if (reply) *reply = message.Reply();
  return engine.calls;
}

// Sends one payload per row, then checks the engine call, whether a reply exists and what it
// decodes to.
TEST_F(ProtocolPlaybackTest, EncodedCommandsMakeTheirEngineCalls) {
  // Both request17 forms end in the same engine call; in the offset8 form the skipped 0xAA must
  // not show up in it. The value 0xFFFFFFFF must arrive unsigned, as 4294967295.
  static const struct {
    const char* name;
    std::vector<std::pair<std::string, Value>> values;
    const char* call;
  } kCases[] = {
      {"request17-offset8", {{"skipped", Value::Number(0xAA)}, {"value", Value::Number(7)}}, "Request17(7)"},
      {"request4", {}, "Request4()"},
      {"request5", {}, "Request5()"},
      {"request6", {{"value", Value::Number(0xFFFFFFFFu)}}, "Request6(4294967295)"},
      {"request7", {{"first", Value::Number(5)}, {"second", Value::Number(6)}}, "Request7(5,6)"},
      {"request8", {{"value", Value::Number(8)}}, "Request8(8)"},
      {"request9", {{"value", Value::Number(200)}}, "Request9(200)"},
      {"set-volume", {{"volume", Value::Float(0.5f)}}, "Request10(0.5)"},
      {"request11", {{"value", Value::Number(11)}}, "Request11(11)"},
      {"request12", {{"block", Value::Words({1, 2, 3, 4})}}, "Request12(1,2,3,4)"},
      {"request13", {{"value", Value::Number(13)}}, "Request13(13)"},
      {"request14", {{"value", Value::Number(14)}}, "Request14(14)"},
      {"request16", {{"value", Value::Number(16)}}, "Request16(16)"},
      {"request17", {{"value", Value::Number(17)}}, "Request17(17)"},
      {"request18", {{"value", Value::Number(18)}}, "Request18(18)"},
      {"request19", {}, "Request19()"},
      {"request21", {}, "Request21()"},
      {"request4096", {{"value", Value::Number(1)}}, "Request4096(1)"},
      {"request4097", {}, "Request4097()"},
      {"data", {{"first", Value::Number(5)}, {"data", Value::Bytes({'a', 'b', 'c'})}}, "Request4098(5,3)"},
      {"request4099", {{"first", Value::Number(8)}, {"second", Value::Number(9)}}, "Request4099(8,9)"},
      {"request4100", {{"value", Value::Number(3)}}, "Request4100(3)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const MessageDesc& desc = Command(c.name);
    Arguments arguments;
    for (const auto& [name, value] : c.values) arguments.Set(name, value);
    // Scripted results are keyed by the call name before the parenthesis, so "Request7(5,6)" sets
    // the entry "Request7". This has to happen before the dispatch, which is when the engine
    // answers.
    engine.results[std::string(c.call).substr(0, std::string(c.call).find('('))] = 0x1234;
    std::optional<Bytes> reply;
    EXPECT_EQ(Dispatch(engine, Encoded(desc, arguments), &reply), std::vector<std::string>{c.call});
    // The reply is there exactly when the description says so, and decodes
    // whole into the engine's result.
    ASSERT_EQ(reply.has_value(), desc.reply == ReplyKind::kAlways);
    // Commands described without a reply end here; for the others the scripted 0x1234 must come
    // back, printed as eight hex digits.
    if (reply) {
      const auto decoded = DecodeReply(desc, reply->data(), static_cast<uint32_t>(reply->size()));
      EXPECT_TRUE(decoded.Complete()) << FormatText(decoded);
      EXPECT_EQ(FormatText(decoded), "result=0x00001234");
    }
  }
  // The call text gives the length as 3, while the engine's recorded data has two zero bytes after
  // "abc". Later rows leave lastData as the "data" row set it.
  EXPECT_EQ(engine.lastData, (Bytes{'a', 'b', 'c', 0, 0}));
}

// For every command, a payload that ends before its fields makes the same
// engine call as one that spells out the defaults the description names.
TEST_F(ProtocolPlaybackTest, DescribedDefaultsAreTheDispatchersDefaults) {
  for (const MessageDesc& desc : vq::protocol::Messages()) {
    // A command without fields has nowhere to be cut, so it is passed over.
    if (desc.type != MSG_PLAYBACK || desc.kind != Kind::kCommand || desc.fieldCount == 0) continue;
    SCOPED_TRACE(desc.name);
    // Cuts the payload before each field in turn, from an empty field list up to one that lacks
    // just the last field.
    for (size_t end = 0; end < desc.fieldCount; ++end) {
      Arguments shortened;
      shortened.EndBefore(desc.fields[end].name);
      Arguments spelled;
      for (size_t i = 0; i < desc.fieldCount; ++i)
        spelled.Set(desc.fields[i].name, vq::protocol::DefaultValue(desc.fields[i]));
      const Bytes shortPayload = Encoded(desc, shortened);
      const Bytes fullPayload = Encoded(desc, spelled);
      EXPECT_LE(shortPayload.size(), fullPayload.size());
      const auto shortCalls = Dispatch(engine, shortPayload);
      // Copied now, because the next Dispatch may overwrite lastItem.
      const MediaItem shortItem = engine.lastItem;
      EXPECT_EQ(shortCalls, Dispatch(engine, fullPayload)) << "ending before " << desc.fields[end].name;
      // The SubmitItem call text shows two words of the item, so the whole structure is compared
      // byte by byte to catch a differing default elsewhere in it.
      EXPECT_EQ(std::memcmp(&shortItem, &engine.lastItem, sizeof shortItem), 0);
    }
  }
}

// Follows one item both ways: from described record to engine structure, and from payload and
// announcement back to described fields.
TEST_F(ProtocolPlaybackTest, ItemRecordAndItsAnnouncement) {
  const MessageDesc& desc = Command("item");
  const auto& item = vq::protocol::MediaItemRecord();
  Value record;
  // Members are added in the description's order, with defaults everywhere except the four values
  // that are checked later.
  for (size_t i = 0; i < item.fieldCount; ++i) {
    const std::string name = item.fields[i].name;
    Value v = vq::protocol::DefaultValue(item.fields[i]);
    if (name == "word0") v = Value::Number(7);
    if (name == "sign") v = Value::SignWords(1, 2);
    if (name == "text6") v = Value::Text("six");
    if (name == "word8") v = Value::Number(9);
    record.members.push_back({&item.fields[i], v, true});
  }
  const Bytes payload = Encoded(desc, Arguments().Set("item", record).Set("tag", Value::Number(77)));
  // Four bytes come before the item, the item image takes 8748, and the tag takes the last four:
  // 8756 in total.
  EXPECT_EQ(payload.size(), 4u + 8748u + 4u);
  // The 7 is word0 and the 9 is word8, so members at different places in the record reach the
  // engine correctly.
  EXPECT_EQ(Dispatch(engine, payload), std::vector<std::string>{"SubmitItem(7,9)"});
  EXPECT_EQ(engine.lastItem.sign.first, 1u);
  EXPECT_EQ(engine.lastItem.sign.second, 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(engine.lastItem.text6), "six");

  // The command decodes back into the same record, and the announcement is
  // the described event 20 with the tag.
  const auto command = Decode(MSG_PLAYBACK, Direction::kToService, payload.data(),
                              static_cast<uint32_t>(payload.size()));
  // Fatal, because the next line indexes into the decoded fields and members.
  ASSERT_TRUE(command.Complete()) << FormatText(command);
  // Index 15 is the position of text6 in the record's described order, so reordering the
  // description changes this number.
  EXPECT_EQ(command.fields[0].value.members[15].value.text, "six");
  // The event was sent during the Dispatch above; submitting one item must announce exactly one
  // message.
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto event = Decode(sent[0].type, Direction::kToClient, sent[0].payload.data(),
                            static_cast<uint32_t>(sent[0].payload.size()));
  EXPECT_TRUE(event.Complete());
  EXPECT_EQ(FormatText(event), "item-submitted tag=77");

  // A whole image given as bytes goes as it is.
  Bytes image(8748, 0x11);
  // Ending before the tag leaves nothing after the image, so comparing from byte 4 to the end
  // checks its length as well as its content.
  const Bytes raw = Encoded(desc, Arguments().Set("item", Value::Bytes(image)).EndBefore("tag"));
  EXPECT_EQ(Bytes(raw.begin() + 4, raw.end()), Bytes(image.begin(), image.end()));
}

// Every event the bridge sends decodes whole, into the values it was given.
TEST_F(ProtocolPlaybackTest, EventsOfEverySlotDecode) {
  // Slots 7 and 20 are absent here because the tests around this one cover them: 7 needs a media
  // information object, and 20 comes from submitting an item. The value 0x04030201 has four
  // different bytes, so a wrong byte order would not give 67305985. The quote in event 11 must
  // come out escaped.
  static const struct {
    std::function<void(IMediaCallback*)> call;
    const char* text;
  } kCases[] = {
      {[](IMediaCallback* cb) { cb->OnEvent1(); }, "event1"},
      {[](IMediaCallback* cb) { cb->OnEvent2(0xFF); }, "event2 value=255"},
      {[](IMediaCallback* cb) { cb->OnEvent3(); }, "event3"},
      {[](IMediaCallback* cb) { cb->OnEvent4(); }, "event4"},
      {[](IMediaCallback* cb) { cb->OnEvent5(); }, "event5"},
      {[](IMediaCallback* cb) { cb->OnEvent6(0x04030201); }, "event6 value=67305985"},
      {[](IMediaCallback* cb) { cb->OnEvent8(); }, "event8"},
      {[](IMediaCallback* cb) { cb->OnEvent9(); }, "event9"},
      {[](IMediaCallback* cb) { cb->OnEvent10(5, 6); }, "event10 first=5 second=6"},
      {[](IMediaCallback* cb) { cb->OnEvent11(1, 2, 3, 0xFFFFFFFF, "h\"i"); },
       "event11 value1=1 value2=2 value3=3 value4=4294967295 text=\"h\\\"i\""},
      {[](IMediaCallback* cb) { cb->OnEvent12(); }, "event12"},
      {[](IMediaCallback* cb) { cb->OnEvent13(); }, "event13"},
      {[](IMediaCallback* cb) { cb->OnEvent14(); }, "event14"},
      {[](IMediaCallback* cb) { cb->OnEvent15(); }, "event15"},
      {[](IMediaCallback* cb) { cb->OnEvent16(0x80000000); }, "event16 value=2147483648"},
      {[](IMediaCallback* cb) { cb->OnEvent17(); }, "event17"},
      {[](IMediaCallback* cb) { cb->OnEvent18(); }, "event18"},
      {[](IMediaCallback* cb) { cb->OnEvent19(); }, "event19"},
      {[](IMediaCallback* cb) { cb->OnEvent21(); }, "event21"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Clears the messages of the previous row, so that the count of one below holds.
    ResetCenterState();
    // Calls the bridge through the callback the engine holds, the same way round as an engine
    // raising an event.
    c.call(engine.callback);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto decoded = Decode(sent[0].type, Direction::kToClient, sent[0].payload.data(),
                                static_cast<uint32_t>(sent[0].payload.size()));
    EXPECT_TRUE(decoded.Complete());
    EXPECT_EQ(FormatText(decoded), c.text);
  }
}

// The media information record, as event 7 and as the reply of command 20,
// decodes member by member into what the getters returned.
TEST_F(ProtocolPlaybackTest, MediaInformationDecodesInEventAndReply) {
  ScriptedMediaInfo info;
  // Each word holds 100 plus its index, so a member filled from the wrong getter is visible:
  // word17 must read 117.
  for (uint32_t n = 0; n < 22; ++n) info.words[n] = 100 + n;
  // A flag of 2 must come back as 2, not reduced to 1.
  info.flag = 2;
  info.block[0] = 0xB3;
  info.percent = 101;  // sent as 0
  info.percentSecond = 5;
  info.listSet = true;
  info.list = {7, 8};
  info.listCount = 2;
  // The explicit length keeps the terminating zero inside the string, four bytes for "six". Texts
  // 7 and 8 stay unset and must decode as empty.
  info.texts[6] = std::string("six\0", 4);
  info.texts[9] = std::string("nine\0", 5);
  // Members appear in the record's own order rather than by number. The same text serves the event
  // and the reply, so both must carry an identical record.
  const char* expected =
      "{word17=117 word21=121 percent=0 second=5 word19=119 word4=104 word5=105 block3=[B3 00 00 00 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00] flag2=2 word1=101 word15=115 "
      "list16=[7,8] word14=114 word12=112 word13=113 word10=110 word11=111 text9=\"nine\" text7=\"\" "
      "text6=\"six\" text8=\"\"}";

  engine.callback->OnEvent7(&info);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto event = Decode(sent[0].type, Direction::kToClient, sent[0].payload.data(),
                            static_cast<uint32_t>(sent[0].payload.size()));
  EXPECT_TRUE(event.Complete()) << FormatText(event);
  EXPECT_EQ(FormatText(event), std::string("media-info info=") + expected);

  // The engine now hands out the same object for the command, so info has to stay alive until the
  // dispatch is done.
  engine.mediaInfo = &info;
  std::optional<Bytes> reply;
  const MessageDesc& desc = Command("media-info");
  Dispatch(engine, Encoded(desc, Arguments()), &reply);
  ASSERT_TRUE(reply.has_value());
  const auto decoded = DecodeReply(desc, reply->data(), static_cast<uint32_t>(reply->size()));
  EXPECT_TRUE(decoded.Complete()) << FormatText(decoded);
  // The reply differs from the event by a leading field that reads 0 ahead of the record.
  EXPECT_EQ(FormatText(decoded), std::string("zero=0 info=") + expected);
}

}  // namespace
