#include "common/breadcrumbs.h"

#include <chrono>
#include <cstddef>

#include "vq/little_endian.h"

namespace breadcrumbs {

static_assert(Word::is_always_lock_free, "the ring is written without locks");
static_assert(sizeof(Ring) == Ring::StreamSize(), "the ring is its own stream image");

Ring g_ring;

uint32_t Ring::Begin(uint32_t type, const uint8_t* payload, uint32_t payloadLength, uint32_t threadId,
                     uint64_t nowMicros, uint32_t nowTick) {
  const uint32_t sequence = lastSequence_.fetch_add(1) + 1;
  Slot& slot = slots_[(sequence - 1) % kSlotCount];
  // Empty while it is filled, so a reader never takes half of two commands
  // for one.
  slot.sequence.store(0);
  uint32_t flags = 0;
  uint32_t code = 0;
  if (payload && payloadLength >= 4) {
    code = vq::LoadLE32(payload);
    flags |= kHasCode;
  }
  slot.flags.store(flags);
  slot.timeLow.store(static_cast<uint32_t>(nowMicros));
  slot.timeHigh.store(static_cast<uint32_t>(nowMicros >> 32));
  slot.tick.store(nowTick);
  slot.threadId.store(threadId);
  slot.type.store(type);
  slot.code.store(code);
  slot.payloadLength.store(payloadLength);
  slot.sequence.store(sequence);
  return sequence;
}

void Ring::Returned(uint32_t sequence) {
  Slot& slot = slots_[(sequence - 1) % kSlotCount];
  if (slot.sequence.load() == sequence) slot.flags.fetch_or(kReturned);
}

std::vector<HungCall> Ring::TakeNewlyHung(uint32_t nowTick) {
  std::vector<HungCall> hung;
  for (Slot& slot : slots_) {
    const uint32_t sequence = slot.sequence.load();
    if (sequence == 0) continue;
    const uint32_t flags = slot.flags.load();
    if (flags & (kReturned | kHung)) continue;
    // Signed: a command begun on another thread after nowTick was read has
    // run for less than nothing, not for 49 days.
    const int32_t running = static_cast<int32_t>(nowTick - slot.tick.load());
    if (running < static_cast<int32_t>(kHungAfterMs)) continue;
    HungCall call{sequence,
                  slot.type.load(),
                  (flags & kHasCode) != 0,
                  slot.code.load(),
                  slot.threadId.load(),
                  static_cast<uint64_t>(slot.timeHigh.load()) << 32 | slot.timeLow.load(),
                  static_cast<uint32_t>(running)};
    // Taken only if the slot still holds that command and it has neither
    // returned nor been taken meanwhile.
    uint32_t expected = flags;
    if (slot.sequence.load() != sequence || !slot.flags.compare_exchange_strong(expected, flags | kHung)) continue;
    hung.push_back(call);
  }
  return hung;
}

uint32_t Ring::MillisUntilHung(uint32_t nowTick) const {
  uint32_t soonest = kNoneWatched;
  for (const Slot& slot : slots_) {
    if (slot.sequence.load() == 0 || (slot.flags.load() & (kReturned | kHung))) continue;
    // Signed, as in TakeNewlyHung: a command begun after nowTick was read
    // has not run yet.
    int32_t running = static_cast<int32_t>(nowTick - slot.tick.load());
    if (running < 0) running = 0;
    const uint32_t left = running >= static_cast<int32_t>(kHungAfterMs)
                              ? 0
                              : kHungAfterMs - static_cast<uint32_t>(running);
    if (left < soonest) soonest = left;
  }
  return soonest;
}

uint32_t BeginCommand(uint32_t type, const uint8_t* payload, uint32_t payloadLength) {
  return g_ring.Begin(type, payload, payloadLength, CurrentThreadId(), WallClockMicros(), MonotonicMillis());
}

void CommandReturned(uint32_t sequence) { g_ring.Returned(sequence); }

uint64_t WallClockMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

uint32_t MonotonicMillis() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace breadcrumbs
