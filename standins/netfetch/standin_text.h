// Formatting and parsing shared by the download and peer-to-peer stand-ins.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace standin {

// A text as it appears in a journal: quoted, with quotes, backslashes and
// unprintable bytes escaped so that every call stays on one line.
inline std::string Quoted(const char* text) {
  if (!text) return "null";
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A number word of a command line: decimal, 0x-hex or negative decimal.
inline bool ParseNumber(const std::string& word, uint32_t& out) {
  if (word.empty()) return false;
  char* end = nullptr;
  if (word[0] == '-') {
    const long long value = std::strtoll(word.c_str(), &end, 10);
    out = static_cast<uint32_t>(value);
  } else {
    out = static_cast<uint32_t>(std::strtoull(word.c_str(), &end, 0));
  }
  return end && *end == '\0';
}

// A text word of a command line; "" stands for the empty text.
inline std::string TextWord(const std::string& word) { return word == "\"\"" ? std::string() : word; }

}  // namespace standin
