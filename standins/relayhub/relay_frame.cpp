#include "relay_frame.h"

#include <algorithm>
#include <cstring>

#include "vq/little_endian.h"

namespace relayhub {
namespace {

using vq::LoadLE32;
using vq::StoreLE32;

constexpr size_t kLengthAt = 16;  // where a header holds the payload's length

// What a payload takes of a shared block: an empty one takes a byte, so that
// every payload handed out has an address of its own (the buffer registry
// knows buffers by their address).
size_t GroupRoom(uint32_t length) { return length ? length : 1; }

}  // namespace

void EncodeFrameHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]) {
  StoreLE32(out, kFrameMagic);
  StoreLE32(out + 4, static_cast<uint32_t>(header.kind));
  StoreLE32(out + 8, header.id);
  StoreLE32(out + 12, header.type);
  StoreLE32(out + kLengthAt, header.length);
}

FrameCheck DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], uint32_t maxPayload, FrameHeader& out) {
  if (LoadLE32(in) != kFrameMagic) return FrameCheck::BadMagic;
  const uint32_t kind = LoadLE32(in + 4);
  if (kind < static_cast<uint32_t>(FrameKind::Request) || kind > static_cast<uint32_t>(FrameKind::OneWay))
    return FrameCheck::BadKind;
  const uint32_t id = LoadLE32(in + 8);
  const bool oneWay = kind == static_cast<uint32_t>(FrameKind::OneWay);
  if (oneWay != (id == 0)) return FrameCheck::BadId;
  const uint32_t length = LoadLE32(in + kLengthAt);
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
    case FrameCheck::NoMemory: return "no memory for its payload";
  }
  return "unknown";
}

FrameReader::FrameReader(uint32_t maxPayload, size_t chunk, CopyMeter* meter)
    : maxPayload_(maxPayload), chunk_(std::max(chunk, kFrameHeaderSize)), meter_(meter) {}

// What a large frame's buffer takes at the next Space: it grows, once full,
// to twice what arrived (at least a chunk), never past the frame's end.
size_t FrameReader::DirectCommit() const {
  const size_t filled = direct_.size();
  if (filled < direct_.Committed()) return direct_.Committed();
  return std::min(direct_.Capacity(), std::max(chunk_, 2 * filled));
}

size_t FrameReader::SpaceSize() const {
  if (direct_.Held()) return DirectCommit();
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
  direct_ = Payload();
  group_ = Payload();
  groupAt_ = groupFrames_ = 0;
  begin_ = end_ = 0;
}

uint8_t* FrameReader::Space(size_t& room) {
  if (direct_.Held()) {
    if (malformed_ == FrameCheck::Ok && !direct_.Commit(DirectCommit())) malformed_ = FrameCheck::NoMemory;
    room = direct_.Committed() - direct_.size();
    if (malformed_ != FrameCheck::Ok || room == 0) {
      room = 1;  // Next says why
      return &scratch_;
    }
    return direct_.data() + direct_.size();
  }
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
    // Full of one unfinished frame (only with a header that is not whole
    // yet, as every longer frame is read in place): grow by what arrived,
    // never past the largest frame there can be.
    // (Reserved first: resize alone may take twice what is asked.)
    const size_t largest = kFrameHeaderSize + static_cast<size_t>(maxPayload_);
    const size_t size = std::max(end_ + 1, std::min(2 * buffer_.size(), largest));
    buffer_.reserve(size);
    buffer_.resize(size);
  }
  room = buffer_.size() - end_;
  return buffer_.data() + end_;
}

void FrameReader::Commit(size_t count) {
  if (direct_.Held()) {
    if (malformed_ == FrameCheck::Ok) direct_.SetSize(direct_.size() + count);
    return;
  }
  end_ += std::min(count, buffer_.size() - end_);
}

bool FrameReader::WholeFrameAt(size_t at, FrameHeader& decoded) const {
  return end_ - at >= kFrameHeaderSize &&
         DecodeFrameHeader(buffer_.data() + at, maxPayload_, decoded) == FrameCheck::Ok &&
         end_ - at - kFrameHeaderSize >= decoded.length;
}

// Called with a whole frame at begin_: copies its payload and those of the
// whole frames after it into one block, as long as they fit in kGroupBytes.
// A frame not whole yet or a malformed header ends the group (Next meets them
// in turn).
bool FrameReader::Group() {
  size_t at = begin_;
  size_t bytes = 0;
  size_t frames = 0;
  FrameHeader decoded;
  while (WholeFrameAt(at, decoded) && (frames == 0 || bytes + GroupRoom(decoded.length) <= kGroupBytes)) {
    bytes += GroupRoom(decoded.length);
    ++frames;
    at += kFrameHeaderSize + decoded.length;
  }
  Payload block = Payload::AllocateShared(bytes);
  if (!block.Held()) return false;
  at = begin_;
  size_t offset = 0, copied = 0;
  for (size_t i = 0; i < frames; ++i) {
    const uint32_t length = LoadLE32(buffer_.data() + at + kLengthAt);
    if (length) std::memcpy(block.data() + offset, buffer_.data() + at + kFrameHeaderSize, length);
    copied += length;
    offset += GroupRoom(length);
    at += kFrameHeaderSize + length;
  }
  if (meter_) meter_->Add(copied);  // once for the block: the count is shared
  group_ = std::move(block);
  groupAt_ = 0;
  groupFrames_ = frames;
  return true;
}

size_t FrameReader::TakeOneWayRun(Payload& run) {
  if (direct_.Held() || malformed_ != FrameCheck::Ok || groupFrames_ != 0) return 0;
  size_t at = begin_, frames = 0, copied = 0;
  FrameHeader decoded;
  while (WholeFrameAt(at, decoded) && decoded.kind == FrameKind::OneWay) {
    ++frames;
    copied += decoded.length;
    at += kFrameHeaderSize + decoded.length;
  }
  if (frames == 0) return 0;
  Payload block = Payload::Allocate(at - begin_);
  if (!block.Held()) return 0;
  std::memcpy(block.data(), buffer_.data() + begin_, at - begin_);
  if (meter_) meter_->Add(copied);  // the payloads' bytes, as for the frames Next copies
  begin_ = at;
  run = std::move(block);
  return frames;
}

FrameReader::Result FrameReader::Next(FrameHeader& header, Payload& payload, FrameCheck& why) {
  if (malformed_ != FrameCheck::Ok) {
    why = malformed_;
    return Result::Malformed;
  }
  if (direct_.Held()) {
    if (direct_.size() < direct_.Capacity()) return Result::NeedMore;
    header = directHeader_;
    payload = std::move(direct_);
    return Result::Frame;
  }
  const size_t held = end_ - begin_;
  if (held < kFrameHeaderSize) return Result::NeedMore;
  FrameHeader decoded;
  const FrameCheck check = DecodeFrameHeader(buffer_.data() + begin_, maxPayload_, decoded);
  if (check != FrameCheck::Ok) {
    malformed_ = why = check;
    return Result::Malformed;
  }
  const uint8_t* body = buffer_.data() + begin_ + kFrameHeaderSize;
  const size_t arrived = std::min<size_t>(held - kFrameHeaderSize, decoded.length);
  if (decoded.length > DirectPayload() && arrived < decoded.length) {
    // A large frame: the rest of it is read straight into its own buffer.
    Payload direct = Payload::Reserve(decoded.length);
    if (!direct.Held() || !direct.Commit(arrived)) {
      malformed_ = why = FrameCheck::NoMemory;
      return Result::Malformed;
    }
    if (arrived) std::memcpy(direct.data(), body, arrived);
    if (meter_) meter_->Add(arrived);
    direct.SetSize(arrived);
    direct_ = std::move(direct);
    directHeader_ = decoded;
    std::vector<uint8_t>().swap(buffer_);
    begin_ = end_ = 0;
    return Result::NeedMore;
  }
  if (arrived < decoded.length) return Result::NeedMore;
  if (groupFrames_ == 0 && !Group()) {
    malformed_ = why = FrameCheck::NoMemory;
    return Result::Malformed;
  }
  payload = group_.Slice(groupAt_, decoded.length);
  groupAt_ += GroupRoom(decoded.length);
  if (--groupFrames_ == 0) group_ = Payload();  // the slices keep it
  begin_ += kFrameHeaderSize + decoded.length;
  header = decoded;
  return Result::Frame;
}

}  // namespace relayhub
