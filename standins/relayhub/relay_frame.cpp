#include "relay_frame.h"

#include "vq/little_endian.h"

namespace relayhub {
namespace {

using vq::LoadLE32;
using vq::StoreLE32;

}  // namespace

void EncodeFrameHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]) {
  StoreLE32(out, kFrameMagic);
  StoreLE32(out + 4, static_cast<uint32_t>(header.kind));
  StoreLE32(out + 8, header.id);
  StoreLE32(out + 12, header.type);
  StoreLE32(out + 16, header.length);
}

FrameCheck DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], uint32_t maxPayload,
                             FrameHeader& out) {
  if (LoadLE32(in) != kFrameMagic) return FrameCheck::BadMagic;
  const uint32_t kind = LoadLE32(in + 4);
  if (kind < static_cast<uint32_t>(FrameKind::Request) ||
      kind > static_cast<uint32_t>(FrameKind::OneWay))
    return FrameCheck::BadKind;
  const uint32_t id = LoadLE32(in + 8);
  const bool oneWay = kind == static_cast<uint32_t>(FrameKind::OneWay);
  if (oneWay != (id == 0)) return FrameCheck::BadId;
  const uint32_t length = LoadLE32(in + 16);
  if (length > maxPayload) return FrameCheck::TooLong;
  out.kind = static_cast<FrameKind>(kind);
  out.id = id;
  out.type = LoadLE32(in + 12);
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
