// Reading payload fields as the text vqctl prints. Every read fails once the
// bytes run out, so a short payload is reported, never read past.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_group.h"
#include "message_payload.h"

namespace vqctl {

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A Sign as "first,second".
inline bool ReadSignText(MessageReader& r, std::string* text) {
  uint32_t first = 0, second = 0;
  if (!r.ReadUInt32Pair(first, second)) return false;
  *text = std::to_string(first) + "," + std::to_string(second);
  return true;
}

// n raw bytes as "01 00 ..".
inline bool ReadHexText(MessageReader& r, uint32_t n, std::string* hex) {
  if (r.Remaining() < n) return false;
  *hex = HexBytes(r.Cursor(), n);
  return r.Skip(n);
}

inline bool AtEnd(const MessageReader& r) { return r.Remaining() == 0; }

// The bytes a writer has built, as Connection::Send takes them.
inline std::vector<uint8_t> PayloadBytes(const MessageWriter& w) {
  return std::vector<uint8_t>(w.Data(), w.Data() + w.Length());
}

}  // namespace vqctl
