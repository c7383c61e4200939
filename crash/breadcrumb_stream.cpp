/*
 * Turns the bytes of the two user streams back into values and judges them. ReadBreadcrumbStream
 * checks the header before it touches a slot, then hands out the used slots and the ring's slot
 * count and last sequence. ReadProcessStream gives the start time. BreadcrumbDoubts weighs one
 * breadcrumb against such facts, and a fact left at zero or unknown switches off its test.
 */
#include "breadcrumb_stream.h"

#include <algorithm>
#include <cstdio>

#include "common/breadcrumbs.h"
#include "message_payload.h"
#include "vq/little_endian.h"

namespace crash {

bool ReadBreadcrumbStream(const uint8_t* data, size_t size, std::vector<Breadcrumb>* crumbs, std::string* error,
                          BreadcrumbHeader* ring) {
  // Cleared before the first check, so a failed read leaves an empty list; ring is written only on
  // success.
  crumbs->clear();
  if (!data || size > 0xFFFFFFFFu) {
    *error = "no breadcrumb stream";
    return false;
  }
  MessageReader header(data, static_cast<uint32_t>(size));
  uint32_t magic = 0, version = 0, headerSize = 0, slotSize = 0, slotCount = 0, last = 0;
  if (!header.ReadUInt32(magic) || !header.ReadUInt32(version) || !header.ReadUInt32(headerSize) ||
      !header.ReadUInt32(slotSize) || !header.ReadUInt32(slotCount) || !header.ReadUInt32(last)) {
    *error = "breadcrumb stream shorter than its header";
    return false;
  }
  if (magic != breadcrumbs::kMagic) {
    *error = "not a breadcrumb stream (bad magic)";
    return false;
  }
  if (version != breadcrumbs::kVersion) {
    *error = "breadcrumb stream version " + std::to_string(version) + " is not known";
    return false;
  }
  if (headerSize < breadcrumbs::kHeaderSize || slotSize < breadcrumbs::kSlotSize) {
    *error = "breadcrumb stream header or slot smaller than version 1's";
    return false;
  }
  // Worked out in 64 bits, because slot size times slot count from a damaged header could wrap in
  // 32 and pass the test. Version 1 needs 24 + 40 * 64 = 2584 bytes.
  const uint64_t needed = static_cast<uint64_t>(headerSize) + static_cast<uint64_t>(slotSize) * slotCount;
  if (needed > size) {
    *error = "breadcrumb stream holds " + std::to_string(size) + " bytes, its header announces " +
             std::to_string(needed);
    return false;
  }
  for (uint32_t i = 0; i < slotCount; ++i) {
    // Steps by the announced slot size, so fields appended to a slot are skipped. The reads below
    // go unchecked because the size tests above leave at least 40 bytes here and they take 36.
    MessageReader slot(data + headerSize + static_cast<size_t>(slotSize) * i, slotSize);
    Breadcrumb crumb{};
    uint32_t low = 0, high = 0;
    slot.ReadUInt32(crumb.sequence);
    slot.ReadUInt32(crumb.flags);
    slot.ReadUInt32(low);
    slot.ReadUInt32(high);
    slot.ReadUInt32(crumb.tick);
    slot.ReadUInt32(crumb.threadId);
    slot.ReadUInt32(crumb.type);
    slot.ReadUInt32(crumb.code);
    slot.ReadUInt32(crumb.payloadLength);
    crumb.beganMicros = static_cast<uint64_t>(high) << 32 | low;
    crumb.slot = i;
    if (crumb.sequence != 0) crumbs->push_back(crumb);
  }
  // Slot order is not age order once the ring has wrapped: with 64 slots, command 65 lies in slot
  // 0, before command 2 in slot 1.
  std::sort(crumbs->begin(), crumbs->end(),
            [](const Breadcrumb& a, const Breadcrumb& b) { return a.sequence > b.sequence; });
  if (ring) *ring = BreadcrumbHeader{slotCount, last};
  return true;
}

bool ReadProcessStream(const uint8_t* data, size_t size, uint64_t* startMicros, std::string* error) {
  if (!data || size < kProcessStreamSize) {
    *error = "process stream shorter than " + std::to_string(kProcessStreamSize) + " bytes";
    return false;
  }
  // The size test above guarantees the 16 bytes read here; bytes beyond them are ignored.
  if (vq::LoadLE32(data) != kProcessStreamMagic || vq::LoadLE32(data + 4) != 1) {
    *error = "not a process stream of version 1";
    return false;
  }
  *startMicros = static_cast<uint64_t>(vq::LoadLE32(data + 12)) << 32 | vq::LoadLE32(data + 8);
  return true;
}

std::vector<std::string> BreadcrumbDoubts(const Breadcrumb& crumb, const DumpFacts& facts) {
  // The clocks' granularity before the start; after the dump's time stamp,
  // the while a dump of a running process takes under load (the other
  // threads go on meanwhile). A flipped bit of the time's high word is
  // years off, one of the low word's upper half more than an hour.
  constexpr uint64_t kSlackMicros = 1000000;
  constexpr uint64_t kDumpSlackMicros = 300000000;
  constexpr uint32_t kKnownFlags = breadcrumbs::kHasCode | breadcrumbs::kReturned | breadcrumbs::kHung;
  std::vector<std::string> doubts;
  const uint32_t slots = facts.ring.slotCount;
  // Numbers count from 1 and slots from 0, hence the minus one. Testing slots first also avoids a
  // division by zero.
  if (slots && (crumb.sequence - 1) % slots != crumb.slot)
    doubts.push_back("sequence " + std::to_string(crumb.sequence) + " does not belong in slot " +
                     std::to_string(crumb.slot));
  // A command begun while the dump was written may not have filled its slot
  // yet: the one before it in that slot is still there, a ring's turn older.
  const uint32_t behind = facts.ring.lastSequence - crumb.sequence;
  // The first test catches a sequence above the last, where the unsigned difference wraps. With 64
  // slots and last 200, 73 passes (127 behind) and 72 does not.
  if (slots && (crumb.sequence > facts.ring.lastSequence || behind >= 2 * slots))
    doubts.push_back("sequence " + std::to_string(crumb.sequence) + " outside the ring's last " +
                     std::to_string(2 * slots) + " (last " + std::to_string(facts.ring.lastSequence) + ")");
  if (crumb.flags & ~kKnownFlags) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%X", static_cast<unsigned>(crumb.flags));
    doubts.push_back(std::string("unknown flags ") + flags);
  }
  if (crumb.type != 1 && crumb.type != 2) doubts.push_back("unknown type " + std::to_string(crumb.type));
  // The slack is added to the breadcrumb's time, since taking it from an unsigned start time could
  // wrap below zero.
  if (facts.processStartMicros && crumb.beganMicros + kSlackMicros < facts.processStartMicros)
    doubts.push_back("time before the process began");
  if (facts.dumpMicros && crumb.beganMicros > facts.dumpMicros + kDumpSlackMicros)
    doubts.push_back("time after the dump was written");
  const bool running = !(crumb.flags & breadcrumbs::kReturned);
  // Without threadsKnown, an empty thread list would cast doubt on every running command.
  if (running && facts.threadsKnown &&
      std::find(facts.threadIds.begin(), facts.threadIds.end(), crumb.threadId) == facts.threadIds.end())
    doubts.push_back("running on thread " + std::to_string(crumb.threadId) + ", which the dump does not hold");
  return doubts;
}

}  // namespace crash
