// Bytes as hex digits, two per byte: "01 00 FF" for people (vqctl),
// "0100ff" in journals and test names; and hex text read back into bytes.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Reads hex digits, two per byte, with or without ' ', ':' or '-' between
// bytes ("0100", "01 00", "" for none). False for anything else, an odd
// digit included; *bytes then holds what came before.
inline bool ParseHexText(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') {
      if (high >= 0) return false;  // a lone digit before a separator
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isxdigit(u)) return false;
    const int digit = std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes->push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return high < 0;
}

}  // namespace vq
