// Encoding: a message's payload, or a reply, from named arguments.
#include "protocol.h"

#include <cmath>
#include <cstring>
#include <new>

#include "message_payload.h"

namespace vq {
namespace protocol {

// Replaces an existing entry in place, so a name occurs once and Find's first match is the sole
// one.
Arguments& Arguments::Set(const std::string& name, Value value) {
  for (auto& entry : values_)
    if (entry.first == name) {
      entry.second = std::move(value);
      return *this;
    }
  values_.emplace_back(name, std::move(value));
  return *this;
}

// Makes Encode stop in front of the named field, which yields a shortened payload. An empty name
// means no cut.
Arguments& Arguments::EndBefore(const std::string& name) {
  endBefore_ = name;
  return *this;
}

// The pointer leads into values_, so a later Set that adds a name can invalidate it; Encode copies
// the value at once.
const Value* Arguments::Find(const std::string& name) const {
  for (const auto& entry : values_)
    if (entry.first == name) return &entry.second;
  return nullptr;
}

namespace {

// Builds a payload in one writer. A step that fails stores its reason through error_ and returns
// false, and callers pass that straight up. The bytes written before a failure stay in writer_, so
// they do not reach Encode's caller. error_ is borrowed and must outlive the encoder.
class Encoder {
 public:
  explicit Encoder(std::string* error) : error_(error) {}

  // path serves the error messages; Record extends it with a dot and the member's name, so a
  // failure deep inside a record can be located.
  bool Field(const FieldDesc& field, const Value& value, const std::string& path) {
    switch (field.type) {
      case FieldType::kU32:
        // A max of 0 means the field has no limit of its own.
        if (field.max && value.number > field.max)
          return Fail(path + " must be at most " + std::to_string(field.max) + ", not " +
                      std::to_string(value.number));
        return U32(value.number);
      case FieldType::kI32: return U32(value.number);
      case FieldType::kF32:
        // Stricter than decoding, which accepts NaN and infinities and leaves it to the formatter
        // to spell them.
        if (!std::isfinite(value.AsFloat())) return Fail(path + " must be a finite number");
        return U32(value.number);
      case FieldType::kU8: {
        // Without a declared max the limit is 255, as the cast below would otherwise drop the high
        // bits: 300 would be written as 44.
        const uint32_t max = field.max ? field.max : 0xFFu;
        if (value.number > max)
          return Fail(path + " must be at most " + std::to_string(max) + ", not " + std::to_string(value.number));
        if (!Room(path, 1)) return false;
        writer_.WriteByte(static_cast<uint8_t>(value.number));
        return true;
      }
      case FieldType::kString:
        // The extra byte is the terminator, so "abc" needs room for 4. CheckText has to run first:
        // WriteString gets a bare C string, and a zero byte inside would end it early, at odds
        // with the size just checked.
        if (!CheckText(field, value.text, path) || !Room(path, value.text.size() + 1)) return false;
        writer_.WriteString(value.text.c_str());
        return true;
      case FieldType::kSign: return U32(value.number) && U32(value.second);
      case FieldType::kWords:
        if (value.words.size() != field.size)
          return Fail(path + " takes " + std::to_string(field.size) + " values, not " +
                      std::to_string(value.words.size()));
        for (uint32_t word : value.words)
          if (!U32(word)) return false;
        return true;
      case FieldType::kChars: {
        // Bytes take precedence over text, so a decoded block is written back unchanged, including
        // what follows its first zero. They must then fill the field exactly.
        if (!value.bytes.empty()) return Block(field, value.bytes, path);
        if (!CheckText(field, value.text, path)) return false;
        std::vector<uint8_t> image(field.size, 0);
        std::memcpy(image.data(), value.text.data(), value.text.size());
        return Raw(image, path);
      }
      case FieldType::kBytes: return Block(field, value.bytes, path);
      case FieldType::kSizedBytes:
      // The block is written at the size it has. For a message's own fields, Encode has already
      // reconciled a sized block with its length field.
      case FieldType::kRest: return Raw(value.bytes, path);
      case FieldType::kWordList:
        // Checked before the multiplication below, so the byte count stays within the payload
        // limit. Three items are written as the count 12, then three words.
        if (value.words.size() > kMaxPayloadBytes / 4) return Fail(path + " has too many items");
        if (!U32(static_cast<uint32_t>(value.words.size() * 4))) return false;
        for (uint32_t word : value.words)
          if (!U32(word)) return false;
        return true;
      case FieldType::kRecord: return Record(*field.record, value, path);
    }
    return Fail(path + " has an unknown type");
  }

  // Accepts a record either as one raw image or as members. The image is used only when no members
  // are given, and only for a record with a fixed size, which it must match exactly.
  bool Record(const RecordDesc& record, const Value& value, const std::string& path) {
    if (value.members.empty() && !value.bytes.empty()) {
      if (!record.fixedSize || value.bytes.size() != record.fixedSize)
        return Fail(path + " takes a whole image of " + std::to_string(record.fixedSize) + " bytes, not " +
                    std::to_string(value.bytes.size()));
      return Raw(value.bytes, path);
    }
    for (const vq::protocol::Field& member : value.members) {
      bool known = false;
      // Members are matched by the address of their description, not by name, so a member must
      // point into this record's own table; a copy of the description is refused.
      for (size_t i = 0; i < record.fieldCount; ++i) known = known || member.desc == &record.fields[i];
      if (!known) return Fail(path + " holds a member that is not one of " + record.name);
    }
    for (size_t i = 0; i < record.fieldCount; ++i) {
      const FieldDesc& field = record.fields[i];
      const Value* given = nullptr;
      // The loop runs on after a match, so the last of several values for one member wins. Writing
      // follows the record's order, not the order in which members were given.
      for (const vq::protocol::Field& member : value.members)
        if (member.desc == &field) given = &member.value;
      // A member left out is written with its default rather than skipped, which keeps later
      // members at their offsets. The default lives in a local because Field takes it by
      // reference.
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
  // Subtracting from the limit, instead of adding n to the length, keeps a huge n from wrapping
  // round. This relies on the length staying within the limit, so a new write added to this class
  // must call Room first.
  bool Room(const std::string& path, size_t n) {
    if (n > kMaxPayloadBytes - writer_.Length())
      return Fail(path + " would make the payload longer than " + std::to_string(kMaxPayloadBytes) + " bytes");
    return true;
  }
  bool Raw(const std::vector<uint8_t>& bytes, const std::string& path) {
    if (!Room(path, bytes.size())) return false;
    writer_.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
  }
  bool Block(const FieldDesc& field, const std::vector<uint8_t>& bytes, const std::string& path) {
    if (bytes.size() != field.size)
      return Fail(path + " takes " + std::to_string(field.size) + " bytes, not " + std::to_string(bytes.size()));
    return Raw(bytes, path);
  }
  // The limit counts bytes, not characters, so text in a multi-byte encoding reaches it sooner.
  // Zero bytes are refused because decoding ends the text at the first one.
  bool CheckText(const FieldDesc& field, const std::string& text, const std::string& path) {
    if (text.find('\0') != std::string::npos) return Fail(path + " must not hold a zero byte");
    if (field.max && text.size() > field.max)
      return Fail(path + " takes at most " + std::to_string(field.max) + " bytes, not " +
                  std::to_string(text.size()));
    return true;
  }

  MessageWriter writer_;
  std::string* error_;
};

}  // namespace

// Works in stages: check the names, find the cut, gather values, settle block lengths, then write.
// *payload is assigned only after the last field has been written, so a refused argument leaves it
// as it was.
bool Encode(const MessageDesc& message, const Arguments& arguments, std::vector<uint8_t>* payload,
            std::string* error) {
  std::string ignored;
  std::string* why = error ? error : &ignored;
  // An unknown name is an error, so a misspelt argument does not silently become a default.
  for (const auto& entry : arguments.Values())
    if (!FindField(message, entry.first)) {
      *why = entry.first + " is not a field of " + message.name;
      return false;
    }
  size_t end = message.fieldCount;
  if (!arguments.End().empty()) {
    const FieldDesc* stop = FindField(message, arguments.End());
    if (!stop) {
      *why = arguments.End() + " is not a field of " + message.name;
      return false;
    }
    // The pointer's distance from the table's start is the field's index. Stopping before the
    // third field gives end = 2, and the first two are written.
    end = static_cast<size_t>(stop - message.fields);
  }

  std::vector<Value> values;
  std::vector<bool> given;
  // Covers the fields beyond the cut too, so a length that is sent can still be derived from a
  // block that is not.
  for (size_t i = 0; i < message.fieldCount; ++i) {
    const Value* value = arguments.Find(message.fields[i].name);
    values.push_back(value ? *value : DefaultValue(message.fields[i]));
    given.push_back(value != nullptr);
  }
  // A sized block's length, unless given, is the number of bytes given; a
  // length given must not promise more bytes than there are.
  for (size_t i = 0; i < message.fieldCount; ++i) {
    const FieldDesc& field = message.fields[i];
    // field.size is the distance back to the length field, as in decoding; a distance reaching
    // before the first field is passed over.
    if (field.type != FieldType::kSizedBytes || field.size > i) continue;
    Value& length = values[i - field.size];
    const size_t available = values[i].bytes.size();
    // Five bytes with no length given store 5. A given length of 3 is kept, and all five bytes are
    // still written; a given 6 is refused.
    if (!given[i - field.size]) {
      // The length is read back as a signed number, so anything above 0x7FFFFFFF would come out
      // negative.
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

  // Turns an allocation failure while writing or copying out into an ordinary false with a reason.
  // The vectors built above lie outside this guard.
  try {
    Encoder encoder(why);
    // The code goes first because Decode reads it first; control messages have none.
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

bool EncodeReply(const MessageDesc& message, const Arguments& arguments, std::vector<uint8_t>* reply,
                 std::string* error) {
  // A shallow copy whose field table is swapped for the reply's, so Encode can do the work with
  // the same checks. The caller's description is untouched, and errors still carry the message's
  // name.
  MessageDesc fields = message;
  fields.kind = Kind::kControl;  // no code
  fields.fields = message.replyFields;
  fields.fieldCount = message.replyFieldCount;
  return Encode(fields, arguments, reply, error);
}

}  // namespace protocol
}  // namespace vq
