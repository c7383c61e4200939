// Text to values: a field's value from its text on a command line.
#include "protocol.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "vq/hex_text.h"

namespace vq {
namespace protocol {

namespace {

// Turns the text given for one field into a Value, with the syntax chosen by the field's type.
// ParseValue builds the result in a local and hands it over only at the end, so a failure leaves
// the caller's value untouched and puts one sentence in error. Whole numbers, also those between
// commas, go through ParseUnsigned, which must consume its whole text and refuses a value above
// its limit. Its test of the first character turns away empty text, signs and spaces: "0x1F" gives
// 31 and "010" gives 10, while "ff", "0x" and "12x" fail.
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* out) {
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  const char* end = text.c_str() + text.size();
  uint64_t value = 0;
  const auto parsed = std::from_chars(begin, end, value, hex ? 16 : 10);
  if (parsed.ec != std::errc() || parsed.ptr != end || value > limit) return false;
  *out = value;
  return true;
}

// Used for the error text alone. A max of 0 means the field has no limit of its own, so a plain u8
// gives "255" and one with max 1 gives "1".
std::string Limit(const FieldDesc& field, uint32_t typeMax) {
  return std::to_string(field.max && field.max < typeMax ? field.max : typeMax);
}

}  // namespace

bool ParseValue(const FieldDesc& field, const std::string& text, Value* out, std::string* error) {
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
      const bool negative = !text.empty() && text[0] == '-';
      const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      // The minus sign is cut off first and the magnitude may reach 0x80000000, one more than a
      // positive decimal may. Unsigned hex is taken as the raw bits, so "0xFFFFFFFF" and "-1"
      // store the same word.
      const bool ok = negative ? ParseUnsigned(text.substr(1), 0x80000000u, &number)
                               : ParseUnsigned(text, hex ? 0xFFFFFFFFu : 0x7FFFFFFFu, &number);
      if (!ok) {
        *error = name + " takes a number from -2147483648 to 2147483647, or 0x0 to 0xFFFFFFFF, not \"" + text + "\"";
        return false;
      }
      // Subtracting in unsigned arithmetic gives two's complement without signed overflow: 5
      // becomes 0xFFFFFFFB, and 0x80000000 stays itself.
      v.number = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(number))
                          : static_cast<uint32_t>(number);
      break;
    }
    case FieldType::kF32: {
      char* end = nullptr;
      const float f = std::strtof(text.c_str(), &end);
      // strtof skips leading spaces and returns 0 for empty text, so both are tested here. A
      // character left at end refuses "1.5x", and isfinite refuses "inf", "nan" and "1e99".
      if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end || !std::isfinite(f)) {
        *error = name + " takes a finite number, not \"" + text + "\"";
        return false;
      }
      v = Value::Float(f);
      break;
    }
    case FieldType::kSign: {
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
    case FieldType::kChars: v.text = text; break;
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
      // Empty text gives an empty list. The test is <= so that "1,2," runs once more at the end,
      // finds an empty word and fails.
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
    case FieldType::kRecord: *error = name + " is a record and cannot be written as text"; return false;
  }
  *out = std::move(v);
  return true;
}

}  // namespace protocol
}  // namespace vq
