// The crash breadcrumbs: the last 64 commands handed to a dispatcher, kept in
// one fixed ring that is written without locks or allocation on the command
// path and copied into the minidump, as it lies in memory, as a user stream.
//
// Stream layout (user stream type kBreadcrumbStreamType; every field a
// little-endian u32):
//   header, 24 bytes: magic "VQBC" (0x43425156), version (1), header size
//     (24), slot size (40), slot count (64), the sequence number of the last
//     command begun (0: none yet)
//   slot count slots of slot size bytes, each:
//     sequence      the command's number, counting from 1; 0 while the slot
//                   is empty or being written
//     flags         kHasCode, kReturned, kHung (below)
//     time low,
//     time high     when the command began: microseconds since 1970-01-01 UTC
//     tick          when it began, in milliseconds of the monotonic clock
//                   (wraps after 49 days; only differences mean anything)
//     thread id     the thread that dispatched it
//     type          message type (1 downloads, 2 playback)
//     code          command code, when kHasCode
//     payload length
//     reserved      0
// No payload bytes are kept: the dump leaves the machine with the uploader,
// and payloads carry titles and paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace breadcrumbs {

constexpr uint32_t kStreamType = 0x56510001u;  // above the system's reserved stream types
constexpr uint32_t kMagic = 0x43425156u;       // "VQBC"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kSlotCount = 64;
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kSlotSize = 40;
// A call not returned this long after it began is reported as hung.
constexpr uint32_t kHungAfterMs = 10000;

enum Flags : uint32_t {
  kHasCode = 1,   // the payload began with a command code
  kReturned = 2,  // the dispatcher (and so the engine call) returned
  kHung = 4,      // reported as hung; stays set if it returns later
};

using Word = std::atomic<uint32_t>;
static_assert(sizeof(Word) == 4, "a slot word is stored as 4 bytes");

struct Slot {
  Word sequence{0};
  Word flags{0};
  Word timeLow{0};
  Word timeHigh{0};
  Word tick{0};
  Word threadId{0};
  Word type{0};
  Word code{0};
  Word payloadLength{0};
  Word reserved{0};
};
static_assert(sizeof(Slot) == kSlotSize, "slot layout");

// A command that has run for kHungAfterMs or longer without returning.
struct HungCall {
  uint32_t sequence;
  uint32_t type;
  bool hasCode;
  uint32_t code;
  uint32_t threadId;
  uint64_t beganMicros;  // since 1970-01-01 UTC
  uint32_t runningMs;
};

class Ring {
 public:
  constexpr Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Records a command as it is handed to its dispatcher and returns its
  // sequence number for Returned. Lock-free, allocates nothing.
  uint32_t Begin(uint32_t type, const uint8_t* payload, uint32_t payloadLength, uint32_t threadId,
                 uint64_t nowMicros, uint32_t nowTick);
  // Marks the command as returned, unless 64 newer ones have taken its slot.
  // (With more than 64 commands in flight at once, two share a slot and the
  // later one is kept.)
  void Returned(uint32_t sequence);
  // The commands that have run for kHungAfterMs or longer at nowTick and
  // were not reported before; each is marked kHung so it is reported once.
  // A call pushed out of the ring by 64 newer commands is no longer watched.
  std::vector<HungCall> TakeNewlyHung(uint32_t nowTick);
  // Milliseconds from nowTick until the first running, unreported command
  // reaches kHungAfterMs (0: one has already); kNoneWatched when none runs.
  uint32_t MillisUntilHung(uint32_t nowTick) const;
  static constexpr uint32_t kNoneWatched = 0xFFFFFFFFu;

  // Bytes of the dump stream: the ring is copied as it lies in memory.
  static constexpr uint32_t StreamSize() { return kHeaderSize + kSlotCount * kSlotSize; }

 private:
  const uint32_t magic_ = kMagic;
  const uint32_t version_ = kVersion;
  const uint32_t headerSize_ = kHeaderSize;
  const uint32_t slotSize_ = kSlotSize;
  const uint32_t slotCount_ = kSlotCount;
  Word lastSequence_{0};
  Slot slots_[kSlotCount];
};

// The service's ring, written by the message routing, read by the hung-call
// check and copied into the dump by the crash handler. Constant-initialised.
extern Ring g_ring;

// The same calls on g_ring with this thread's id and the clocks' current
// readings.
uint32_t BeginCommand(uint32_t type, const uint8_t* payload, uint32_t payloadLength);
void CommandReturned(uint32_t sequence);

// The platform's side: this thread's id, and the two clocks.
uint32_t CurrentThreadId();
uint64_t WallClockMicros();
uint32_t MonotonicMillis();

}  // namespace breadcrumbs
