// Reads the breadcrumb user stream of a minidump (layout in
// common/breadcrumbs.h). Portable: the dump tool and the tests read with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crash {

struct Breadcrumb {
  uint32_t sequence;
  uint32_t flags;  // breadcrumbs::Flags
  uint64_t beganMicros;
  uint32_t tick;
  uint32_t threadId;
  uint32_t type;
  uint32_t code;  // meaningful with breadcrumbs::kHasCode
  uint32_t payloadLength;
};

// The commands of the stream, newest first; empty slots are left out. False,
// with error saying what is wrong, when the stream is not a breadcrumb stream
// of a version this reader knows, or is shorter than its header says. Slots
// larger than the known layout (a later version that appended fields) are
// read by their known beginning.
bool ReadBreadcrumbStream(const uint8_t* data, size_t size, std::vector<Breadcrumb>* crumbs,
                          std::string* error);

}  // namespace crash
