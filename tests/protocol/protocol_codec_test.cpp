// The description's own rules: its tables are whole and well named, the
// decoder stops where the bytes do and says so, the encoder refuses what the
// service would not take, and the formatters write what they promise.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "protocol.h"
#include "tests/support/payload_bytes.h"
#include "vq/hex_text.h"
#include "vq/service_protocol.h"

namespace {

using namespace vq::protocol;
using Bytes = std::vector<uint8_t>;

const MessageDesc& Find(uint32_t type, Kind kind, const char* name) {
  const MessageDesc* desc = FindByName(type, kind, name);
  EXPECT_NE(desc, nullptr) << name;
  return *desc;
}

// The message with every field at its default, spelled out.
bool EncodeDefaults(const MessageDesc& m, Bytes* payload, std::string* error) {
  Arguments arguments;
  // Each value is set explicitly, so the encoder does not have to fill in any field the caller
  // left out. On failure the reason is left in error for the caller to print.
  for (size_t i = 0; i < m.fieldCount; ++i) arguments.Set(m.fields[i].name, DefaultValue(m.fields[i]));
  return Encode(m, arguments, payload, error);
}

std::string DecodedText(uint32_t type, Direction direction, const Bytes& bytes) {
  return FormatText(Decode(type, direction, bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// The tables hold every code the dispatchers and forwarders know, under
// names a command line can carry.
TEST(ProtocolTablesTest, EveryCodeOnceUnderAUsableName) {
  // Codes are gathered per type and kind, because the same number means different things in each:
  // code 5 is one message as a download command and another as a download event.
  std::map<std::pair<uint32_t, Kind>, std::set<uint32_t>> codes;
  std::set<std::string> names;
  // Words of lower-case letters and digits joined by single hyphens: "event5-pair" matches,
  // "event5-" and "Event5" do not. Field names below take underscores instead.
  const std::regex messageName("[a-z][a-z0-9]*(-[a-z0-9]+)*");
  const std::regex fieldName("[a-z][a-z0-9_]*");
  for (const MessageDesc& m : Messages()) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(std::regex_match(m.name, messageName));
    // The key holds type and kind, so "event1" may exist for both playback and download but not
    // twice within one of them.
    EXPECT_TRUE(names.insert(std::to_string(m.type) + "/" + std::to_string(int(m.kind)) + "/" + m.name).second);
    codes[{m.type, m.kind}].insert(m.code);
    std::set<std::string> fields;
    for (size_t i = 0; i < m.fieldCount; ++i) {
      EXPECT_TRUE(std::regex_match(m.fields[i].name, fieldName)) << m.fields[i].name;
      // Arguments are set by field name, so two fields of the same name in one message could not
      // be told apart.
      EXPECT_TRUE(fields.insert(m.fields[i].name).second) << m.fields[i].name;
    }
    // Holds in both directions: a message without a reply has no reply fields, and one with a
    // reply has at least one.
    EXPECT_EQ(m.reply == ReplyKind::kNone, m.replyFieldCount == 0);
    EXPECT_NE(std::string(m.effect), "");
  }
  // The expected codes are written out as ranges, apart from the tables. Comparing whole sets
  // catches a code that is absent as well as one too many; playback commands, for instance, are 1
  // to 21 and 4096 to 4100, 26 in all.
  std::set<uint32_t> playbackCommands, playbackEvents, downloadCommands, downloadEvents;
  for (uint32_t c = 1; c <= 21; ++c) playbackCommands.insert(c);
  for (uint32_t c = 4096; c <= 4100; ++c) playbackCommands.insert(c);
  for (uint32_t c = 1; c <= 21; ++c) playbackEvents.insert(c);
  for (uint32_t c = 5; c <= 13; ++c) downloadCommands.insert(c);
  for (uint32_t c = 1; c <= 5; ++c) downloadEvents.insert(c);
  // The extra parentheses keep the comma inside the braces from being read as a separator of macro
  // arguments.
  EXPECT_EQ((codes[{MSG_PLAYBACK, Kind::kCommand}]), playbackCommands);
  EXPECT_EQ((codes[{MSG_PLAYBACK, Kind::kEvent}]), playbackEvents);
  EXPECT_EQ((codes[{MSG_DOWNLOAD, Kind::kCommand}]), downloadCommands);
  EXPECT_EQ((codes[{MSG_DOWNLOAD, Kind::kEvent}]), downloadEvents);
  // Control messages are looked up with 0 in place of a code.
  EXPECT_NE(FindMessage(MSG_QUERY_ALIVE, Kind::kControl, 0), nullptr);
  EXPECT_NE(FindMessage(MSG_SHUTDOWN, Kind::kControl, 0), nullptr);
  EXPECT_NE(FindMessage(MSG_CLIENT_EXITING, Kind::kControl, 0), nullptr);
  // Two download events share code 5, which the set above cannot show. A lookup by code alone
  // gives the longer one; the decoder chooses by the payload's length.
  EXPECT_STREQ(FindMessage(MSG_DOWNLOAD, Kind::kEvent, 5)->name, "event5-pair");
  // Every message's type is a known type, and only the service's types are.
  for (const MessageDesc& m : Messages()) EXPECT_NE(MessageTypeName(m.type), nullptr) << m.name;
  EXPECT_STREQ(MessageTypeName(MSG_CLIENT_EXITING), "MSG_CLIENT_EXITING");
  for (uint32_t unknown : {0u, 5u, 6u, 7u, 9u}) EXPECT_EQ(MessageTypeName(unknown), nullptr) << unknown;
  // 22 lies just past the first run of playback commands, in the gap before 4096.
  EXPECT_EQ(FindMessage(MSG_PLAYBACK, Kind::kCommand, 22), nullptr);
}

// Every message, encoded with its defaults spelled out, decodes whole into
// those defaults and encodes back to the same bytes.
TEST(ProtocolTablesTest, EveryMessageRoundTrips) {
  for (const MessageDesc& m : Messages()) {
    SCOPED_TRACE(m.name);
    Bytes payload;
    std::string error;
    ASSERT_TRUE(EncodeDefaults(m, &payload, &error)) << error;
    // Events travel to the client; commands and controls are decoded as going to the service. The
    // direction matters because a playback code such as 1 names both a command and an event.
    const Direction direction = m.kind == Kind::kEvent ? Direction::kToClient : Direction::kToService;
    const Decoded d = Decode(m.type, direction, payload.data(), static_cast<uint32_t>(payload.size()));
    // Compares addresses, not contents: decoding must come back to the very table entry that was
    // encoded, which also keeps the two events with code 5 apart.
    ASSERT_EQ(d.message, &m);
    EXPECT_TRUE(d.Complete()) << FormatText(d);
    Arguments again;
    // Starts from empty arguments and takes over only what was decoded, so a value lost in
    // decoding cannot be covered up by the one first encoded.
    for (const Field& f : d.fields) again.Set(f.desc->name, f.value);
    Bytes reencoded;
    ASSERT_TRUE(Encode(m, again, &reencoded, &error)) << error;
    EXPECT_EQ(reencoded, payload);
  }
}

// Decoding into a Decoded that held another message gives what a fresh one
// gives: nothing of the one before stays (its fields, what it missed, its
// code), from a long message to a short, a cut, an unknown or a control one.
TEST(ProtocolDecodeTest, ADecodedThatServesAgainHoldsOnlyTheNewMessage) {
  // Hides the byte builder of the same name within this test, which is why the payloads below are
  // written as plain byte lists.
  struct Payload {
    uint32_t type;
    Direction direction;
    Bytes bytes;
  };
  std::vector<Payload> payloads;
  for (const MessageDesc& m : Messages()) {
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(EncodeDefaults(m, &bytes, &error)) << m.name << ": " << error;
    const Direction direction = m.kind == Kind::kEvent ? Direction::kToClient : Direction::kToService;
    payloads.push_back({m.type, direction, bytes});
    // Five bytes are the four-byte code and one byte more, so decoding stops early in the fields.
    // The next line cuts to two bytes, too few for a code; min keeps the range valid for a payload
    // that is empty.
    if (bytes.size() > 5) payloads.push_back({m.type, direction, Bytes(bytes.begin(), bytes.begin() + 5)});
    payloads.push_back({m.type, direction, Bytes(bytes.begin(), bytes.begin() + std::min<size_t>(2, bytes.size()))});
  }
  // The first four bytes are the code, lowest byte first: 0xEEEE. The fifth is left over.
  payloads.push_back({MSG_PLAYBACK, Direction::kToClient, {0xEE, 0xEE, 0, 0, 1}});  // an unknown code
  payloads.push_back({99, Direction::kToClient, {1, 2, 3}});                        // an unknown type
  // Declared outside both loops on purpose: it carries what one payload left behind into the next
  // one, and from the forward pass into the backward pass. A new object per payload would test
  // nothing.
  Decoded reused;
  for (const auto& order : {std::string("forward"), std::string("backward")}) {
    for (size_t k = 0; k < payloads.size(); ++k) {
      // The backward pass takes index size - 1 - k, so with 3 payloads it visits 2, 1, 0. Each
      // pair of neighbours is therefore met in both orders, short after long and long after short.
      const Payload& p = payloads[order == "forward" ? k : payloads.size() - 1 - k];
      SCOPED_TRACE(testing::Message() << order << " " << k << ": type " << p.type << ", " << p.bytes.size()
                                      << " bytes");
      const uint32_t length = static_cast<uint32_t>(p.bytes.size());
      const Decoded fresh = Decode(p.type, p.direction, p.bytes.data(), length);
      // This form fills the object handed in and must clear whatever it held, where the call above
      // starts from a new one.
      Decode(p.type, p.direction, p.bytes.data(), length, &reused);
      EXPECT_EQ(fresh.message, reused.message);
      EXPECT_EQ(fresh.type, reused.type);
      EXPECT_EQ(fresh.hasCode, reused.hasCode);
      EXPECT_EQ(fresh.code, reused.code);
      EXPECT_EQ(fresh.missing, reused.missing);
      EXPECT_EQ(fresh.extra, reused.extra);
      EXPECT_EQ(fresh.isReply, reused.isReply);
      // Fatal, since the texts compared next are built from the fields. That comparison stands in
      // for one of each field's value.
      ASSERT_EQ(fresh.fields.size(), reused.fields.size());
      EXPECT_EQ(FormatText(fresh), FormatText(reused));
    }
  }
  // The loops fill reused through Decode alone and so never leave a reply in it. A reply is copied
  // in here, to see that the next Decode takes the mark off again.
  const Decoded reply = DecodeReply(*Messages().begin(), nullptr, 0);
  reused = reply;
  Decode(99, Direction::kToClient, nullptr, 0, &reused);
  EXPECT_FALSE(reused.isReply) << "a reply before it";
}

TEST(ProtocolDecodeTest, StopsWhereTheBytesDoAndSaysSo) {
  // In the expected texts, "[ends at x]" names the field the bytes did not reach or fill, and "[+N
  // bytes]" counts the bytes left unread. For request7 with the words 7 and 5 and then two bytes,
  // first is 5, second needs four bytes and keeps its default 0, and the two bytes are reported as
  // left over. When nothing at all follows, only the first mark appears.
  static const struct {
    const char* name;
    uint32_t type;
    Direction direction;
    Bytes bytes;
    // Some kinds of field differ in how they are cut. A block of four words is all or nothing, so
    // three words count as 12 extra bytes, while a sign keeps the word it got and leaves
    // 4294967295 in the other. A text without its zero byte stays empty. A length of -1 takes no
    // data and is not an error. Event 5 is read as the pair once more than its two sign words
    // follow the code.
    const char* text;
  } kCases[] = {
      {"empty command", MSG_PLAYBACK, Direction::kToService, {}, "no code"},
      {"short code", MSG_PLAYBACK, Direction::kToService, {10, 0, 0}, "no code [+3 bytes]"},
      {"unknown code", MSG_PLAYBACK, Direction::kToService, Payload().U32(22).U32(1).bytes,
       "unknown code=22 [+4 bytes]"},
      {"unknown type", 9, Direction::kToService, {1, 2}, "unknown type=9 [+2 bytes]"},
      {"control with bytes", MSG_QUERY_ALIVE, Direction::kToClient, {1, 2}, "alive [+2 bytes]"},
      {"control", MSG_SHUTDOWN, Direction::kToService, {}, "shutdown"},
      {"float default", MSG_PLAYBACK, Direction::kToService, Payload().U32(10).bytes,
       "set-volume volume=1 [ends at volume]"},
      {"float", MSG_PLAYBACK, Direction::kToService, Payload().U32(10).U32(0x3F000000).bytes,
       "set-volume volume=0.5"},
      {"second word short", MSG_PLAYBACK, Direction::kToService, Payload().U32(7).U32(5).Byte(1).Byte(2).bytes,
       "request7 first=5 second=0 [ends at second] [+2 bytes]"},
      {"block taken whole or not", MSG_PLAYBACK, Direction::kToService, Payload().U32(12).U32(1).U32(2).U32(3).bytes,
       "request12 block=[0,0,0,0] [ends at block] [+12 bytes]"},
      {"data shorter than its length", MSG_PLAYBACK, Direction::kToService,
       Payload().U32(4098).U32(5).U32(3).Byte(1).Byte(2).bytes,
       "data first=5 length=3 data=[] [ends at data] [+2 bytes]"},
      {"negative length", MSG_PLAYBACK, Direction::kToService,
       Payload().U32(4098).U32(0).U32(0xFFFFFFFF).Byte(1).bytes, "data first=0 length=-1 data=[] [+1 bytes]"},
      {"half a Sign keeps its first word", MSG_DOWNLOAD, Direction::kToService, Payload().U32(5).U32(1).bytes,
       "start sign=1,4294967295 text1=\"\" number1=0 number2=0 number3=4 number4=0 flag=0 text2=\"\" "
       "[ends at sign]"},
      {"unterminated text", MSG_DOWNLOAD, Direction::kToService, Payload().U32(6).U32(1).U32(2).Raw("abc").bytes,
       "stop sign=1,2 text=\"\" [ends at text] [+3 bytes]"},
      {"opaque rest", MSG_DOWNLOAD, Direction::kToService, Payload().U32(13).Byte(0xAB).bytes, "call-ex block=[AB]"},
      {"event 5 alone", MSG_DOWNLOAD, Direction::kToClient, Payload().U32(5).U32(1).U32(2).bytes, "event5 sign=1,2"},
      {"event 5 pair", MSG_DOWNLOAD, Direction::kToClient,
       Payload().U32(5).U32(1).U32(2).U32(3).U32(4).Str("x").bytes, "event5-pair sign=1,2 sign2=3,4 text=\"x\""},
      {"event 5 cut short", MSG_DOWNLOAD, Direction::kToClient, Payload().U32(5).U32(1).U32(2).U32(3).bytes,
       "event5-pair sign=1,2 sign2=3,4294967295 text=\"\" [ends at sign2]"},
      {"escaped text", MSG_PLAYBACK, Direction::kToClient,
       Payload().U32(11).U32(1).U32(2).U32(3).U32(4).Raw(std::string("\x01\xE9\\\"", 4)).Byte(0).bytes,
       "event11 value1=1 value2=2 value3=3 value4=4 text=\"\\x01\\xE9\\\\\\\"\""},
      {"trailing bytes", MSG_PLAYBACK, Direction::kToClient, Payload().U32(1).Byte(0).bytes, "event1 [+1 bytes]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodedText(c.type, c.direction, c.bytes), c.text);
  }
}

// Records: a fixed one is taken whole or left at its default; a packed one
// names the member where the bytes ended.
TEST(ProtocolDecodeTest, RecordsSayWhereTheyEnd) {
  // The code of the item message and then 8747 bytes, one fewer than the 8748 the record takes.
  // None of it is used: the whole rest counts as extra and the members keep their defaults.
  Bytes item = Payload().U32(3).Fill(8747, 0x11).bytes;
  Decoded d = Decode(MSG_PLAYBACK, Direction::kToService, item.data(), static_cast<uint32_t>(item.size()));
  EXPECT_EQ(d.missing, "item");
  EXPECT_EQ(d.extra, 8747u);
  EXPECT_FALSE(d.fields[0].present);
  EXPECT_EQ(d.fields[0].value.members[0].value.number, 0u);

  // One more byte completes the record, so decoding moves on and now stops at the field after it.
  item.push_back(0x11);
  d = Decode(MSG_PLAYBACK, Direction::kToService, item.data(), static_cast<uint32_t>(item.size()));
  EXPECT_EQ(d.missing, "tag");
  EXPECT_EQ(d.fields[0].value.members[0].value.number, 0x11111111u);
  // Nothing but 0x11 fills the record, so no zero byte ends the text early and it comes out 512
  // bytes long.
  EXPECT_EQ(d.fields[0].value.members[3].value.text, std::string(511, '\x11') + "\x11");

  // Media information up to the list's length, which promises more than follows.
  Payload info;
  // Code 7, seven words, the 56-byte block and the flag byte put flag2 at index 8. Of the words
  // after it, 2 is a plain member and 3 is the list's length. The list would need 12 bytes, but
  // only the words 8 and 9 follow, so it is left out and its 8 bytes are extra.
  info.U32(7);
  for (int i = 0; i < 7; ++i) info.U32(i);
  info.Fill(56, 0).Byte(1).U32(2).U32(3).U32(8).U32(9);
  d = Decode(MSG_PLAYBACK, Direction::kToClient, info.bytes.data(), static_cast<uint32_t>(info.bytes.size()));
  // A member inside a record is reported with the record's field name in front.
  EXPECT_EQ(d.missing, "info.list16");
  EXPECT_TRUE(d.fields[0].value.members[8].present);  // flag2
  EXPECT_EQ(d.fields[0].value.members[8].value.number, 1u);
  EXPECT_FALSE(d.fields[0].value.members[11].present);
  EXPECT_EQ(d.extra, 8u);
}

TEST(ProtocolDecodeTest, RepliesAreCheckedAgainstTheirFields) {
  const MessageDesc& alive = Find(MSG_QUERY_ALIVE, Kind::kControl, "alive");
  const MessageDesc& stopAll = Find(MSG_DOWNLOAD, Kind::kCommand, "stop-all");
  const MessageDesc& volume = Find(MSG_PLAYBACK, Kind::kCommand, "set-volume");
  const Bytes kAlive = {1, 0, 0, 0};
  // The alive reply is a status byte and three reserved bytes, so a single 0 already gives the
  // status and ends at reserved. The volume reply is one four-byte result: three bytes do not fill
  // it, and a fifth is extra. A message without reply fields is complete with no bytes at all.
  // Either mark, missing or extra, makes a reply incomplete.
  const struct {
    const MessageDesc* message;
    Bytes reply;
    const char* text;
    bool complete;
  } kCases[] = {
      {&alive, kAlive, "status=1 reserved=[00 00 00]", true},
      {&alive, {0}, "status=0 reserved=[00 00 00] [ends at reserved]", false},
      {&volume, {1, 0, 0}, "result=0x00000000 [ends at result] [+3 bytes]", false},
      {&volume, {1, 0, 0, 0, 9}, "result=0x00000001 [+1 bytes]", false},
      {&stopAll, {}, "", true},
      {&stopAll, {7}, "[+1 bytes]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The caller names the message, because the reply bytes hold no code to find it by.
    const Decoded d = DecodeReply(*c.message, c.reply.data(), static_cast<uint32_t>(c.reply.size()));
    EXPECT_EQ(FormatText(d), c.text);
    EXPECT_EQ(d.Complete(), c.complete);
  }
}

TEST(ProtocolEncodeTest, BuildsTheBytesTheServiceReads) {
  // Numbers are written lowest byte first: code 10 is 0a000000, 4098 is 02100000, and the float
  // 0.5, with the bits 0x3F000000, is 0000003f. Fields that are not set get their defaults, as the
  // start message without arguments shows: a sign of two ffffffff words, empty texts of one zero
  // byte each, and 4 in number3.
  static const struct {
    uint32_t type;
    const char* name;
    // EndBefore leaves out the named field and what comes after it, giving a short payload on
    // purpose. For the data message, a length that is not set is taken from the data, so abcd
    // gives 02000000. One that is set is written as it stands: -1 is accepted, and so is 1 with
    // two bytes of data, both of which are still sent.
    Arguments arguments;
    const char* hex;
  } kCases[] = {
      {MSG_QUERY_ALIVE, "alive", Arguments(), ""},
      {MSG_PLAYBACK, "set-volume", Arguments().Set("volume", Value::Float(0.5f)), "0a0000000000003f"},
      {MSG_PLAYBACK, "set-volume", Arguments().EndBefore("volume"), "0a000000"},
      {MSG_PLAYBACK, "request9", Arguments().Set("value", Value::Number(255)), "09000000ff"},
      {MSG_PLAYBACK, "data", Arguments().Set("first", Value::Number(1)).Set("data", Value::Bytes({0xAB, 0xCD})),
       "0210000001000000"
       "02000000"
       "abcd"},
      {MSG_PLAYBACK, "data", Arguments().Set("length", Value::Signed(-1)), "0210000000000000ffffffff"},
      {MSG_PLAYBACK, "data", Arguments().Set("length", Value::Signed(1)).Set("data", Value::Bytes({1, 2})),
       "021000000000000001000000"
       "0102"},
      {MSG_DOWNLOAD, "start", Arguments(),
       "05000000ffffffffffffffff00"
       "00000000"
       "00000000"
       "04000000"
       "00000000"
       "00"
       "00"},
      {MSG_DOWNLOAD, "start", Arguments().Set("sign", Value::SignWords(1, 2)).EndBefore("text1"),
       "050000000100000002000000"},
      {MSG_DOWNLOAD, "call-ex", Arguments().Set("block", Value::Bytes({1, 0})), "0d0000000100"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.hex);
    // The alive message is the one control in the table; the other rows are commands.
    const MessageDesc* desc = FindByName(c.type, c.type == MSG_QUERY_ALIVE ? Kind::kControl : Kind::kCommand,
                                         c.name);
    ASSERT_NE(desc, nullptr);
    Bytes payload;
    std::string error;
    ASSERT_TRUE(Encode(*desc, c.arguments, &payload, &error)) << error;
    EXPECT_EQ(vq::HexText(payload.data(), payload.size(), vq::HexCase::kLower), c.hex);
  }
}

TEST(ProtocolEncodeTest, RefusesWhatTheServiceWouldNotTake) {
  // One byte short of the 8748 a whole item image takes.
  const Value shortImage = Value::Bytes(Bytes(8747, 0));
  // Limits are tried one step past the edge: 256 for a one-byte field, 2 for a flag. The largest
  // block has kMaxPayloadBytes - 3 bytes, and the four-byte code brings the payload to one byte
  // over the limit. The text with a zero inside is built with its length, 3, as the literal alone
  // would end at the zero.
  const struct {
    uint32_t type;
    const char* name;
    Arguments arguments;
    const char* error;
  } kCases[] = {
      {MSG_PLAYBACK, "set-volume", Arguments().Set("volume", Value::Float(std::nanf(""))),
       "volume must be a finite number"},
      {MSG_PLAYBACK, "set-volume", Arguments().Set("volum", Value::Number(1)), "volum is not a field of set-volume"},
      {MSG_PLAYBACK, "set-volume", Arguments().EndBefore("x"), "x is not a field of set-volume"},
      {MSG_PLAYBACK, "request9", Arguments().Set("value", Value::Number(256)), "value must be at most 255, not 256"},
      {MSG_DOWNLOAD, "start", Arguments().Set("flag", Value::Number(2)), "flag must be at most 1, not 2"},
      {MSG_DOWNLOAD, "stop", Arguments().Set("text", Value::Text(std::string("a\0b", 3))),
       "text must not hold a zero byte"},
      {MSG_PLAYBACK, "request12", Arguments().Set("block", Value::Words({1, 2, 3})), "block takes 4 values, not 3"},
      {MSG_PLAYBACK, "data", Arguments().Set("length", Value::Signed(5)).Set("data", Value::Bytes({1, 2, 3})),
       "length 5 is more than the 3 bytes of data"},
      {MSG_PLAYBACK, "item", Arguments().Set("item", shortImage),
       "item takes a whole image of 8748 bytes, not 8747"},
      {MSG_DOWNLOAD, "call-ex", Arguments().Set("block", Value::Bytes(Bytes(kMaxPayloadBytes - 3, 0))),
       "block would make the payload longer than 16777216 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    const MessageDesc* desc = FindByName(c.type, Kind::kCommand, c.name);
    ASSERT_NE(desc, nullptr);
    // Starts with a byte of its own, so that clearing the payload or writing part of it before the
    // refusal would show.
    Bytes payload = {0x5A};
    std::string error;
    EXPECT_FALSE(Encode(*desc, c.arguments, &payload, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(payload, Bytes{0x5A}) << "a refused payload is left alone";
  }
  // A record's members are checked like fields.
  const RecordDesc& info = MediaInfoRecord();
  Value record;
  // Holds percent alone, one above its limit of 100. The error must name it by its path within the
  // field, as the decoder does for members that are missing.
  record.members.push_back({&info.fields[2], Value::Number(101), true});
  Bytes payload;
  std::string error;
  EXPECT_FALSE(Encode(Find(MSG_PLAYBACK, Kind::kEvent, "media-info"), Arguments().Set("info", record), &payload,
                      &error));
  EXPECT_EQ(error, "info.percent must be at most 100, not 101");
}

TEST(ProtocolParseTest, ValuesFromText) {
  const MessageDesc& start = Find(MSG_DOWNLOAD, Kind::kCommand, "start");
  const MessageDesc& data = Find(MSG_PLAYBACK, Kind::kCommand, "data");
  // The edges of each kind of field: 4294967296 is too large for a 32-bit word, 1e40 for a float,
  // and 2147483648 for a signed length. In hex, though, a signed field takes the full 32 bits, so
  // 0xFFFFFFFF reads as -1. Blanks before a number are refused, while bytes in hex may be parted
  // by spaces or colons, two digits each.
  const struct {
    const MessageDesc* message;
    const char* field;
    const char* text;
    const char* shown;  // null when refused
  } kCases[] = {
      {&Find(MSG_PLAYBACK, Kind::kCommand, "set-volume"), "volume", "0.5", "0.5"},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "set-volume"), "volume", "1e40", nullptr},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "set-volume"), "volume", "nan", nullptr},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "set-volume"), "volume", "", nullptr},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "request9"), "value", "0xff", "255"},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "request9"), "value", "256", nullptr},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "request6"), "value", "4294967295", "4294967295"},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "request6"), "value", "4294967296", nullptr},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "request6"), "value", "-1", nullptr},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "request6"), "value", " 1", nullptr},
      {&start, "flag", "1", "1"},
      {&start, "flag", "2", nullptr},
      {&start, "sign", "0x10,20", "16,20"},
      {&start, "sign", "1", nullptr},
      {&start, "sign", "1,-2", nullptr},
      {&start, "text1", "a b", "\"a b\""},
      {&data, "length", "-5", "-5"},
      {&data, "length", "0xFFFFFFFF", "-1"},
      {&data, "length", "2147483648", nullptr},
      {&data, "data", "01 02:ff", "[01 02 FF]"},
      {&data, "data", "1", nullptr},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "request12"), "block", "1,2,3,4", "[1,2,3,4]"},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "request12"), "block", "1,,2", nullptr},
      {&Find(MSG_DOWNLOAD, Kind::kCommand, "set-window"), "window", "0x10", "0x00000010"},
      {&Find(MSG_PLAYBACK, Kind::kCommand, "item"), "item", "x", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.text);
    const FieldDesc* field = FindField(*c.message, c.field);
    ASSERT_NE(field, nullptr);
    Value value;
    std::string error;
    const bool ok = ParseValue(*field, c.text, &value, &error);
    // Fatal in both directions, so past this point an accepted value has a text to be compared
    // with.
    ASSERT_EQ(ok, c.shown != nullptr) << error;
    // The value is shown in the formatter's own form, so "0x10,20" comes back as 16,20. A refusal
    // must begin with the field's name and a blank; rfind from position 0 can match only at the
    // very start.
    if (ok) EXPECT_EQ(FormatValueText(*field, value), c.shown);
    else EXPECT_EQ(error.rfind(std::string(c.field) + " ", 0), 0u) << error;
  }
}

TEST(ProtocolFormatTest, JsonObjects) {
  // The keys are present in each object, with null where there is nothing to say: an unknown code
  // still gives its number, an unknown type gives no code and counts its bytes as extra. JSON has
  // no number for nan, so it is written as a string, and opaque bytes become a string of
  // lower-case hex.
  static const struct {
    uint32_t type;
    Direction direction;
    Bytes bytes;
    const char* json;
  } kCases[] = {
      {MSG_PLAYBACK, Direction::kToService, Payload().U32(10).U32(0x3F000000).bytes,
       "{\"type\":2,\"kind\":\"command\",\"code\":10,\"name\":\"set-volume\",\"reply\":false,"
       "\"fields\":{\"volume\":0.5},\"missing\":null,\"extra\":0}"},
      {MSG_PLAYBACK, Direction::kToService, Payload().U32(10).U32(0x7FC00000).bytes,
       "{\"type\":2,\"kind\":\"command\",\"code\":10,\"name\":\"set-volume\",\"reply\":false,"
       "\"fields\":{\"volume\":\"nan\"},\"missing\":null,\"extra\":0}"},
      {MSG_DOWNLOAD, Direction::kToClient,
       Payload().U32(1).U32(1).U32(2).Raw(std::string("\"\xE9\n", 3)).Byte(0).bytes,
       "{\"type\":1,\"kind\":\"event\",\"code\":1,\"name\":\"event1\",\"reply\":false,"
       "\"fields\":{\"sign\":[1,2],\"text\":\"\\\"\\\\xE9\\n\",\"value\":0},\"missing\":\"value\",\"extra\":0}"},
      {MSG_PLAYBACK, Direction::kToService, Payload().U32(22).bytes,
       "{\"type\":2,\"kind\":null,\"code\":22,\"name\":null,\"reply\":false,\"fields\":{},"
       "\"missing\":null,\"extra\":0}"},
      {7,
       Direction::kToClient,
       {1},
       "{\"type\":7,\"kind\":null,\"code\":null,\"name\":null,\"reply\":false,\"fields\":{},"
       "\"missing\":null,\"extra\":1}"},
      {MSG_DOWNLOAD, Direction::kToService, Payload().U32(13).Byte(0xAB).bytes,
       "{\"type\":1,\"kind\":\"command\",\"code\":13,\"name\":\"call-ex\",\"reply\":false,"
       "\"fields\":{\"block\":\"ab\"},\"missing\":null,\"extra\":0}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FormatJson(Decode(c.type, c.direction, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()))),
              c.json);
  }
}

// A double-byte code page in miniature, as a system decoder sees it: ASCII,
// two GBK characters, and lead bytes that need a trail byte.
class GbkTable : public TextDecoder {
 public:
  // Returns how many bytes the character took, or 0 when the bytes form none; utf8 is then left
  // alone. At least one byte must be given, as the first is read without a check.
  size_t Next(const char* bytes, size_t length, std::string* utf8) const override {
    static const struct {
      const char* bytes;
      const char* utf8;
    } kTable[] = {{"\xC4\xE3", "\xE4\xBD\xA0"}, {"\xBA\xC3", "\xE5\xA5\xBD"}};
    // Where char is signed, 0xC4 would be negative and pass the test for ASCII below.
    const unsigned char first = static_cast<unsigned char>(bytes[0]);
    if (first < 0x80) {
      utf8->assign(1, bytes[0]);
      return 1;
    }
    for (const auto& entry : kTable) {
      // The length is checked first, so a lead byte at the very end does not cause a read past the
      // text.
      if (length >= 2 && std::string(bytes, 2) == entry.bytes) {
        *utf8 = entry.utf8;
        return 2;
      }
    }
    return 0;
  }
};

// Texts go through the decoder handed in, in every form; bytes that form no
// character stay visible as \xNN, and the rest of the text still decodes.
TEST(ProtocolFormatTest, TextsThroughTheDecoder) {
  const GbkTable gbk;
  // In the last row C4 41 is not in the table, so only C4 is escaped. Decoding goes on at the next
  // byte, which gives A and then the known pair BA C3. The two forms differ in their escapes: a
  // newline is \x0A in the quoted text and \n in JSON, and JSON doubles the backslash of \xC4 so
  // that a reader gets it back as written.
  static const struct {
    const char* name;
    std::string bytes;
    const char* text;
    const char* json;
  } kCases[] = {
      {"two characters", "\xC4\xE3\xBA\xC3", "\"\xE4\xBD\xA0\xE5\xA5\xBD\"", "\"\xE4\xBD\xA0\xE5\xA5\xBD\""},
      {"mixed with ASCII and escapes", "a\xC4\xE3\"\\\n", "\"a\xE4\xBD\xA0\\\"\\\\\\x0A\"",
       "\"a\xE4\xBD\xA0\\\"\\\\\\n\""},
      {"a lead byte without its trail", "\xC4", "\"\\xC4\"", "\"\\\\xC4\""},
      {"an unknown pair, then a character", "\xC4\x41\xBA\xC3", "\"\\xC4A\xE5\xA5\xBD\"",
       "\"\\\\xC4A\xE5\xA5\xBD\""},
  };
  const MessageDesc& event = Find(MSG_DOWNLOAD, Kind::kEvent, "event1");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuotedText(c.bytes, gbk), c.text);
    EXPECT_EQ(JsonText(c.bytes, gbk), c.json);
    // The same inside a decoded event, in both forms.
    const Bytes payload = Payload().U32(1).U32(1).U32(2).Str(c.bytes).U32(3).bytes;
    const Decoded d = Decode(MSG_DOWNLOAD, Direction::kToClient, payload.data(),
                             static_cast<uint32_t>(payload.size()));
    // Fatal, because the two checks below are about this event's text field.
    ASSERT_EQ(d.message, &event);
    EXPECT_EQ(FormatText(d, gbk), std::string("event1 sign=1,2 text=") + c.text + " value=3");
    // Searches for the text member only; the form of the whole object is covered by the test of
    // JSON objects.
    EXPECT_NE(FormatJson(d, gbk).find(std::string("\"text\":") + c.json), std::string::npos) << FormatJson(d, gbk);
  }
  // Without a code page, every byte above ASCII shows as itself, escaped.
  EXPECT_EQ(QuotedText("\xC4\xE3"), "\"\\xC4\\xE3\"");
  // This form returns the characters without the quotes that QuotedText puts around them.
  EXPECT_EQ(DecodeText("x\xC4\xE3", gbk), "x\xE4\xBD\xA0");
}

}  // namespace
