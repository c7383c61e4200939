// The frame header that precedes every payload on the pipe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace relayhub {

constexpr uint32_t kFrameMagic = 0x48525156u;  // "VQRH" in the byte order on the wire
constexpr size_t kFrameHeaderSize = 20;

enum class FrameKind : uint32_t { Request = 1, Reply = 2, OneWay = 3 };

struct FrameHeader {
  FrameKind kind;
  uint32_t id;  // request id: non-zero for requests and replies, 0 for one-way
  uint32_t type;
  uint32_t length;
};

enum class FrameCheck { Ok, BadMagic, BadKind, BadId, TooLong };

void EncodeFrameHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]);
// Decodes and checks one header; `out` is set only when the result is Ok.
FrameCheck DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], uint32_t maxPayload,
                             FrameHeader& out);
const char* FrameCheckName(FrameCheck check);

}  // namespace relayhub
