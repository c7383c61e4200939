#include "breadcrumb_stream.h"

#include <algorithm>

#include "common/breadcrumbs.h"
#include "message_payload.h"

namespace crash {

bool ReadBreadcrumbStream(const uint8_t* data, size_t size, std::vector<Breadcrumb>* crumbs,
                          std::string* error) {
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
  const uint64_t needed = static_cast<uint64_t>(headerSize) + static_cast<uint64_t>(slotSize) * slotCount;
  if (needed > size) {
    *error = "breadcrumb stream holds " + std::to_string(size) + " bytes, its header announces " +
             std::to_string(needed);
    return false;
  }
  for (uint32_t i = 0; i < slotCount; ++i) {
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
    if (crumb.sequence != 0) crumbs->push_back(crumb);
  }
  std::sort(crumbs->begin(), crumbs->end(),
            [](const Breadcrumb& a, const Breadcrumb& b) { return a.sequence > b.sequence; });
  return true;
}

}  // namespace crash
