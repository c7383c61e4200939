#include "relay_frame.h"

#include <algorithm>
#include <cstring>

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

FrameCheck DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], uint32_t maxPayload, FrameHeader& out) {
  if (LoadLE32(in) != kFrameMagic) return FrameCheck::BadMagic;
  const uint32_t kind = LoadLE32(in + 4);
  if (kind < static_cast<uint32_t>(FrameKind::Request) || kind > static_cast<uint32_t>(FrameKind::OneWay))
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

FrameReader::FrameReader(uint32_t maxPayload, size_t chunk)
    : maxPayload_(maxPayload), chunk_(std::max(chunk, kFrameHeaderSize)) {}

size_t FrameReader::SpaceSize() const {
  const size_t held = end_ - begin_;
  if (held == 0) return chunk_;
  if (buffer_.size() > chunk_ && 2 * held < buffer_.size()) return std::max(chunk_, 2 * held);
  const size_t end = (begin_ > 0 && buffer_.size() - end_ < chunk_ / 4) ? held : end_;
  if (end < buffer_.size()) return buffer_.size();
  const size_t largest = kFrameHeaderSize + static_cast<size_t>(maxPayload_);
  return std::max(end + 1, std::min(2 * buffer_.size(), largest));
}

void FrameReader::Clear() {
  std::vector<uint8_t>().swap(buffer_);
  begin_ = end_ = 0;
}

uint8_t* FrameReader::Space(size_t& room) {
  const size_t held = end_ - begin_;
  if (held == 0) {
    begin_ = end_ = 0;
    if (buffer_.size() != chunk_) std::vector<uint8_t>(chunk_).swap(buffer_);
  } else if (buffer_.size() > chunk_ && 2 * held < buffer_.size()) {
    // A large frame was taken: what is left moves to a buffer its size.
    std::vector<uint8_t> smaller(std::max(chunk_, 2 * held));
    std::memcpy(smaller.data(), buffer_.data() + begin_, held);
    buffer_.swap(smaller);
    begin_ = 0;
    end_ = held;
  } else if (begin_ > 0 && buffer_.size() - end_ < chunk_ / 4) {
    // Little room left behind what is held: move it to the front.
    std::memmove(buffer_.data(), buffer_.data() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  if (end_ == buffer_.size()) {
    // Full of one unfinished frame: grow by what arrived, never past the
    // largest frame there can be.
    // (Reserved first: resize alone may take twice what is asked.)
    const size_t largest = kFrameHeaderSize + static_cast<size_t>(maxPayload_);
    const size_t size = std::max(end_ + 1, std::min(2 * buffer_.size(), largest));
    buffer_.reserve(size);
    buffer_.resize(size);
  }
  room = buffer_.size() - end_;
  return buffer_.data() + end_;
}

void FrameReader::Commit(size_t count) { end_ += std::min(count, buffer_.size() - end_); }

FrameReader::Result FrameReader::Next(FrameHeader& header, std::vector<uint8_t>& payload, FrameCheck& why) {
  if (malformed_ != FrameCheck::Ok) {
    why = malformed_;
    return Result::Malformed;
  }
  const size_t held = end_ - begin_;
  if (held < kFrameHeaderSize) return Result::NeedMore;
  FrameHeader decoded;
  const FrameCheck check = DecodeFrameHeader(buffer_.data() + begin_, maxPayload_, decoded);
  if (check != FrameCheck::Ok) {
    malformed_ = why = check;
    return Result::Malformed;
  }
  if (held - kFrameHeaderSize < decoded.length) return Result::NeedMore;
  const uint8_t* body = buffer_.data() + begin_ + kFrameHeaderSize;
  payload.assign(body, body + decoded.length);
  begin_ += kFrameHeaderSize + decoded.length;
  header = decoded;
  return Result::Frame;
}

}  // namespace relayhub
