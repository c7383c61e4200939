// Bytes as hex digits, two per byte: "01 00 FF" for people (vqctl),
// "0100ff" in journals and test names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vq {

enum class HexCase { kUpper, kLower };

// separator goes between two bytes; '\0' for none.
inline std::string HexText(const uint8_t* data, size_t length, HexCase letters = HexCase::kUpper,
                           char separator = '\0') {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(length * (separator ? 3 : 2));
  for (size_t i = 0; i < length; ++i) {
    if (i && separator) text += separator;
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

}  // namespace vq
