// Encoding, decoding and printing of messages from their descriptions.
#include "protocol.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "message_payload.h"
#include "vq/hex_text.h"
#include "vq/service_protocol.h"

namespace vq {
namespace protocol {

// ---- values ----

Value Value::Number(uint32_t number) {
  Value v;
  v.number = number;
  return v;
}

// Conversion to unsigned is modulo 2^32, so -1 is stored as 0xFFFFFFFF; AsSigned turns it back.
Value Value::Signed(int32_t number) { return Number(static_cast<uint32_t>(number)); }

Value Value::Float(float number) {
  uint32_t bits = 0;
  static_assert(sizeof bits == sizeof number, "a float is 32 bits");
  // Copies the bit pattern, not the numeric value: 0.5f becomes 0x3F000000. memcpy is used because
  // reading a float through an integer pointer would break the aliasing rules.
  std::memcpy(&bits, &number, sizeof bits);
  return Number(bits);
}

// Leaves bytes empty, which matters for a kChars field: Encoder::Field prefers bytes whenever
// there are some.
Value Value::Text(const std::string& text) {
  Value v;
  v.text = text;
  return v;
}

Value Value::SignWords(uint32_t first, uint32_t second) {
  Value v;
  v.number = first;
  v.second = second;
  return v;
}

Value Value::Bytes(std::vector<uint8_t> bytes) {
  Value v;
  v.bytes = std::move(bytes);
  return v;
}

Value Value::Words(std::vector<uint32_t> words) {
  Value v;
  v.words = std::move(words);
  return v;
}

float Value::AsFloat() const {
  float value = 0;
  std::memcpy(&value, &number, sizeof value);
  return value;
}

// For 0xFFFFFFFF, ~number is 0 and the result is -1. For 0x80000000, ~number is 0x7FFFFFFF and the
// result is -2147483647 - 1, so no step overflows.
int32_t Value::AsSigned() const {
  // Two's complement without relying on an implementation-defined cast.
  return number <= 0x7FFFFFFFu ? static_cast<int32_t>(number)
                               : -static_cast<int32_t>(~number) - 1;
}

// Builds a value that has the shape the encoder demands for the type, so a field left unset can be
// encoded like one that was given.
Value DefaultValue(const FieldSpec& field) {
  Value v;
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kI32:
    case FieldType::kF32:
    case FieldType::kU8:
      // For kF32 these are already the IEEE bits, so they are copied without a conversion.
      v.number = field.defaultBits;
      break;
    case FieldType::kSign:
      v.number = v.second = field.defaultBits;
      break;
    case FieldType::kWords:
      // The block gets its full word count, since Encoder::Field refuses any count other than
      // field.size.
      v.words.assign(field.size, 0);
      break;
    case FieldType::kChars:
    case FieldType::kBytes:
      // For kChars the zeros go into bytes and text stays empty, so the encoder writes the array
      // as a whole block.
      v.bytes.assign(field.size, 0);
      break;
    case FieldType::kRecord:
      // Recurses for nested records. Each member points at its entry in the record's own table,
      // and Encoder::Record recognizes members by that address.
      for (size_t i = 0; i < field.record->fieldCount; ++i)
        v.members.push_back({&field.record->fields[i], DefaultValue(field.record->fields[i]), false});
      break;
    // These types vary in length and start empty. Encoded, that is a lone zero byte for kString, a
    // zero count for kWordList and no bytes for the other two.
    case FieldType::kString:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
    case FieldType::kWordList:
      break;
  }
  return v;
}

const char* TypeName(FieldType type) {
  switch (type) {
    case FieldType::kU32: return "u32";
    case FieldType::kI32: return "i32";
    case FieldType::kF32: return "f32";
    case FieldType::kU8: return "u8";
    case FieldType::kString: return "string";
    case FieldType::kSign: return "sign";
    case FieldType::kWords: return "u32 block";
    case FieldType::kChars: return "char array";
    case FieldType::kBytes: return "byte block";
    case FieldType::kSizedBytes: return "bytes";
    case FieldType::kRest: return "rest";
    case FieldType::kWordList: return "u32 list";
    case FieldType::kRecord: return "record";
  }
  return "?";
}

// ---- text to values ----

namespace {

// Accepts decimal or 0x-hex digits that fill the whole text and do not exceed limit; *out is
// written only on success. A bare "0x" is too short to count as hex, so it is read as decimal,
// stops at the x and is refused.
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* out) {
  // Refuses empty text, signs and leading spaces. The cast is needed because isxdigit is undefined
  // for negative char values. A letter such as "f" passes here but fails in the decimal parse
  // below.
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  const char* end = text.c_str() + text.size();
  uint64_t value = 0;
  const auto parsed = std::from_chars(begin, end, value, hex ? 16 : 10);
  // ec catches text without digits and numbers beyond 64 bits, ptr catches trailing characters as
  // in "12a", and limit narrows the result to the caller's range.
  if (parsed.ec != std::errc() || parsed.ptr != end || value > limit) return false;
  *out = value;
  return true;
}

// The upper bound to show in an error: a field max of 100 on a byte gives 100, while a max of 0
// gives the type's own 255.
std::string Limit(const FieldSpec& field, uint32_t typeMax) {
  return std::to_string(field.max && field.max < typeMax ? field.max : typeMax);
}

}  // namespace

// Works on a local value and moves it to *out at the end, so a failure leaves *out as it was. Only
// the syntax and numeric ranges are checked here; text lengths, block sizes and word counts are
// left to Encoder::Field.
bool ParseValue(const FieldSpec& field, const std::string& text, Value* out, std::string* error) {
  const std::string name = field.name;
  uint64_t number = 0;
  Value v;
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kU8: {
      const uint32_t typeMax = field.type == FieldType::kU8 ? 0xFFu : 0xFFFFFFFFu;
      const uint32_t max = field.max ? field.max : typeMax;
      if (!ParseUnsigned(text, max, &number)) {
        *error = name + " takes a number from 0 to " + Limit(field, typeMax) + ", not \"" + text + "\"";
        return false;
      }
      v.number = static_cast<uint32_t>(number);
      break;
    }
    case FieldType::kI32: {
      // The minus sign is cut off and the magnitude parsed alone, so "-0x10" works too and gives
      // -16. The limit 0x80000000 admits the lowest value, -2147483648.
      const bool negative = !text.empty() && text[0] == '-';
      // Hex may use all 32 bits and decimal may not: "0xFFFFFFFF" is taken as -1, but "4294967295"
      // is refused.
      const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      const bool ok = negative ? ParseUnsigned(text.substr(1), 0x80000000u, &number)
                               : ParseUnsigned(text, hex ? 0xFFFFFFFFu : 0x7FFFFFFFu, &number);
      if (!ok) {
        *error = name + " takes a number from -2147483648 to 2147483647, or 0x0 to 0xFFFFFFFF, not \"" +
                 text + "\"";
        return false;
      }
      // Negates in unsigned arithmetic, which wraps instead of overflowing: a magnitude of 5
      // becomes 0xFFFFFFFB, and 0x80000000 stays itself.
      v.number = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(number))
                          : static_cast<uint32_t>(number);
      break;
    }
    case FieldType::kF32: {
      char* end = nullptr;
      const float f = std::strtof(text.c_str(), &end);
      // strtof skips leading spaces, stops quietly at the first character it cannot use, and
      // accepts "inf" and "nan"; these tests refuse all three. A number too large for a float
      // comes back infinite and is refused as well.
      if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end || !std::isfinite(f)) {
        *error = name + " takes a finite number, not \"" + text + "\"";
        return false;
      }
      v = Value::Float(f);
      break;
    }
    case FieldType::kSign: {
      // Splits at the first comma. With "1,2,3" the second part is "2,3", which ParseUnsigned
      // refuses because it must use up the whole text.
      const size_t comma = text.find(',');
      uint64_t first = 0, second = 0;
      if (comma == std::string::npos || !ParseUnsigned(text.substr(0, comma), 0xFFFFFFFFu, &first) ||
          !ParseUnsigned(text.substr(comma + 1), 0xFFFFFFFFu, &second)) {
        *error = name + " takes two numbers FIRST,SECOND, not \"" + text + "\"";
        return false;
      }
      v = Value::SignWords(static_cast<uint32_t>(first), static_cast<uint32_t>(second));
      break;
    }
    case FieldType::kString:
    case FieldType::kChars:
      // Taken as it stands; zero bytes and excess length are found later by CheckText.
      v.text = text;
      break;
    case FieldType::kBytes:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
      if (!vq::ParseHexText(text, &v.bytes)) {
        *error = name + " takes hex bytes, not \"" + text + "\"";
        return false;
      }
      break;
    case FieldType::kWords:
    case FieldType::kWordList: {
      size_t at = 0;
      // Empty text gives an empty list. The test is <= so that a trailing comma, as in "1,2,",
      // leads to one more round with an empty word, which is refused rather than dropped.
      while (at <= text.size() && !text.empty()) {
        const size_t comma = text.find(',', at);
        const std::string word = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!ParseUnsigned(word, 0xFFFFFFFFu, &number)) {
          *error = name + " takes numbers separated by commas, not \"" + text + "\"";
          return false;
        }
        v.words.push_back(static_cast<uint32_t>(number));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      break;
    }
    case FieldType::kRecord:
      *error = name + " is a record and cannot be written as text";
      return false;
  }
  *out = std::move(v);
  return true;
}

// ---- encoding ----

Arguments& Arguments::Set(const std::string& name, Value value) {
  // Setting a name again replaces its value, so each name occurs once and Find cannot meet an
  // outdated entry.
  for (auto& entry : values_)
    if (entry.first == name) {
      entry.second = std::move(value);
      return *this;
    }
  values_.emplace_back(name, std::move(value));
  return *this;
}

Arguments& Arguments::EndBefore(const std::string& name) {
  // The name is not checked here; Encode looks it up and reports one that the message lacks. An
  // empty name means no early stop.
  endBefore_ = name;
  return *this;
}

// The pointer leads into values_, so a later Set that adds an entry may invalidate it.
const Value* Arguments::Find(const std::string& name) const {
  for (const auto& entry : values_)
    if (entry.first == name) return &entry.second;
  return nullptr;
}

namespace {

// Writes values one after another into its own writer. The first failure stores a reason and
// returns false up through every caller. The writer may then hold part of a message, which Encode
// discards.
class Encoder {
 public:
  explicit Encoder(std::string* error) : error_(error) {}

  // Checks a value against its description and appends its bytes. path is the name used in errors;
  // members of a record extend it with dots, as in "item.url".
  bool Field(const FieldSpec& field, const Value& value, const std::string& path) {
    switch (field.type) {
      case FieldType::kU32:
        if (field.max && value.number > field.max)
          return Fail(path + " must be at most " + std::to_string(field.max) + ", not " +
                      std::to_string(value.number));
        return U32(value.number);
      case FieldType::kI32:
        return U32(value.number);
      case FieldType::kF32:
        // Tests the bits as a float, since a value made with Value::Number can hold the pattern of
        // a NaN or an infinity.
        if (!std::isfinite(value.AsFloat())) return Fail(path + " must be a finite number");
        return U32(value.number);
      case FieldType::kU8: {
        const uint32_t max = field.max ? field.max : 0xFFu;
        if (value.number > max)
          return Fail(path + " must be at most " + std::to_string(max) + ", not " + std::to_string(value.number));
        if (!Room(path, 1)) return false;
        writer_.WriteByte(static_cast<uint8_t>(value.number));
        return true;
      }
      case FieldType::kString:
        // The extra byte is the terminating zero.
        if (!CheckText(field, value.text, path) || !Room(path, value.text.size() + 1)) return false;
        writer_.WriteString(value.text.c_str());
        return true;
      case FieldType::kSign:
        return U32(value.number) && U32(value.second);
      case FieldType::kWords:
        // The block is written without a count, so a different number of words would shift every
        // field behind it.
        if (value.words.size() != field.size)
          return Fail(path + " takes " + std::to_string(field.size) + " values, not " +
                      std::to_string(value.words.size()));
        for (uint32_t word : value.words)
          if (!U32(word)) return false;
        return true;
      case FieldType::kChars: {
        // ReadField fills both bytes and text, and bytes win here, so what follows the first zero
        // in a decoded array survives encoding it again. To change the text of a decoded value,
        // clear its bytes as well.
        if (!value.bytes.empty()) return Block(field, value.bytes, path);
        if (!CheckText(field, value.text, path)) return false;
        std::vector<uint8_t> image(field.size, 0);
        std::memcpy(image.data(), value.text.data(), value.text.size());
        return Raw(image, path);
      }
      case FieldType::kBytes:
        return Block(field, value.bytes, path);
      case FieldType::kSizedBytes:
      case FieldType::kRest:
        // No length is written here. For kSizedBytes it is an earlier field of its own, which
        // Encode has already filled in or checked.
        return Raw(value.bytes, path);
      case FieldType::kWordList:
        // Checked before multiplying, so that the byte count below fits 32 bits. Room then still
        // applies to the count and to each word.
        if (value.words.size() > kMaxPayloadBytes / 4) return Fail(path + " has too many items");
        // The count is in bytes, not items: three words are announced as 12.
        if (!U32(static_cast<uint32_t>(value.words.size() * 4))) return false;
        for (uint32_t word : value.words)
          if (!U32(word)) return false;
        return true;
      case FieldType::kRecord:
        return Record(*field.record, value, path);
    }
    return Fail(path + " has an unknown type");
  }

  bool Record(const RecordSpec& record, const Value& value, const std::string& path) {
    // A value with bytes and no members is a ready-made image, and its size must match exactly.
    // For a record whose size follows from its content there is nothing to compare with, so an
    // image is refused.
    if (value.members.empty() && !value.bytes.empty()) {
      if (!record.fixedSize || value.bytes.size() != record.fixedSize)
        return Fail(path + " takes a whole image of " + std::to_string(record.fixedSize) + " bytes, not " +
                    std::to_string(value.bytes.size()));
      return Raw(value.bytes, path);
    }
    // Members are matched by the address of their description, not by name, so a member built on a
    // copy of the table is refused.
    for (const vq::protocol::Field& member : value.members) {
      bool known = false;
      for (size_t i = 0; i < record.fieldCount; ++i) known = known || member.desc == &record.fields[i];
      if (!known) return Fail(path + " holds a member that is not one of " + record.name);
    }
    // The record's table sets the order of the output, whatever the order of the members. If a
    // member is given twice, the last one counts.
    for (size_t i = 0; i < record.fieldCount; ++i) {
      const FieldSpec& field = record.fields[i];
      const Value* given = nullptr;
      for (const vq::protocol::Field& member : value.members)
        if (member.desc == &field) given = &member.value;
      // A named local, so that the default outlives the call that takes it by reference.
      const Value fallback = given ? Value() : DefaultValue(field);
      if (!Field(field, given ? *given : fallback, path + "." + field.name)) return false;
    }
    return true;
  }

  bool U32(uint32_t value) {
    if (!Room("payload", 4)) return false;
    writer_.WriteUInt32(value);
    return true;
  }

  const MessageWriter& Writer() const { return writer_; }
  bool Fail(const std::string& message) {
    *error_ = message;
    return false;
  }

 private:
  bool Room(const std::string& path, size_t n) {
    // Subtracting avoids the overflow that Length() + n could run into. The difference cannot
    // wrap, because each write passes this test first and the length so stays within the limit.
    if (n > kMaxPayloadBytes - writer_.Length())
      return Fail(path + " would make the payload longer than " + std::to_string(kMaxPayloadBytes) + " bytes");
    return true;
  }
  bool Raw(const std::vector<uint8_t>& bytes, const std::string& path) {
    if (!Room(path, bytes.size())) return false;
    writer_.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
  }
  bool Block(const FieldSpec& field, const std::vector<uint8_t>& bytes, const std::string& path) {
    if (bytes.size() != field.size)
      return Fail(path + " takes " + std::to_string(field.size) + " bytes, not " + std::to_string(bytes.size()));
    return Raw(bytes, path);
  }
  bool CheckText(const FieldSpec& field, const std::string& text, const std::string& path) {
    // The zero byte marks the end of a text for the reader, so one inside would cut the text short
    // and, in a kString, turn the remainder into the next field.
    if (text.find('\0') != std::string::npos) return Fail(path + " must not hold a zero byte");
    if (field.max && text.size() > field.max)
      return Fail(path + " takes at most " + std::to_string(field.max) + " bytes, not " +
                  std::to_string(text.size()));
    return true;
  }

  MessageWriter writer_;
  // Not owned and not null: Encode supplies a string of its own when its caller passes none.
  std::string* error_;
};

}  // namespace

// Works in stages: check the names, collect a value for each field, settle the lengths of sized
// blocks, then write. The payload is assigned last.
bool Encode(const MessageSpec& message, const Arguments& arguments, std::vector<uint8_t>* payload,
            std::string* error) {
  std::string ignored;
  std::string* why = error ? error : &ignored;
  // A misspelled name is reported instead of silently leaving the intended field at its default.
  for (const auto& entry : arguments.Values())
    if (!FindField(message, entry.first)) {
      *why = entry.first + " is not a field of " + message.name;
      return false;
    }
  size_t end = message.fieldCount;
  if (!arguments.End().empty()) {
    const FieldSpec* stop = FindField(message, arguments.End());
    if (!stop) {
      *why = arguments.End() + " is not a field of " + message.name;
      return false;
    }
    // The index of the stop field, which is not written itself. Stopping before the first field
    // gives 0, so a command then consists of its code alone.
    end = static_cast<size_t>(stop - message.fields);
  }

  // Fields behind the stop get a value too, because a length written before the stop is derived
  // from a block that may lie behind it.
  std::vector<Value> values;
  std::vector<bool> given;
  for (size_t i = 0; i < message.fieldCount; ++i) {
    const Value* value = arguments.Find(message.fields[i].name);
    values.push_back(value ? *value : DefaultValue(message.fields[i]));
    given.push_back(value != nullptr);
  }
  // A sized block's length, unless given, is the number of bytes given; a
  // length given must not promise more bytes than there are.
  for (size_t i = 0; i < message.fieldCount; ++i) {
    const FieldSpec& field = message.fields[i];
    // A block whose length would lie before the first field is passed over, which keeps the index
    // below from wrapping. With a block at index 3 and size 1, the length is values[2].
    if (field.type != FieldType::kSizedBytes || field.size > i) continue;
    // A reference, so the computed length lands in the list that is encoded. A given length below
    // the number of bytes is kept, and the encoder still writes all the bytes.
    Value& length = values[i - field.size];
    const size_t available = values[i].bytes.size();
    if (!given[i - field.size]) {
      // The length travels as a signed number, and ReadField takes a negative one as no bytes at
      // all.
      if (available > 0x7FFFFFFFu) {
        *why = std::string(field.name) + " is too long";
        return false;
      }
      length.number = static_cast<uint32_t>(available);
    } else if (length.AsSigned() > 0 && static_cast<size_t>(length.AsSigned()) > available) {
      *why = std::string(message.fields[i - field.size].name) + " " + std::to_string(length.AsSigned()) +
             " is more than the " + std::to_string(available) + " bytes of " + field.name;
      return false;
    }
  }

  try {
    Encoder encoder(why);
    // Control messages have no code. EncodeReply relies on this branch to write the reply fields
    // alone.
    if (message.kind != Kind::kControl && !encoder.U32(message.code)) return false;
    for (size_t i = 0; i < end; ++i)
      if (!encoder.Field(message.fields[i], values[i], message.fields[i].name)) return false;
    const MessageWriter& writer = encoder.Writer();
    payload->assign(writer.Data(), writer.Data() + writer.Length());
  } catch (const std::bad_alloc&) {
    *why = "no memory for the payload";
    return false;
  }
  return true;
}

bool EncodeReply(const MessageSpec& message, const Arguments& arguments, std::vector<uint8_t>* reply,
                 std::string* error) {
  // A shallow copy whose field table is exchanged for the reply's, so Encode checks names, stops
  // and values against the reply fields.
  MessageSpec fields = message;
  fields.kind = Kind::kControl;  // no code
  fields.fields = message.replyFields;
  fields.fieldCount = message.replyFieldCount;
  return Encode(fields, arguments, reply, error);
}

// ---- decoding ----

namespace {

// Reads one field at the reader's cursor. On failure the cursor may have
// moved only inside a record read member by member; *value then holds the
// members read, and *missing names the member that did not fit.
bool ReadField(MessageReader& reader, const FieldSpec& field, const std::vector<Field>& before, Value* value,
               std::string* missing);

// Appends exactly count entries. After the first field that does not fit, the others are added
// with their defaults and no further reading is tried, even if a smaller one would fit the bytes
// left. *missing is written only on such a failure.
void ReadFields(MessageReader& reader, const FieldSpec* fields, size_t count, std::vector<Field>* out,
                std::string* missing) {
  bool stopped = false;
  for (size_t i = 0; i < count; ++i) {
    Field field{&fields[i], DefaultValue(fields[i]), false};
    if (!stopped) {
      std::string inner;
      // Reads into a copy, so a failed read cannot disturb the default kept in field.value.
      Value read = field.value;
      // *out holds just the fields before this one, which lets a sized block find its length by
      // counting back from the end.
      if (ReadField(reader, fields[i], *out, &read, &inner)) {
        field.value = std::move(read);
        field.present = true;
      } else {
        stopped = true;
        *missing = inner.empty() ? std::string(fields[i].name) : std::string(fields[i].name) + "." + inner;
        // What was read of a partly present Sign or record stays visible.
        if (fields[i].type == FieldType::kSign || fields[i].type == FieldType::kRecord) field.value = std::move(read);
      }
    }
    out->push_back(std::move(field));
  }
}

bool ReadField(MessageReader& reader, const FieldSpec& field, const std::vector<Field>& before, Value* value,
               std::string* missing) {
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kI32:
    case FieldType::kF32:
      return reader.ReadUInt32(value->number);
    case FieldType::kU8: {
      uint8_t byte = 0;
      if (!reader.ReadByte(byte)) return false;
      value->number = byte;
      return true;
    }
    case FieldType::kString:
      return reader.ReadString(value->text);
    case FieldType::kSign:
      // The first word stays when only the second is missing.
      return reader.ReadUInt32(value->number) && reader.ReadUInt32(value->second);
    case FieldType::kWords: {
      // Dividing avoids an overflow of field.size * 4. With 7 bytes left, 7 / 4 is 1, so a block
      // of two words does not fit and nothing is consumed.
      if (reader.Remaining() / 4 < field.size) return false;
      value->words.assign(field.size, 0);
      for (uint32_t& word : value->words) reader.ReadUInt32(word);
      return true;
    }
    case FieldType::kChars:
    case FieldType::kBytes: {
      if (reader.Remaining() < field.size) return false;
      value->bytes.assign(reader.Cursor(), reader.Cursor() + field.size);
      reader.Skip(field.size);
      if (field.type == FieldType::kChars) {
        // The text ends at the first zero, or fills the array when there is none; bytes keeps the
        // whole array either way.
        const void* zero = std::memchr(value->bytes.data(), 0, value->bytes.size());
        const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - value->bytes.data())
                              : value->bytes.size();
        value->text.assign(reinterpret_cast<const char*>(value->bytes.data()), n);
      }
      return true;
    }
    case FieldType::kSizedBytes: {
      // Keeps the unsigned subtraction below from wrapping and from pointing past the end.
      if (field.size == 0 || field.size > before.size()) return false;
      const int32_t length = before[before.size() - field.size].value.AsSigned();
      // Counts as present with no bytes. Negative lengths must leave here, since the cast below
      // would turn them into huge sizes.
      if (length <= 0) return true;  // nothing to take
      if (reader.Remaining() < static_cast<uint32_t>(length)) return false;
      value->bytes.assign(reader.Cursor(), reader.Cursor() + length);
      reader.Skip(static_cast<uint32_t>(length));
      return true;
    }
    case FieldType::kRest:
      value->bytes.assign(reader.Cursor(), reader.Cursor() + reader.Remaining());
      reader.Skip(reader.Remaining());
      return true;
    case FieldType::kWordList: {
      // A second reader over the same bytes, so that a bad count leaves the real cursor where it
      // was. A count of 12 gives three words; a count of 6 is refused because it is no multiple of
      // 4.
      MessageReader peek(reader.Cursor(), reader.Remaining());
      uint32_t byteCount = 0;
      if (!peek.ReadUInt32(byteCount) || byteCount % 4 != 0 || peek.Remaining() < byteCount) return false;
      value->words.assign(byteCount / 4, 0);
      for (uint32_t& word : value->words) peek.ReadUInt32(word);
      // The check above proved that the count and its items lie inside the bytes, so this sum
      // cannot overflow or pass the end.
      reader.Skip(4 + byteCount);
      return true;
    }
    case FieldType::kRecord: {
      const RecordSpec& record = *field.record;
      value->members.clear();
      if (record.fixedSize) {
        // members was cleared above, so a record that does not fit is set back to its defaults
        // before returning.
        if (reader.Remaining() < record.fixedSize) {
          *value = DefaultValue(field);
          return false;
        }
        // Confines the members to the image, so a text without a zero cannot run into the next
        // field. The record counts as present even if a member inside did not fit, and the cursor
        // moves by the full size.
        MessageReader image(reader.Cursor(), record.fixedSize);
        std::string inner;
        ReadFields(image, record.fields, record.fieldCount, &value->members, &inner);
        reader.Skip(record.fixedSize);
        return true;
      }
      ReadFields(reader, record.fields, record.fieldCount, &value->members, missing);
      // Relies on the caller passing an empty string, because ReadFields does not clear it.
      return missing->empty();
    }
  }
  return false;
}

bool IsCommandType(uint32_t type) { return type == MSG_DOWNLOAD || type == MSG_PLAYBACK; }
bool IsControlType(uint32_t type) {
  return type == MSG_QUERY_ALIVE || type == MSG_SHUTDOWN || type == MSG_CLIENT_EXITING;
}

}  // namespace

// Sorts by type first: control messages and unknown types report every byte as extra, and the rest
// are looked up by code and then read field by field.
Decoded Decode(uint32_t type, Direction direction, const uint8_t* payload, uint32_t length) {
  Decoded d;
  d.type = type;
  if (!payload) length = 0;
  if (IsControlType(type)) {
    d.message = FindMessage(type, Kind::kControl, 0);
    d.extra = length;  // the service never reads these payloads
    return d;
  }
  if (!IsCommandType(type)) {
    d.extra = length;
    return d;
  }
  MessageReader reader(payload, length);
  // With fewer than 4 bytes hasCode stays false, which FormatText shows as "no code".
  if (!reader.ReadUInt32(d.code)) {
    d.extra = length;
    return d;
  }
  d.hasCode = true;
  // The same code can stand for a command one way and an event the other, so the direction decides
  // which descriptions apply.
  const Kind kind = direction == Direction::kToService ? Kind::kCommand : Kind::kEvent;
  // A code with two shapes: the one of exactly this length, else the other.
  for (const MessageSpec& m : Messages()) {
    if (m.type != type || m.kind != kind || m.code != d.code) continue;
    // A description without an exact length is taken if none was found before; one with an exact
    // length is taken only when it matches, and then replaces the other. The length compared
    // includes the 4 bytes of the code.
    if (m.exactLength == 0 ? !d.message : m.exactLength == length) d.message = &m;
    if (m.exactLength != 0 && m.exactLength == length) break;
  }
  if (d.message) ReadFields(reader, d.message->fields, d.message->fieldCount, &d.fields, &d.missing);
  // Includes bytes too few for the missing field: a u32 that finds 2 bytes gives its name in
  // missing and an extra of 2.
  d.extra = reader.Remaining();
  return d;
}

// The result keeps a pointer to message, so the description must outlive it. The code is copied
// from there, as the reply bytes hold none.
Decoded DecodeReply(const MessageSpec& message, const uint8_t* reply, uint32_t length) {
  Decoded d;
  d.message = &message;
  d.type = message.type;
  d.hasCode = message.kind != Kind::kControl;
  d.code = message.code;
  d.isReply = true;
  if (!reply) length = 0;
  MessageReader reader(reply, length);
  ReadFields(reader, message.replyFields, message.replyFieldCount, &d.fields, &d.missing);
  d.extra = reader.Remaining();
  return d;
}

// ---- formatting ----

namespace {

std::string FloatText(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  // Gives the shortest text that reads back as the same float, so 0.1f prints as 0.1. That fits
  // well within 32 characters, and the infinite and NaN cases are already gone.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so an escape like \x07 can be told from the same characters in
    // the text.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x" + vq::HexText(&c, 1);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          const uint8_t high = 0, low = c;
          out += "\\u" + vq::HexText(&high, 1, vq::HexCase::kLower) + vq::HexText(&low, 1, vq::HexCase::kLower);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// "[1,2,3]": the same in the text and in JSON.
std::string WordList(const std::vector<uint32_t>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + std::to_string(words[i]);
  return out + "]";
}

std::string Number(const FieldSpec& field, uint32_t number) {
  if (field.display == Display::kHex) {
    char text[16];
    // Padded to eight digits: 5 prints as 0x00000005. With the prefix and the closing zero that is
    // 11 characters of the 16.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(number));
    return text;
  }
  return std::to_string(number);
}

// Calls FormatValueText for each member, which calls back here for a record inside a record.
// Members that were not present are printed with their defaults.
std::string MembersText(const std::vector<Field>& members) {
  std::string out;
  for (const Field& m : members) out += (out.empty() ? "" : " ") + std::string(m.desc->name) + "=" + FormatValueText(*m.desc, m.value);
  return "{" + out + "}";
}

std::string MembersJson(const std::vector<Field>& members) {
  std::string out;
  for (const Field& m : members)
    out += (out.empty() ? "" : ",") + JsonString(m.desc->name) + ":" + FormatValueJson(*m.desc, m.value);
  return "{" + out + "}";
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kCommand: return "command";
    case Kind::kEvent: return "event";
    case Kind::kControl: return "control";
  }
  return "?";
}

}  // namespace

std::string FormatValueText(const FieldSpec& field, const Value& value) {
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kU8:
      return Number(field, value.number);
    case FieldType::kI32:
      return std::to_string(value.AsSigned());
    case FieldType::kF32:
      return FloatText(value.AsFloat());
    case FieldType::kString:
    case FieldType::kChars:
      // For kChars only text is shown, so bytes behind the first zero do not appear, and a value
      // holding bytes alone prints as "".
      return Quoted(value.text);
    case FieldType::kSign:
      return std::to_string(value.number) + "," + std::to_string(value.second);
    case FieldType::kWords:
    case FieldType::kWordList:
      return WordList(value.words);
    case FieldType::kBytes:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
      return "[" + vq::HexText(value.bytes.data(), value.bytes.size(), vq::HexCase::kUpper, ' ') + "]";
    case FieldType::kRecord:
      return MembersText(value.members);
  }
  return "?";
}

std::string FormatValueJson(const FieldSpec& field, const Value& value) {
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kU8:
      // Display::kHex is not consulted here: JSON has no hex numbers.
      return std::to_string(value.number);
    case FieldType::kI32:
      return std::to_string(value.AsSigned());
    case FieldType::kF32: {
      const float f = value.AsFloat();
      // JSON has no number for infinity or NaN, so these become the strings "inf", "-inf" and
      // "nan".
      return std::isfinite(f) ? FloatText(f) : JsonString(FloatText(f));
    }
    case FieldType::kString:
    case FieldType::kChars:
      return JsonString(value.text);
    case FieldType::kSign:
      return "[" + std::to_string(value.number) + "," + std::to_string(value.second) + "]";
    case FieldType::kWords:
    case FieldType::kWordList:
      return WordList(value.words);
    case FieldType::kBytes:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
      return JsonString(vq::HexText(value.bytes.data(), value.bytes.size(), vq::HexCase::kLower));
    case FieldType::kRecord:
      return MembersJson(value.members);
  }
  return "null";
}

// Joins the parts with single spaces. A separator is added only when something precedes it, since
// a reply starts without a name.
std::string FormatText(const Decoded& d) {
  std::string out;
  if (!d.message) {
    if (d.hasCode) out = "unknown code=" + std::to_string(d.code);
    else if (IsCommandType(d.type)) out = "no code";
    else out = "unknown type=" + std::to_string(d.type);
  } else if (!d.isReply) {
    out = d.message->name;
  }
  // Prints absent fields too, with their defaults; the "[ends at" note names where the bytes ran
  // out.
  for (const Field& f : d.fields)
    out += (out.empty() ? "" : " ") + std::string(f.desc->name) + "=" + FormatValueText(*f.desc, f.value);
  if (!d.missing.empty()) out += (out.empty() ? "" : " ") + std::string("[ends at ") + d.missing + "]";
  if (d.extra) out += (out.empty() ? "" : " ") + std::string("[+") + std::to_string(d.extra) + " bytes]";
  return out;
}

// Writes the same keys in the same order for every message, with null where the description, the
// code or a missing field does not exist.
std::string FormatJson(const Decoded& d) {
  std::string out = "{\"type\":" + std::to_string(d.type);
  out += ",\"kind\":" + (d.message ? JsonString(KindName(d.message->kind)) : std::string("null"));
  out += ",\"code\":" + (d.hasCode ? std::to_string(d.code) : std::string("null"));
  out += ",\"name\":" + (d.message ? JsonString(d.message->name) : std::string("null"));
  // The std::string is needed because both operands would otherwise be plain character pointers,
  // which cannot be added.
  out += std::string(",\"reply\":") + (d.isReply ? "true" : "false");
  out += ",\"fields\":" + MembersJson(d.fields);
  out += ",\"missing\":" + (d.missing.empty() ? std::string("null") : JsonString(d.missing));
  out += ",\"extra\":" + std::to_string(d.extra) + "}";
  return out;
}

}  // namespace protocol
}  // namespace vq
