// Decoding: the fields of a payload or a reply, read in the description's order.
#include "protocol.h"

#include <cstring>

#include "message_payload.h"
#include "vq/service_protocol.h"

namespace vq {
namespace protocol {

namespace {

// Reads one field at the reader's cursor. On failure the cursor may have
// moved only inside a record read member by member; *value then holds the
// members read, and *missing names the member that did not fit.
bool ReadField(MessageReader& reader, const FieldDesc& field, const std::vector<Field>& before, Value* value,
               std::string* missing);

// Appends one Field per description even after a read has failed, so positions in the result match
// positions in the description. Once a field does not fit, it and the fields after it get present
// = false, and those after it keep their defaults. *missing receives a dotted path: if member "b"
// of record "a" is cut off, it becomes "a.b".
void ReadFields(MessageReader& reader, const FieldDesc* fields, size_t count, std::vector<Field>* out,
                std::string* missing) {
  out->reserve(out->size() + count);  // one allocation, not one per doubling
  bool stopped = false;
  for (size_t i = 0; i < count; ++i) {
    Field field{&fields[i], DefaultValue(fields[i]), false};
    if (!stopped) {
      std::string inner;
      // The read goes into a copy of the default, so a read that fails halfway does not leave its
      // remains in field.value.
      Value read = field.value;
      // *out holds exactly the fields appended so far, which lets a sized block look back for its
      // length.
      if (ReadField(reader, fields[i], *out, &read, &inner)) {
        field.value = std::move(read);
        field.present = true;
      } else {
        // Later fields are not tried, since their offsets depend on this one having been consumed;
        // reading on would take bytes from the wrong place.
        stopped = true;
        *missing = inner.empty() ? std::string(fields[i].name) : std::string(fields[i].name) + "." + inner;
        // What was read of a partly present Sign or record stays visible.
        if (fields[i].type == FieldType::kSign || fields[i].type == FieldType::kRecord)
          field.value = std::move(read);
      }
    }
    out->push_back(std::move(field));
  }
}

// Calls ReadFields for records, and ReadFields calls it for the members, hence the declaration
// ahead of both.
bool ReadField(MessageReader& reader, const FieldDesc& field, const std::vector<Field>& before, Value* value,
               std::string* missing) {
  switch (field.type) {
    case FieldType::kU32:
    case FieldType::kI32:
    // The raw 32 bits are stored for all three types; AsSigned and AsFloat interpret them later.
    case FieldType::kF32: return reader.ReadUInt32(value->number);
    case FieldType::kU8: {
      uint8_t byte = 0;
      if (!reader.ReadByte(byte)) return false;
      value->number = byte;
      return true;
    }
    case FieldType::kString: return reader.ReadString(value->text);
    case FieldType::kSign:
      // The first word stays when only the second is missing.
      return reader.ReadUInt32(value->number) && reader.ReadUInt32(value->second);
    case FieldType::kWords: {
      // Dividing avoids the overflow that field.size * 4 could have. With 11 bytes left the
      // quotient is 2, so three words are refused before one is read, and the loop below need not
      // test its reads.
      if (reader.Remaining() / 4 < field.size) return false;
      value->words.assign(field.size, 0);
      for (uint32_t& word : value->words) reader.ReadUInt32(word);
      return true;
    }
    case FieldType::kChars:
    case FieldType::kBytes: {
      if (reader.Remaining() < field.size) return false;
      // bytes keeps the whole block, while text ends at the first zero byte or, without one, at
      // the block's end. The encoder prefers bytes, so what follows the zero survives decoding and
      // encoding again.
      value->bytes.assign(reader.Cursor(), reader.Cursor() + field.size);
      reader.Skip(field.size);
      if (field.type == FieldType::kChars) {
        const void* zero = std::memchr(value->bytes.data(), 0, value->bytes.size());
        const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - value->bytes.data())
                              : value->bytes.size();
        value->text.assign(reinterpret_cast<const char*>(value->bytes.data()), n);
      }
      return true;
    }
    case FieldType::kSizedBytes: {
      // For this type field.size is a distance, not a byte count: 1 means the length sits in the
      // field just before. Inside a record, before holds the record's own members, so the distance
      // cannot reach outside it.
      if (field.size == 0 || field.size > before.size()) return false;
      const int32_t length = before[before.size() - field.size].value.AsSigned();
      // This has to come before the casts below, where a length of -1 would turn into 4294967295.
      // The field counts as present, with no bytes.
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
      // Reading through a second reader leaves the real cursor in place when the count is not a
      // multiple of 4 or exceeds what is left. A count of 12 gives three words, and the real
      // reader then skips 16 bytes, the count included.
      MessageReader peek(reader.Cursor(), reader.Remaining());
      uint32_t byteCount = 0;
      if (!peek.ReadUInt32(byteCount) || byteCount % 4 != 0 || peek.Remaining() < byteCount) return false;
      value->words.assign(byteCount / 4, 0);
      for (uint32_t& word : value->words) peek.ReadUInt32(word);
      reader.Skip(4 + byteCount);
      return true;
    }
    case FieldType::kRecord: {
      const RecordDesc& record = *field.record;
      value->members.clear();
      // A fixed-size record is taken whole or not at all. Its members are read from a reader
      // limited to the image, so they cannot run into the next field, and the skip moves past the
      // full size even when the members cover less.
      if (record.fixedSize) {
        if (reader.Remaining() < record.fixedSize) {
          *value = DefaultValue(field);
          return false;
        }
        MessageReader image(reader.Cursor(), record.fixedSize);
        std::string inner;
        ReadFields(image, record.fields, record.fieldCount, &value->members, &inner);
        reader.Skip(record.fixedSize);
        return true;
      }
      // An empty *missing is the sign of success here, so the caller must pass in an empty string,
      // as ReadFields does with its fresh inner.
      ReadFields(reader, record.fields, record.fieldCount, &value->members, missing);
      return missing->empty();
    }
  }
  return false;
}

bool IsControlType(uint32_t type) {
  return type == MSG_QUERY_ALIVE || type == MSG_SHUTDOWN || type == MSG_CLIENT_EXITING;
}

}  // namespace

bool IsCommandType(uint32_t type) { return type == MSG_DOWNLOAD || type == MSG_PLAYBACK; }

Decoded Decode(uint32_t type, Direction direction, const uint8_t* payload, uint32_t length) {
  Decoded d;
  Decode(type, direction, payload, length, &d);
  return d;
}

// Resets *out first, so one Decoded can be reused from message to message without results carrying
// over.
void Decode(uint32_t type, Direction direction, const uint8_t* payload, uint32_t length, Decoded* out) {
  Decoded& d = *out;
  d.message = nullptr;
  d.hasCode = false;
  d.code = 0;
  d.fields.clear();  // keeps its capacity
  d.missing.clear();
  d.extra = 0;
  d.isReply = false;
  d.type = type;
  // A null payload counts as empty, whatever length says.
  if (!payload) length = 0;
  if (IsControlType(type)) {
    d.message = FindMessage(type, Kind::kControl, 0);
    d.extra = length;  // the service never reads these payloads
    return;
  }
  if (!IsCommandType(type)) {
    d.extra = length;
    return;
  }
  MessageReader reader(payload, length);
  // With fewer than four bytes there is no code to look up, and the whole payload is reported as
  // extra.
  if (!reader.ReadUInt32(d.code)) {
    d.extra = length;
    return;
  }
  d.hasCode = true;
  const Kind kind = direction == Direction::kToService ? Kind::kCommand : Kind::kEvent;
  // A code with two shapes: the one of exactly this length, else the other.
  for (const MessageDesc& m : Messages()) {
    if (m.type != type || m.kind != kind || m.code != d.code) continue;
    // exactLength 0 marks the general shape, which is taken only if nothing has been chosen yet;
    // an exact match replaces it and ends the search. The length compared includes the four code
    // bytes. With shapes of exactLength 0 and 12, a 12-byte payload gets the second in either
    // table order, and a 16-byte one gets the first.
    if (m.exactLength == 0 ? !d.message : m.exactLength == length) d.message = &m;
    if (m.exactLength != 0 && m.exactLength == length) break;
  }
  // For an unlisted code the fields stay empty and what follows the code is counted as extra.
  if (d.message) ReadFields(reader, d.message->fields, d.message->fieldCount, &d.fields, &d.missing);
  d.extra = reader.Remaining();
}

// The caller must say which message is being answered, because the reply is read from its first
// byte as fields, with no code in front. type and code are copied from that message, not from the
// reply.
Decoded DecodeReply(const MessageDesc& message, const uint8_t* reply, uint32_t length) {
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

}  // namespace protocol
}  // namespace vq
