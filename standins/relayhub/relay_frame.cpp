#include "relay_frame.h"

namespace relayhub {
namespace {

void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

void EncodeFrameHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]) {
  PutU32(out, kFrameMagic);
  PutU32(out + 4, static_cast<uint32_t>(header.kind));
  PutU32(out + 8, header.id);
  PutU32(out + 12, header.type);
  PutU32(out + 16, header.length);
}

FrameCheck DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], uint32_t maxPayload,
                             FrameHeader& out) {
  if (GetU32(in) != kFrameMagic) return FrameCheck::BadMagic;
  const uint32_t kind = GetU32(in + 4);
  if (kind < static_cast<uint32_t>(FrameKind::Request) ||
      kind > static_cast<uint32_t>(FrameKind::OneWay))
    return FrameCheck::BadKind;
  const uint32_t id = GetU32(in + 8);
  const bool oneWay = kind == static_cast<uint32_t>(FrameKind::OneWay);
  if (oneWay != (id == 0)) return FrameCheck::BadId;
  const uint32_t length = GetU32(in + 16);
  if (length > maxPayload) return FrameCheck::TooLong;
  out.kind = static_cast<FrameKind>(kind);
  out.id = id;
  out.type = GetU32(in + 12);
  out.length = length;
  return FrameCheck::Ok;
}

const char* FrameCheckName(FrameCheck check) {
  switch (check) {
    case FrameCheck::Ok: return "ok";
    case FrameCheck::BadMagic: return "bad magic";
    case FrameCheck::BadKind: return "bad kind";
    case FrameCheck::BadId: return "bad id";
    case FrameCheck::TooLong: return "payload over the limit";
  }
  return "unknown";
}

}  // namespace relayhub
