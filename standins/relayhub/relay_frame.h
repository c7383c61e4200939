// The frame header that precedes every payload on the pipe, and the reader
// that takes frames out of the bytes a connection delivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "payload.h"

namespace relayhub {

constexpr uint32_t kFrameMagic = 0x48525156u;  // "VQRH" in the byte order on the wire
constexpr size_t kFrameHeaderSize = 20;

enum class FrameKind : uint32_t { Request = 1, Reply = 2, OneWay = 3 };

// The hello: a one-way frame of this type, the first a client end sends. The
// service end takes it itself and delivers no hello. Its payload is a u32 of
// flags (none when it is shorter).
constexpr uint32_t kHelloFrameType = 0x4F4C4548u;  // "HELO" in the byte order on the wire
// The client end waited for the service: it did not link at the first
// attempt of its channel, or it lost an earlier link.
constexpr uint32_t kHelloWaited = 1;

struct FrameHeader {
  FrameKind kind;
  uint32_t id;  // request id: non-zero for requests and replies, 0 for one-way
  uint32_t type;
  uint32_t length;
};

enum class FrameCheck { Ok, BadMagic, BadKind, BadId, TooLong, NoMemory };

void EncodeFrameHeader(const FrameHeader& header, uint8_t out[kFrameHeaderSize]);
// Decodes and checks one header; `out` is set only when the result is Ok.
FrameCheck DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], uint32_t maxPayload, FrameHeader& out);
const char* FrameCheckName(FrameCheck check);

// Takes whole frames out of the bytes that arrive, however they are split.
// Memory follows the bytes that arrived, not the length a header announces,
// so a header that announces 16 MiB costs nothing until the payload comes.
//
// Small frames (those that fit in one chunk with their header) are read
// many at a time into the chunk buffer, and each payload is copied out of
// it once: when one is taken, the payloads of the whole frames held from it
// on (up to kGroupBytes of them, at least the one taken) are copied into
// one shared block (see Payload::Slice), and each of them is handed out as
// a slice of it, so a read of many small frames costs one allocation. A
// small payload kept may thus keep at most kGroupBytes of the others alive.
// A large frame (a payload over chunk - 20 bytes: kDirectPayloadDefault
// with the default chunk) is read in place: once its
// header is known, its payload gets a paged buffer reserved for its length
// (see Payload), the bytes of it that came with the header (at most a
// chunk) move there, and every later read goes straight into it, never past
// the frame's end; the chunk buffer is given back meanwhile. Next hands that
// buffer out as the frame's payload, unmoved. After Space() the memory held
// is at most max(chunk, 2 x the bytes held, one more than held), and never
// more than the largest frame. A malformed header, or a payload the system
// has no memory for, stops it for good.
class FrameReader {
 public:
  static constexpr size_t kDefaultChunk = 64 * 1024;
  static constexpr size_t kDirectPayloadDefault = kDefaultChunk - kFrameHeaderSize;
  static constexpr size_t kGroupBytes = 4096;
  enum class Result { Frame, NeedMore, Malformed };

  // `meter` (may be null) counts the payload bytes copied.
  explicit FrameReader(uint32_t maxPayload, size_t chunk = kDefaultChunk, CopyMeter* meter = nullptr);

  // Where the next bytes go, with the room there (at least one byte).
  uint8_t* Space(size_t& room);
  // The memory held once Space() has run (what it would take).
  size_t SpaceSize() const;
  // Gives the buffers back, with every byte held.
  void Clear();
  // `count` bytes (at most the room) were written at Space().
  void Commit(size_t count);
  // The next complete frame, in the order its bytes came; `why` is set on
  // Malformed.
  Result Next(FrameHeader& header, Payload& payload, FrameCheck& why);
  // The whole one-way frames at the front, up to the first frame of
  // another kind, one not whole yet or a malformed header (Next takes or
  // reports those), copied headers and all into one block of plain memory
  // (`run`): a read of many small events costs one copy and one allocation,
  // and no object per frame (ForEachFrame walks them). The number of frames
  // taken; 0 when none is at the front, when frames that Next copied are
  // still to be taken (they come first), or when there is no memory (Next
  // then reports it).
  size_t TakeOneWayRun(Payload& run);

  // Bytes held of frames not taken yet (an unfinished frame once Next has
  // said NeedMore).
  size_t Held() const { return direct_.Held() ? kFrameHeaderSize + direct_.size() : end_ - begin_; }
  // The memory the buffers take.
  size_t Capacity() const { return buffer_.capacity() + direct_.Committed(); }
  // Payloads longer than this are read in place.
  size_t DirectPayload() const { return chunk_ - kFrameHeaderSize; }

 private:
  size_t DirectCommit() const;
  // A whole frame with a well-formed header begins at `at` (in the buffer).
  bool WholeFrameAt(size_t at, FrameHeader& decoded) const;
  bool Group();

  const uint32_t maxPayload_;
  const size_t chunk_;
  CopyMeter* const meter_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // first byte not taken
  size_t end_ = 0;    // one past the last byte that arrived
  FrameHeader directHeader_{};
  Payload direct_;      // the large frame under way (Held() while there is one)
  Payload group_;       // the block of the frames copied and not taken yet
  size_t groupAt_ = 0;  // where the next of them is in it
  size_t groupFrames_ = 0;
  uint8_t scratch_ = 0;  // the room Space gives once out of memory
  FrameCheck malformed_ = FrameCheck::Ok;
};

// Calls each(header, payload) for every frame of a run that
// FrameReader::TakeOneWayRun gave, in order (it checked every header).
template <class Each>
void ForEachFrame(Payload& run, Each each) {
  uint8_t* at = run.data();
  size_t left = run.size();
  FrameHeader header{};
  while (left >= kFrameHeaderSize &&
         DecodeFrameHeader(at, std::numeric_limits<uint32_t>::max(), header) == FrameCheck::Ok &&
         left - kFrameHeaderSize >= header.length) {
    each(header, at + kFrameHeaderSize);
    at += kFrameHeaderSize + header.length;
    left -= kFrameHeaderSize + header.length;
  }
}

}  // namespace relayhub
