// Payload bytes for the tests, spelled the way the client encodes them:
// Payload().U32(5).Str("a").bytes. Portable and header-only, included by
// path like message_base.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vq/little_endian.h"

struct Payload {
  std::vector<uint8_t> bytes;

  Payload& U32(uint32_t value) {
    vq::AppendLE32(bytes, value);
    return *this;
  }
  Payload& Byte(uint8_t value) {
    bytes.push_back(value);
    return *this;
  }
  // The text and its terminating zero.
  Payload& Str(const std::string& text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return *this;
  }
  // Bytes as they are: no terminator.
  Payload& Raw(const std::vector<uint8_t>& raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
  }
  Payload& Raw(const std::string& raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
  }
  Payload& Fill(size_t n, uint8_t value) {
    bytes.insert(bytes.end(), n, value);
    return *this;
  }
};
