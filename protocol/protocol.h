// The one description of what every message between the service and its
// client carries: for each playback and download command and event, and for
// the control messages, its code, its name, its payload fields in order with
// the default that stands when the payload ends early, its reply fields and
// what the service does with it. Everything that encodes, decodes or prints
// these messages (vqctl, the client library, capture decoding, the protocol
// reference in docs/protocol.md) works from these tables. Portable: no
// Windows header.
//
// Which call serves what:
//   MessageTypes(), MessageTypeName()  the message types and their names
//   Messages(), FindMessage(), FindByName()  the tables themselves (docs, help)
//   ParseValue()                    a field's value from command-line text
//   Arguments + Encode()            values -> payload bytes, each value checked
//                                   against what the service accepts
//   EncodeReply()                   the same for a reply (answering a query)
//   Decode(), DecodeReply()         payload or reply bytes -> named, typed
//                                   fields; never reads past the bytes, says
//                                   which field was missing and how many
//                                   bytes were left over
//   FormatText(), FormatJson()      a decoded message as one text line or one
//                                   JSON object (no line break in either)
//   FormatValueText/Json()          one value alone
//
// For example, a command from values and its reply decoded:
//   const MessageDesc* m = FindByName(MSG_PLAYBACK, Kind::kCommand, "set-volume");
//   std::vector<uint8_t> payload;
//   std::string error;
//   if (!Encode(*m, Arguments().Set("volume", Value::Float(0.5f)), &payload, &error)) ...
//   const Decoded r = DecodeReply(*m, reply, replyLength);  // r.fields[0] is "result"
//   FormatText(r);                                          // "result=0x00000000"
//
// The tables never change; every call may be made from any thread at once.
//
// Wire rules the tables rely on (the payload encoding of msgcenter/):
// little-endian u32 values, single bytes and zero-terminated narrow strings,
// no header, tags or padding. Commands and events begin with a u32 code.
// Fields are read in order; the first field that does not fit, and every
// field after it, keeps its default, and the service still acts on the
// command. Bytes after the last field are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vq {
namespace protocol {

enum class FieldType : uint8_t {
  kU32,         // 4 bytes
  kI32,         // 4 bytes, two's complement
  kF32,         // 4 bytes, IEEE-754 single precision
  kU8,          // 1 byte
  kString,      // text bytes, then a zero byte; taken only when the zero lies inside
  kSign,        // a Sign: two u32 words, first word first (8 bytes)
  kWords,       // `size` u32 words, taken whole or not at all
  kChars,       // a fixed array of `size` bytes holding text, copied whole
  kBytes,       // a fixed block of `size` bytes, copied whole
  kSizedBytes,  // as many bytes as the signed field `size` fields before it
                // says (kI32), taken only when all of them are present
  kRest,        // every byte to the end of the payload (may be none)
  kWordList,    // a u32 byte count (4 per item), then that many bytes of u32 items
  kRecord,      // a record of its own fields (`record`), see below
};

// How a number is best shown: results and handles read better in hex.
enum class Display : uint8_t { kDecimal, kHex };

struct RecordDesc;

struct FieldDesc {
  const char* name;  // snake_case, unique within its message; the option name in vqctl
  FieldType type;
  // kWords: the word count; kChars, kBytes: the byte count; kSizedBytes:
  // how many fields back the length field is (1: the field right before).
  uint32_t size;
  // The value that stands when the payload ends before the field:
  // kU32/kI32/kU8 the number, kF32 its IEEE bits, kSign both words.
  // Every other type defaults to empty or all zero.
  uint32_t defaultBits;
  // The largest value the service accepts (kU32, kU8); for kString and
  // kChars the longest text in bytes. 0 means no bound beyond the type's.
  uint32_t max;
  const RecordDesc* record;  // kRecord only
  Display display;
  const char* about;  // what the field is, one short phrase
};

// A record inside a payload (the media item of command 3, the media
// information record). A record with a fixed size is taken whole or not at
// all; one without is read field by field like a payload.
struct RecordDesc {
  const char* name;
  const FieldDesc* fields;
  size_t fieldCount;
  uint32_t fixedSize;  // bytes, or 0 when the size follows from the content
  const char* about;
};

enum class Kind : uint8_t {
  kCommand,  // client -> service, types 1 and 2, begins with a code
  kEvent,    // service -> client, types 1 and 2, begins with a code
  kControl,  // types 3, 4 and 8: no code, payload not read
};

enum class ReplyKind : uint8_t {
  kNone,       // the service never replies
  kAlways,     // a reply with replyFields
  kSometimes,  // a reply with replyFields, or none (replyAbout says when)
};

struct MessageDesc {
  uint32_t type;  // MSG_DOWNLOAD, MSG_PLAYBACK, MSG_QUERY_ALIVE, ...
  Kind kind;
  uint32_t code;     // commands and events; 0 for control messages
  const char* name;  // kebab-case, unique within (type, kind)
  const FieldDesc* fields;
  size_t fieldCount;
  ReplyKind reply;
  const FieldDesc* replyFields;
  size_t replyFieldCount;
  const char* replyAbout;  // when and what the reply is; "" when there is none
  // What the service does with it, as a phrase after "The service"
  // ("calls Request6 with the value"); for events, when it is sent, as a
  // phrase after "Sent" ("for the engine callback of slot 5").
  const char* effect;
  // Download event 5 comes in two shapes; the shorter one is exactly this
  // many bytes long (code included). 0 for every other message.
  uint32_t exactLength;
};

// A message type the service knows. Every other type gets no action and no
// reply.
struct TypeDesc {
  uint32_t type;
  const char* name;         // "MSG_PLAYBACK"
  const char* fromClient;   // what the service does with it, a short phrase
  const char* fromService;  // what the service sends with it, or "not sent"
};
// Types 1, 2, 3, 4 and 8, in that order.
const std::vector<TypeDesc>& MessageTypes();
// "MSG_PLAYBACK" for 2; null for a type the service does not know.
const char* MessageTypeName(uint32_t type);

// Every message, in a fixed order: control messages, playback commands,
// playback events, download commands, download events.
const std::vector<MessageDesc>& Messages();
// The record descriptions that fields of type kRecord use.
const RecordDesc& MediaItemRecord();
const RecordDesc& MediaInfoRecord();

// The message of that type, kind and code (the code is ignored for control
// messages); for download event 5, the longer shape. Null when unknown.
const MessageDesc* FindMessage(uint32_t type, Kind kind, uint32_t code);
// By name within type and kind ("set-volume"); null when unknown.
const MessageDesc* FindByName(uint32_t type, Kind kind, const std::string& name);
// The field of that name, or null.
const FieldDesc* FindField(const MessageDesc& message, const std::string& name);

// The longest payload the call-center library carries in one frame; Encode
// refuses anything longer.
constexpr uint32_t kMaxPayloadBytes = 16u * 1024u * 1024u;

struct Field;

// One field's value. Which members are used depends on the field's type:
//   kU32, kI32, kU8, kF32 (its bits)  number
//   kSign                             number (first word), second
//   kString, kChars                   text (kChars: up to the first zero byte)
//   kChars, kBytes, kSizedBytes, kRest bytes (kChars: the whole array, which
//                                     Encode takes instead of text when given)
//   kWords, kWordList                 words
//   kRecord                           members, in the record's field order; or,
//                                     for Encode, bytes holding a whole image
//                                     of a fixed-size record
struct Value {
  uint32_t number = 0;
  uint32_t second = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> words;
  std::vector<Field> members;

  static Value Number(uint32_t number);
  static Value Signed(int32_t number);
  static Value Float(float number);
  static Value Text(const std::string& text);
  static Value SignWords(uint32_t first, uint32_t second);
  static Value Bytes(std::vector<uint8_t> bytes);
  static Value Words(std::vector<uint32_t> words);

  float AsFloat() const;
  int32_t AsSigned() const;
};

struct Field {
  const FieldDesc* desc = nullptr;
  Value value;
  bool present = false;  // false: the bytes ended before it; value is its default
};

// The default of a field, as the service uses it.
Value DefaultValue(const FieldDesc& field);

// Reads a value from text, as a person writes it: numbers decimal or
// 0x-hex (kI32 may be negative), kF32 a decimal number, kSign "first,second",
// kBytes/kSizedBytes/kRest hex digits (spaces, ':' and '-' allowed between
// bytes), kWords comma-separated numbers, kString and kChars the text itself.
// kRecord cannot be written as text. False with the reason in *error.
bool ParseValue(const FieldDesc& field, const std::string& text, Value* out, std::string* error);

// Named values for Encode. A field not set takes its default; EndBefore
// makes the payload stop before that field (the service then uses the
// defaults of it and every field after it).
class Arguments {
 public:
  Arguments& Set(const std::string& name, Value value);
  Arguments& EndBefore(const std::string& name);
  const Value* Find(const std::string& name) const;
  const std::vector<std::pair<std::string, Value>>& Values() const { return values_; }
  const std::string& End() const { return endBefore_; }

 private:
  std::vector<std::pair<std::string, Value>> values_;
  std::string endBefore_;
};

// The payload of message: its code (commands and events), then every field
// in order. A kSizedBytes field's length field, when not set, is the number
// of bytes given. False, with the reason in *error and *payload untouched,
// when a name is not a field of the message, a value is out of what the
// service accepts (a number above the field's max, a text with a zero byte
// or too long, a float that is not finite, a length above the bytes given, a
// record image of the wrong size) or the payload would exceed
// kMaxPayloadBytes. Control messages encode to an empty payload.
bool Encode(const MessageDesc& message, const Arguments& arguments, std::vector<uint8_t>* payload,
            std::string* error);

// The reply to message, from its reply fields alone (a reply carries no
// code), checked as Encode checks a payload. A message without reply fields
// encodes to an empty reply.
bool EncodeReply(const MessageDesc& message, const Arguments& arguments, std::vector<uint8_t>* reply,
                 std::string* error);

enum class Direction : uint8_t { kToService, kToClient };

struct Decoded {
  const MessageDesc* message = nullptr;  // null when the type or code is unknown
  uint32_t type = 0;
  bool hasCode = false;  // a code was read (commands and events)
  uint32_t code = 0;
  std::vector<Field> fields;  // every field of the message, in order
  // The first field that was not present ("" when every field was), and the
  // bytes after the last field read. For a reply, whether there was one.
  std::string missing;
  uint32_t extra = 0;
  bool isReply = false;
  // True when every field was present and nothing was left over: what the
  // service itself sends. A command may be shorter on purpose.
  bool Complete() const { return message && missing.empty() && extra == 0; }
};

// Decodes a payload of message type `type` travelling in `direction`: types 1
// and 2 are commands toward the service and events toward the client; 3, 4
// and 8 are control messages either way. Reads only the given bytes.
Decoded Decode(uint32_t type, Direction direction, const uint8_t* payload, uint32_t length);
// The same into *out, whatever it held, keeping the memory it had: a caller
// that decodes message after message into one Decoded allocates only when a
// message has more fields, or longer texts, than those before it.
void Decode(uint32_t type, Direction direction, const uint8_t* payload, uint32_t length, Decoded* out);
// Types 1 and 2: a command code, then the command's or event's fields.
bool IsCommandType(uint32_t type);
// Decodes the reply to a message; for a message without reply fields, every
// byte is extra.
Decoded DecodeReply(const MessageDesc& message, const uint8_t* reply, uint32_t length);

// How the formatters read a payload string. Strings travel as narrow bytes
// in the sender's code page; a decoder turns them into UTF-8 one character
// at a time. Next reads the character at the start of bytes[0, length):
// its UTF-8 form into *utf8 and the number of bytes it took, or 0 when the
// bytes there form no character (the formatters then show the first byte
// escaped, as \xNN, and go on after it: no byte is dropped).
class TextDecoder {
 public:
  virtual ~TextDecoder() = default;
  virtual size_t Next(const char* bytes, size_t length, std::string* utf8) const = 0;
};
// Bytes 0x00-0x7F are themselves; every other byte is no character. The
// default where the code page is not known.
const TextDecoder& AsciiText();
// A text as UTF-8, each byte that forms no character written \xNN.
std::string DecodeText(const std::string& bytes, const TextDecoder& text);

// One line: "set-volume volume=0.5", with " [ends before NAME]" when fields
// were missing and " [+N bytes]" for bytes left over; "unknown code=22" or
// "unknown type=9" without a description; "no code" for a command or event
// payload shorter than 4 bytes. Texts are decoded by `text` and quoted, with
// '"', '\\', control characters and bytes that form no character escaped
// (\" \\ \xNN); other characters appear as UTF-8.
std::string FormatText(const Decoded& decoded, const TextDecoder& text = AsciiText());
// One JSON object: {"type":2,"code":10,"name":"set-volume","fields":{...},
// "missing":"","extra":0} ("code" and "name" null when unknown). Texts are
// decoded by `text` into JSON strings (UTF-8); a byte that forms no
// character appears as the four characters \xNN. Numbers are JSON numbers,
// but results and statuses shown in hex are their text ("0x00000000").
std::string FormatJson(const Decoded& decoded, const TextDecoder& text = AsciiText());
// One value of a field, as FormatText and FormatJson write it.
std::string FormatValueText(const FieldDesc& field, const Value& value, const TextDecoder& text = AsciiText());
std::string FormatValueJson(const FieldDesc& field, const Value& value, const TextDecoder& text = AsciiText());
// A text alone, as FormatText and FormatJson write a string field.
std::string QuotedText(const std::string& bytes, const TextDecoder& text = AsciiText());
std::string JsonText(const std::string& bytes, const TextDecoder& text = AsciiText());

// The names of the field types as the reference writes them ("u32", "sign").
const char* TypeName(FieldType type);

}  // namespace protocol
}  // namespace vq
