// Reads the service's user streams of a minidump: the breadcrumbs (layout in
// common/breadcrumbs.h) and the process stream (below), and tells the
// breadcrumbs that cannot be true. Portable: the dump tool, the tests and the
// fuzz target read with it.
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
  uint32_t slot;  // where in the ring it lay, counting from 0
};

// The commands of the stream, newest first; empty slots are left out. False,
// with error saying what is wrong, when the stream is not a breadcrumb stream
// of a version this reader knows, or is shorter than its header says. Slots
// larger than the known layout (a later version that appended fields) are
// read by their known beginning.
// header, when given, receives the header's slot count and last sequence.
struct BreadcrumbHeader {
  uint32_t slotCount = 0;
  uint32_t lastSequence = 0;
};
bool ReadBreadcrumbStream(const uint8_t* data, size_t size, std::vector<Breadcrumb>* crumbs, std::string* error,
                          BreadcrumbHeader* header = nullptr);

// The process stream, user stream kProcessStreamType of every dump of the
// service, 16 bytes of little-endian u32: magic "VQPS" (0x53505156), version
// (1), then when the process began, in microseconds since 1970-01-01 UTC, low
// word first.
constexpr uint32_t kProcessStreamType = 0x56510002u;
constexpr uint32_t kProcessStreamMagic = 0x53505156u;
constexpr uint32_t kProcessStreamSize = 16;
// False with error when the stream is not one of version 1.
bool ReadProcessStream(const uint8_t* data, size_t size, uint64_t* startMicros, std::string* error);

// What else the dump says, to judge the breadcrumbs by.
struct DumpFacts {
  BreadcrumbHeader ring;            // from the breadcrumb stream
  uint64_t processStartMicros = 0;  // 0: not known
  uint64_t dumpMicros = 0;          // when the dump was written; 0: not known
  bool threadsKnown = false;
  std::vector<uint32_t> threadIds;  // the dump's threads
};

// Why a breadcrumb cannot be true, one phrase each ("unknown type 7"); empty
// when nothing speaks against it: a sequence number that does not belong in
// its slot or lies outside the ring's last 128, unknown flags or type, a
// time before the process began or after the dump was written (1 s allowed
// before, 5 minutes after), and a command still running on a thread the
// dump does not hold (a returned command's thread may have ended since).
std::vector<std::string> BreadcrumbDoubts(const Breadcrumb& crumb, const DumpFacts& facts);

}  // namespace crash
