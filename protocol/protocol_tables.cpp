// The tables: every message the service and its client exchange, field by
// field, as the dispatchers read them and the forwarders write them.
#include <cstring>

#include "protocol.h"
#include "vq/service_protocol.h"

namespace vq {
namespace protocol {
namespace {

// Builds constant descriptions of the messages' layouts and finds them by type, kind, code or
// name. Small constexpr helpers fill FieldDesc entries, arrays of these form payloads, replies and
// records, and BuildMessages ties them to codes in one vector. That vector is made on the first
// call of Messages and does not change afterwards, so the pointers the Find functions return stay
// valid. Entries point at the field arrays and do not copy them, which is why the arrays live at
// namespace scope. The order within an array is the order of the bytes in the payload.
constexpr uint32_t kUnsetWord = 0xFFFFFFFFu;  // both words of a default Sign
constexpr uint32_t kFloatOne = 0x3F800000u;   // 1.0f
constexpr uint32_t kTextBufferMax = 1023;     // media information texts

// fallback is the value used when the payload ends before the field, and a max of 0 sets no limit
// below the type's own. Mind the order of the arguments: a 3 in third place here is the fallback,
// while in U8 and Str the third argument is the max.
constexpr FieldDesc U32(const char* name, const char* about, uint32_t fallback = 0, uint32_t max = 0,
                        Display display = Display::kDecimal) {
  return {name, FieldType::kU32, 0, fallback, max, nullptr, display, about};
}
// Differs from a plain U32 only in its display, and has no parameter for a fallback or a max; both
// stay 0.
constexpr FieldDesc Hex32(const char* name, const char* about) {
  return {name, FieldType::kU32, 0, 0, 0, nullptr, Display::kHex, about};
}
constexpr FieldDesc I32(const char* name, const char* about) {
  return {name, FieldType::kI32, 0, 0, 0, nullptr, Display::kDecimal, about};
}
// fallbackBits are the raw bits of the float, not a number to convert: 1.0 must be given as
// 0x3F800000, since a plain 1 would mean the smallest positive subnormal.
constexpr FieldDesc F32(const char* name, const char* about, uint32_t fallbackBits) {
  return {name, FieldType::kF32, 0, fallbackBits, 0, nullptr, Display::kDecimal, about};
}
// The fallback is fixed at 0. With a max of 1 ParseValue accepts only 0 and 1; without a max it
// accepts up to 255.
constexpr FieldDesc U8(const char* name, const char* about, uint32_t max = 0) {
  return {name, FieldType::kU8, 0, 0, max, nullptr, Display::kDecimal, about};
}
constexpr FieldDesc Str(const char* name, const char* about, uint32_t max = 0) {
  return {name, FieldType::kString, 0, 0, max, nullptr, Display::kDecimal, about};
}
// One fallback word serves both halves of the Sign. A missing sign therefore reads as 0xFFFFFFFF
// twice, unless another word is passed, as the item record does with 0.
constexpr FieldDesc SignField(const char* name, const char* about, uint32_t fallback = kUnsetWord) {
  return {name, FieldType::kSign, 0, fallback, 0, nullptr, Display::kDecimal, about};
}
// count is in words of 4 bytes, while Chars and Block take their size in bytes: a count of 14
// makes a field 56 bytes wide.
constexpr FieldDesc Words(const char* name, uint32_t count, const char* about) {
  return {name, FieldType::kWords, count, 0, 0, nullptr, Display::kDecimal, about};
}
// The field is size bytes wide whatever the text's length, and max is one less: 511 for a field of
// 512. size must be at least 1, because 0 - 1 would wrap to 0xFFFFFFFF.
constexpr FieldDesc Chars(const char* name, uint32_t size) {
  return {name,
          FieldType::kChars,
          size,
          0,
          size - 1,
          nullptr,
          Display::kDecimal,
          "byte array holding text, copied whole"};
}
constexpr FieldDesc Block(const char* name, uint32_t size, const char* about) {
  return {name, FieldType::kBytes, size, 0, 0, nullptr, Display::kDecimal, about};
}
// size stays 0 because the width comes from the record's own fixedSize. Only the pointer is kept,
// so the record must live as long as the field.
constexpr FieldDesc Record(const char* name, const RecordDesc* record, const char* about) {
  return {name, FieldType::kRecord, 0, 0, 0, record, Display::kDecimal, about};
}

// ---- records ----

const FieldDesc kMediaItemFields[] = {
    U32("word0", "32-bit value"),
    U32("word1", "32-bit value"),
    U32("word2", "32-bit value"),
    Chars("text0", 512),
    SignField("sign", "a Sign, all zero by default", 0),
    Chars("text1", 512),
    U32("word3", "32-bit value"),
    U32("word4", "32-bit value"),
    U32("word5", "32-bit value"),
    U32("word6", "32-bit value"),
    U32("word7", "32-bit value"),
    Chars("text2", 512),
    Chars("text3", 512),
    Chars("text4", 512),
    Chars("text5", 2046),
    Chars("text6", 4096),
    Block("padding", 2, "brings word8 onto a multiple of 4; never copied"),
    U32("word8", "32-bit value"),
};
// 8748 is written by hand and must equal the sum of the field widths: nine words (36), the sign
// (8), five texts of 512 (2560), then 2046, 4096 and the 2 bytes of padding. Without the padding
// word8 would start at 8742; with it, at 8744. A change to a field's width must change this number
// and the texts that quote it.
const RecordDesc kMediaItem = {"media-item", kMediaItemFields, sizeof kMediaItemFields / sizeof kMediaItemFields[0],
                               8748, "The item record of command 3: a fixed 8748-byte image, all zero by default"};

// Nothing is aligned here: flag2 is the single byte at offset 84, so word1 starts at 85. The byte
// count of list16 is at 93 and its items start at 97; with two items the count is 8 and word14
// starts at 105. The numbers in the names do not follow the order of the payload, so do not sort
// the entries.
const FieldDesc kMediaInfoFields[] = {
    U32("word17", "GetWord17"),
    U32("word21", "GetWord21"),
    U32("percent", "first value of GetPercent20, 0 to 100; the service sends 0 for more", 0, 100),
    U32("second", "second value of GetPercent20"),
    U32("word19", "GetWord19"),
    U32("word4", "GetWord4"),
    U32("word5", "GetWord5"),
    Block("block3", 56, "GetBlock3, copied whole"),
    U8("flag2", "GetFlag2"),
    U32("word1", "GetWord1"),
    U32("word15", "GetWord15"),
    {"list16", FieldType::kWordList, 0, 0, 0, nullptr, Display::kDecimal,
     "GetList16: its length in bytes (4 per item), then the items"},
    U32("word14", "GetWord14"),
    U32("word12", "GetWord12"),
    U32("word13", "GetWord13"),
    U32("word10", "GetWord10"),
    U32("word11", "GetWord11"),
    Str("text9", "GetText9, at most 1023 bytes", kTextBufferMax),
    Str("text7", "GetText7, at most 1023 bytes", kTextBufferMax),
    Str("text6", "GetText6, at most 1023 bytes", kTextBufferMax),
    Str("text8", "GetText8, at most 1023 bytes", kTextBufferMax),
};
// A fixedSize of 0 marks a record whose width varies, here through list16 and the four texts. The
// smallest size has an empty list and empty texts: seven words (28), the block (56), the flag (1),
// two words (8), the list's count (4), five words (20) and four closing zero bytes (4) make 121.
const RecordDesc kMediaInfo = {
    "media-info", kMediaInfoFields, sizeof kMediaInfoFields / sizeof kMediaInfoFields[0], 0,
    "The media information record of event 7 and of the reply to command 20, packed: 121 bytes or more"};

// ---- fields and replies shared by many messages ----

struct List {
  // Borrowed, not owned; the array must outlive the messages built from it.
  const FieldDesc* fields;
  // Number of fields, not bytes.
  size_t count;
};
// Takes the array by reference so that the compiler supplies the count and it cannot disagree with
// the array. Passing a pointer does not compile.
template <size_t N>
constexpr List Of(const FieldDesc (&fields)[N]) {
  return {fields, N};
}
// Needs a constant of its own because an array cannot have zero elements, so Of cannot produce an
// empty list. Loops over it end at once and never touch the null pointer.
constexpr List kNone = {nullptr, 0};

// Shared by many commands, so a change to this name or text shows up in all of them. A command
// that needs another fallback or limit gets its own array, as command 16 does.
const FieldDesc kValue[] = {U32("value", "passed to the engine")};
const FieldDesc kFirstSecond[] = {U32("first", "passed to the engine"), U32("second", "passed to the engine")};
// The reply that Playback attaches to a command that replies. Replies carry no message code, so
// result is at offset 0.
const FieldDesc kResult[] = {Hex32("result", "the engine operation's 32-bit result")};
const char kResultAbout[] = "4 bytes: the engine operation's result";
// The status byte is at offset 0 and the three reserved bytes fill the reply up to 4 bytes.
const FieldDesc kStatusReply[] = {
    U8("status", "1 while the service runs, 0 once it shuts down"),
    Block("reserved", 3, "zero"),
};
const FieldDesc kShutdownReply[] = {
    U8("status", "1"),
    Block("reserved", 3, "zero"),
};

// ---- playback commands (type 2) ----

const FieldDesc kCommand1[] = {
    U32("skipped", "four bytes, skipped when present"),
    U32("value", "passed to Request17"),
    U32("ignored", "read and ignored"),
};
// The code takes the first 4 bytes, so the item runs from 4 to 8751 and tag starts at 8752. A
// payload of 8752 to 8755 bytes gives the item but leaves tag at 0; a shorter one leaves both at
// their defaults.
const FieldDesc kCommand3[] = {
    Record("item", &kMediaItem, "taken only when all 8748 bytes are present"),
    U32("tag", "announced in event 20; taken only after a whole item"),
};
const FieldDesc kCommand9[] = {U8("value", "passed to the engine")};
const FieldDesc kCommand10[] = {F32("volume", "passed to Request10 as a float", kFloatOne)};
// With the code in front this needs 20 bytes; with 19, all four words keep their default of 0.
const FieldDesc kCommand12[] = {Words("block", 4, "four u32 values, taken whole or not at all")};
const FieldDesc kCommand15[] = {Words("block", 14, "fourteen u32 values (56 bytes), taken whole or not at all")};
// The 3 is the fallback, not a limit: a payload of the code alone passes 3 to the engine.
const FieldDesc kCommand16[] = {U32("value", "passed to the engine", 3)};
// For a kSizedBytes field, size is not a width but the distance back to the field that holds the
// length: 1 means the entry just before. Inserting a field between length and data requires
// raising it. data starts at offset 12, so a length of 16 needs a payload of 28 bytes.
const FieldDesc kCommand4098[] = {
    U32("first", "passed to the engine"),
    I32("length", "the data's length in bytes; 0 or below: no engine call"),
    {"data", FieldType::kSizedBytes, 1, 0, 0, nullptr, Display::kDecimal,
     "length bytes, taken only when all are present"},
};
// The zero word stands where event 7 has its code, so the record starts at offset 4 in both, and
// both are at least 125 bytes long.
const FieldDesc kMediaInfoReply[] = {
    U32("zero", "always 0"),
    Record("info", &kMediaInfo, "the engine's media information"),
};

// ---- playback events (type 2) ----

const FieldDesc kEvent2[] = {U8("value", "the callback's byte")};
const FieldDesc kEventValue[] = {U32("value", "the callback's value")};
const FieldDesc kEvent7[] = {Record("info", &kMediaInfo, "the engine's media information")};
const FieldDesc kEvent10[] = {U32("first", "the callback's first value"),
                              U32("second", "the callback's second value")};
// Four words follow the code, so the text starts at offset 20 and the shortest payload is 21
// bytes, with only the closing zero byte of an empty text.
const FieldDesc kEvent11[] = {
    U32("value1", "the callback's first value"), U32("value2", "the callback's second value"),
    U32("value3", "the callback's third value"), U32("value4", "the callback's fourth value"),
    Str("text", "the callback's text"),
};
const FieldDesc kEvent20[] = {U32("tag", "the tag of command 3")};

// ---- download commands (type 1) ----

const FieldDesc kStart[] = {
    SignField("sign", "the resource"),
    Str("text1", "passed to StartDown"),
    U32("number1", "passed to StartDown by address"),
    U32("number2", "passed to StartDown"),
    U32("number3", "passed to StartDown", 4),
    U32("number4", "read to reach the flag; passed nowhere"),
    U8("flag", "passed to StartDown as a boolean", 1),
    Str("text2", "passed to StartDown"),
};
const FieldDesc kStartReply[] = {U8("result", "the low byte of StartDown's result")};
const FieldDesc kSignText[] = {SignField("sign", "the resource"), Str("text", "passed to the engine")};
const FieldDesc kSignOnly[] = {SignField("sign", "the resource")};
const FieldDesc kInfoReply[] = {U32("number", "GetResInfo's out-number"), Str("text", "GetResInfo's out-text")};
const FieldDesc kSetWindow[] = {Hex32("window", "a window handle of the client")};
// A kRest field takes what is left of the payload, so it must stay the last field of its message.
// With a payload of 10 bytes the block is 6 bytes long.
const FieldDesc kCallEx[] = {
    {"block", FieldType::kRest, 0, 0, 0, nullptr, Display::kDecimal, "every byte after the code, opaque"}};

// ---- download events (type 1) ----

const FieldDesc kDownloadEvent1[] = {SignField("sign", "the resource"), Str("text", "the engine's text"),
                                     U32("value", "the engine's value")};
const FieldDesc kDownloadEvent2[] = {SignField("sign", "the resource")};
const FieldDesc kDownloadEvent3[] = {SignField("sign", "the resource"), U32("value", "the engine's value")};
const FieldDesc kDownloadEvent4[] = {SignField("sign", "the resource"), U32("first", "the engine's first value"),
                                     U32("second", "the engine's second value"),
                                     U32("third", "the engine's third value")};
// At least 21 bytes with the code: two signs (16) and the text's zero byte. It can therefore never
// be mistaken for the other shape of event 5, which is exactly 12.
const FieldDesc kDownloadEvent5Pair[] = {SignField("sign", "the first resource"),
                                         SignField("sign2", "the second resource"),
                                         Str("text", "the engine's text")};

// Unpacks the two lists into pointer and count and fills MessageDesc by position, so the order
// here must follow the struct's members. The reference prints effect after "The service " for
// commands and control messages and after "Sent " for events, and adds the full stop to it and to
// replyAbout; write these texts as sentence parts without one.
MessageDesc Message(uint32_t type, Kind kind, uint32_t code, const char* name, List fields, ReplyKind reply,
                    List replyFields, const char* replyAbout, const char* effect, uint32_t exactLength = 0) {
  return {type,
          kind,
          code,
          name,
          fields.fields,
          fields.count,
          reply,
          replyFields.fields,
          replyFields.count,
          replyAbout,
          effect,
          exactLength};
}

// With replies set, the command always answers with the shared 4-byte result. A command with
// another kind of reply, such as 20, is built through Message directly.
MessageDesc Playback(uint32_t code, const char* name, List fields, bool replies, const char* effect) {
  return Message(MSG_PLAYBACK, Kind::kCommand, code, name, fields, replies ? ReplyKind::kAlways : ReplyKind::kNone,
                 replies ? Of(kResult) : kNone, replies ? kResultAbout : "", effect);
}

MessageDesc PlaybackEvent(uint32_t code, const char* name, List fields, const char* effect) {
  return Message(MSG_PLAYBACK, Kind::kEvent, code, name, fields, ReplyKind::kNone, kNone, "", effect);
}

// Fixes the reply to none; download commands 5 and 8 answer and so go through Message.
MessageDesc Download(uint32_t code, const char* name, List fields, const char* effect) {
  return Message(MSG_DOWNLOAD, Kind::kCommand, code, name, fields, ReplyKind::kNone, kNone, "", effect);
}

// Pass exactLength, in bytes with the code included, only when the length is what tells two shapes
// of one code apart; 0 means no such length.
MessageDesc DownloadEvent(uint32_t code, const char* name, List fields, const char* effect,
                          uint32_t exactLength = 0) {
  return Message(MSG_DOWNLOAD, Kind::kEvent, code, name, fields, ReplyKind::kNone, kNone, "", effect, exactLength);
}

// The order of the entries is the order in which the reference lists them. Names must be unique
// within one type and kind, because FindByName stops at the first match; "media-info" can serve
// both command 20 and event 7 because their kinds differ, and "event1" appears under two types.
std::vector<MessageDesc> BuildMessages() {
  std::vector<MessageDesc> m;
  // Control messages: no code, payload not read.
  m.push_back(Message(MSG_QUERY_ALIVE, Kind::kControl, 0, "alive", kNone, ReplyKind::kAlways, Of(kStatusReply),
                      "4 bytes: the status byte, then three zero bytes",
                      "replies with its status at once; it also sends this query to the client every "
                      "3000 ms and expects the status 1"));
  m.push_back(Message(MSG_SHUTDOWN, Kind::kControl, 0, "shutdown", kNone, ReplyKind::kAlways, Of(kShutdownReply),
                      "4 bytes: 01 00 00 00 (none when no reply buffer can be had)",
                      "replies, then ends (exit code 0)"));
  m.push_back(Message(MSG_CLIENT_EXITING, Kind::kControl, 0, "client-exiting", kNone, ReplyKind::kNone, kNone, "",
                      "stops the watchdog's reports of a silent client; the watchdog's "
                      "engine call goes on"));

  m.push_back(Playback(1, "request17-offset8", Of(kCommand1), true,
                       "calls Request17 with the value at offset 8, as command 17 does"));
  // Ignored codes still get an entry, so FindMessage can tell this known code from one that is not
  // listed.
  m.push_back(Playback(2, "ignored-2", kNone, false, "ignores it: no engine call, no reply"));
  m.push_back(Playback(3, "item", Of(kCommand3), true,
                       "sends event 20 with the tag, then calls SubmitItem with the item"));
  m.push_back(Playback(4, "request4", kNone, true, "calls Request4"));
  m.push_back(Playback(5, "request5", kNone, true, "calls Request5"));
  m.push_back(Playback(6, "request6", Of(kValue), true, "calls Request6 with the value"));
  m.push_back(Playback(7, "request7", Of(kFirstSecond), true, "calls Request7 with first and second"));
  m.push_back(Playback(8, "request8", Of(kValue), true, "calls Request8 with the value"));
  m.push_back(Playback(9, "request9", Of(kCommand9), true, "calls Request9 with the byte"));
  m.push_back(Playback(10, "set-volume", Of(kCommand10), true, "calls Request10 with the volume"));
  m.push_back(Playback(11, "request11", Of(kValue), true, "calls Request11 with the value"));
  m.push_back(Playback(12, "request12", Of(kCommand12), false, "calls Request12 with the block"));
  m.push_back(Playback(13, "request13", Of(kValue), false, "calls Request13 with the value"));
  m.push_back(Playback(14, "request14", Of(kValue), false, "calls Request14 with the value"));
  m.push_back(Playback(15, "request15", Of(kCommand15), false, "calls Request15 with the block"));
  m.push_back(Playback(16, "request16", Of(kCommand16), true, "calls Request16 with the value"));
  m.push_back(Playback(17, "request17", Of(kValue), true, "calls Request17 with the value"));
  m.push_back(Playback(18, "request18", Of(kValue), false, "calls Request18 with the value"));
  m.push_back(Playback(19, "request19", kNone, true, "calls Request19"));
  // Not built with Playback, since the answer is the media information and may be missing:
  // kSometimes tells a reader not to count on a reply.
  m.push_back(Message(MSG_PLAYBACK, Kind::kCommand, 20, "media-info", kNone, ReplyKind::kSometimes,
                      Of(kMediaInfoReply),
                      "a u32 0 and the media information record; none when QueryMediaInfo returns "
                      "non-zero or no object",
                      "calls QueryMediaInfo and encodes the object it gives"));
  m.push_back(Playback(21, "request21", kNone, false, "calls Request21"));
  m.push_back(Playback(4096, "request4096", Of(kValue), true, "calls Request4096 with the value"));
  m.push_back(Playback(4097, "request4097", kNone, true, "calls Request4097"));
  m.push_back(Playback(4098, "data", Of(kCommand4098), true,
                       "calls Request4098 with first, the data and length when length is above 0 "
                       "(the data followed by two zero bytes; all zero when the payload holds fewer "
                       "than length bytes); otherwise makes no call and replies 0"));
  m.push_back(Playback(4099, "request4099", Of(kFirstSecond), true, "calls Request4099 with first and second"));
  m.push_back(Playback(4100, "request4100", Of(kValue), true, "calls Request4100 with the value"));

  // Events 1 to 19: the engine callback of slot code - 1, fields in parameter order.
  m.push_back(PlaybackEvent(1, "event1", kNone, "for the engine callback of slot 0"));
  m.push_back(PlaybackEvent(2, "event2", Of(kEvent2), "for the engine callback of slot 1"));
  m.push_back(PlaybackEvent(3, "event3", kNone, "for the engine callback of slot 2"));
  m.push_back(PlaybackEvent(4, "event4", kNone, "for the engine callback of slot 3"));
  m.push_back(PlaybackEvent(5, "event5", kNone, "for the engine callback of slot 4"));
  m.push_back(PlaybackEvent(6, "event6", Of(kEventValue), "for the engine callback of slot 5"));
  m.push_back(PlaybackEvent(7, "media-info", Of(kEvent7),
                            "for the engine callback of slot 6, only when it gives an object"));
  m.push_back(PlaybackEvent(8, "event8", kNone, "for the engine callback of slot 7"));
  m.push_back(PlaybackEvent(9, "event9", kNone, "for the engine callback of slot 8"));
  m.push_back(PlaybackEvent(10, "event10", Of(kEvent10), "for the engine callback of slot 9"));
  m.push_back(PlaybackEvent(11, "event11", Of(kEvent11), "for the engine callback of slot 10"));
  m.push_back(PlaybackEvent(12, "event12", kNone, "for the engine callback of slot 11"));
  m.push_back(PlaybackEvent(13, "event13", kNone, "for the engine callback of slot 12"));
  m.push_back(PlaybackEvent(14, "event14", kNone, "for the engine callback of slot 13"));
  m.push_back(PlaybackEvent(15, "event15", kNone, "for the engine callback of slot 14"));
  m.push_back(PlaybackEvent(16, "event16", Of(kEventValue), "for the engine callback of slot 15"));
  m.push_back(PlaybackEvent(17, "event17", kNone, "for the engine callback of slot 16"));
  m.push_back(PlaybackEvent(18, "event18", kNone, "for the engine callback of slot 17"));
  m.push_back(PlaybackEvent(19, "event19", kNone, "for the engine callback of slot 18"));
  m.push_back(PlaybackEvent(20, "item-submitted", Of(kEvent20), "by command 3, before the engine gets the item"));
  // Breaks the rule that the slot is the code minus 1: command 3 uses code 20 for its own event,
  // so slot 19 sends 21.
  m.push_back(PlaybackEvent(
      21, "event21", kNone,
      "for the engine callback of slot 19, and once at every start of the service, as soon as the link is up"));

  // The fallbacks matter for short payloads: one that ends after text1 leaves number1 and number2
  // at 0, number3 at 4, the flag at 0 and text2 empty. The reply is a single byte, unlike the
  // 4-byte result of the playback commands.
  m.push_back(Message(MSG_DOWNLOAD, Kind::kCommand, 5, "start", Of(kStart), ReplyKind::kAlways, Of(kStartReply),
                      "1 byte: the low byte of StartDown's result",
                      "calls StartDown with the sign, text1, number1 to 3, the observer, the flag "
                      "and text2"));
  m.push_back(Download(6, "stop", Of(kSignText), "calls StopDown with the sign, the observer and the text"));
  m.push_back(Download(7, "delete", Of(kSignOnly), "calls DelRes with the sign and the observer"));
  m.push_back(Message(MSG_DOWNLOAD, Kind::kCommand, 8, "info", Of(kSignText), ReplyKind::kAlways, Of(kInfoReply),
                      "the number and the text GetResInfo gives", "calls GetResInfo with the sign and the text"));
  m.push_back(Download(9, "ignored-9", kNone, "ignores it: no engine call, no reply"));
  m.push_back(Download(10, "stop-all", kNone, "calls StopAll; the rest of the payload is not read"));
  m.push_back(Download(11, "set-window", Of(kSetWindow), "calls SetSysMsgWnd with the window"));
  m.push_back(Download(12, "ignored-12", kNone, "ignores it: no engine call, no reply"));
  m.push_back(Download(13, "call-ex", Of(kCallEx),
                       "calls CallEx with a copy of the block and its length, freed after the call"));

  m.push_back(DownloadEvent(1, "event1", Of(kDownloadEvent1), "for the observer callback of slot 1"));
  m.push_back(DownloadEvent(2, "event2", Of(kDownloadEvent2), "for the observer callback of slot 2"));
  m.push_back(DownloadEvent(3, "event3", Of(kDownloadEvent3), "for the observer callback of slot 3"));
  m.push_back(DownloadEvent(4, "event4", Of(kDownloadEvent4), "for the observer callback of slot 4"));
  // 12 is the code (4) plus one sign (8). It must change if the fields of this shape change, and
  // kDownloadEvent2 is shared with event 2.
  m.push_back(DownloadEvent(5, "event5", Of(kDownloadEvent2), "for the observer callback of slot 5", 12));
  // Here the slot and the code part ways: slots 1 to 5 send their own number, while slot 6 sends 5
  // again with different fields.
  m.push_back(DownloadEvent(5, "event5-pair", Of(kDownloadEvent5Pair),
                            "for the observer callback of slot 6, which sends code 5 as well"));
  return m;
}

}  // namespace

// Built once, on the first call, and shared by later callers. Control types have an entry here as
// well as in Messages, so a new type needs both.
const std::vector<TypeDesc>& MessageTypes() {
  static const std::vector<TypeDesc> types = {
      {MSG_DOWNLOAD, "MSG_DOWNLOAD", "download commands", "download events"},
      {MSG_PLAYBACK, "MSG_PLAYBACK", "playback commands", "playback events"},
      {MSG_QUERY_ALIVE, "MSG_QUERY_ALIVE", "liveness query, answered at once",
       "the watchdog's liveness query, every 3000 ms"},
      {MSG_SHUTDOWN, "MSG_SHUTDOWN", "answered, then the service ends", "not sent"},
      {MSG_CLIENT_EXITING, "MSG_CLIENT_EXITING", "the client is going away; no reply", "not sent"},
  };
  return types;
}

// Gives nullptr for a type without an entry, which a caller must test before printing. The
// returned text is a string literal and need not be freed.
const char* MessageTypeName(uint32_t type) {
  for (const TypeDesc& t : MessageTypes())
    if (t.type == type) return t.name;
  return nullptr;
}

// The static local is filled once, even when several threads make the first call together, and
// later calls return the same vector.
const std::vector<MessageDesc>& Messages() {
  static const std::vector<MessageDesc> messages = BuildMessages();
  return messages;
}

const RecordDesc& MediaItemRecord() { return kMediaItem; }
const RecordDesc& MediaInfoRecord() { return kMediaInfo; }

// For control messages code is not compared, since they carry none. Where two entries share a
// code, the one with exactLength 0 wins in either order: for download event 5 the 12-byte shape is
// found first and then replaced by "event5-pair". A caller that needs the 12-byte shape must look
// it up by name or walk Messages. Gives nullptr when nothing matches.
const MessageDesc* FindMessage(uint32_t type, Kind kind, uint32_t code) {
  const MessageDesc* found = nullptr;
  for (const MessageDesc& m : Messages()) {
    if (m.type != type || m.kind != kind || (kind != Kind::kControl && m.code != code)) continue;
    // Of two shapes of one code, the one without a fixed length.
    if (!found || found->exactLength != 0) found = &m;
  }
  return found;
}

// The match is exact, including upper and lower case, and tells the two shapes of download event 5
// apart. Gives nullptr for an unknown name.
const MessageDesc* FindByName(uint32_t type, Kind kind, const std::string& name) {
  for (const MessageDesc& m : Messages())
    if (m.type == type && m.kind == kind && name == m.name) return &m;
  return nullptr;
}

// Searches the payload's own fields only, not the reply's and not those inside a record: for
// command 3, "tag" is found but "text0" gives nullptr. A message without fields also gives
// nullptr.
const FieldDesc* FindField(const MessageDesc& message, const std::string& name) {
  for (size_t i = 0; i < message.fieldCount; ++i)
    if (name == message.fields[i].name) return &message.fields[i];
  return nullptr;
}

}  // namespace protocol
}  // namespace vq
