// Field values: how each type is held, and the default that stands for a field.
#include "protocol.h"

#include <cstring>

namespace vq {
namespace protocol {

Value Value::Number(uint32_t number) {
  Value v;
  v.number = number;
  return v;
}

// The cast wraps modulo 2^32, so -1 is held as 0xFFFFFFFF and AsSigned gets it back.
Value Value::Signed(int32_t number) { return Number(static_cast<uint32_t>(number)); }

// Keeps the bit pattern, not the numeric value: 1.0f is held as 0x3F800000. A plain conversion to
// uint32_t would drop the fraction.
Value Value::Float(float number) {
  uint32_t bits = 0;
  static_assert(sizeof bits == sizeof number, "a float is 32 bits");
  std::memcpy(&bits, &number, sizeof bits);
  return Number(bits);
}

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

// For 0xFFFFFFFE, ~number is 1, giving -1 - 1 = -2. For 0x80000000 it is 0x7FFFFFFF, and
// subtracting 1 last reaches the minimum without overflow.
int32_t Value::AsSigned() const {
  // Two's complement without relying on an implementation-defined cast.
  return number <= 0x7FFFFFFFu ? static_cast<int32_t>(number) : -static_cast<int32_t>(~number) - 1;
}

Value DefaultValue(const FieldDesc& field) {
  Value v;
  switch (field.type) {
    // defaultBits is taken raw, so an f32 field has to state its default as a bit pattern, the
    // form AsFloat reads.
    case FieldType::kU32:
    case FieldType::kI32:
    case FieldType::kF32:
    case FieldType::kU8: v.number = field.defaultBits; break;
    case FieldType::kSign: v.number = v.second = field.defaultBits; break;
    // Here size counts 32-bit words; for the char and byte arrays below it counts bytes.
    case FieldType::kWords: v.words.assign(field.size, 0); break;
    case FieldType::kChars:
    case FieldType::kBytes: v.bytes.assign(field.size, 0); break;
    case FieldType::kRecord:
      // Recurses into nested records, so a record must not contain itself, directly or through
      // another.
      for (size_t i = 0; i < field.record->fieldCount; ++i)
        v.members.push_back({&field.record->fields[i], DefaultValue(field.record->fields[i]), false});
      break;
    // These start empty, and neither size nor defaultBits is used.
    case FieldType::kString:
    case FieldType::kSizedBytes:
    case FieldType::kRest:
    case FieldType::kWordList: break;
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
  // Reached only by a value without a case above.
  return "?";
}

}  // namespace protocol
}  // namespace vq
