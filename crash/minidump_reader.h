// Reads the parts of a minidump file the dump tool needs, from its bytes
// alone: the header, the stream directory, the exception, the thread list and
// the service's own streams. Portable and bounds-checked throughout: a file
// that is cut short or whose directory points past its end is reported as
// truncated, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "breadcrumb_stream.h"

namespace crash {

// Stream types of the minidump format the reader looks at.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;

struct MinidumpStream {
  uint32_t type;
  uint32_t size;
  uint32_t rva;
};

struct MinidumpException {
  uint32_t threadId;
  uint32_t code;
  uint64_t address;
  uint32_t contextSize;  // the faulting thread's context in the file
  uint32_t contextRva;
};

struct MinidumpThread {
  uint32_t id;
  uint32_t contextSize;
  uint32_t contextRva;
};

class Minidump {
 public:
  // False, with error beginning "not a minidump" or "truncated", when the
  // bytes are no minidump or are cut before the end of what the header and
  // the directory describe. Keeps the bytes; they must outlive the object.
  bool Open(const uint8_t* data, size_t size, std::string* error);

  // The first stream of that type: its bytes and size, or null when the
  // dump has none. Open has checked that every stream lies inside the file.
  const uint8_t* Stream(uint32_t type, uint32_t* size) const;
  // size bytes at rva, or null when they do not all lie inside the file.
  const uint8_t* At(uint64_t rva, uint64_t size) const;

  // When the dump was written: the header's seconds since 1970-01-01 UTC
  // (0: not given).
  uint32_t TimeDateStamp() const { return timeDateStamp_; }
  const std::vector<MinidumpStream>& Streams() const { return streams_; }

  // False when there is no exception stream (a dump of a running process).
  // False with error when there is one that is too short.
  bool Exception(MinidumpException* out, std::string* error) const;
  // The threads of the thread list; false with error when the list is
  // shorter than its count says. No list: true, none.
  bool Threads(std::vector<MinidumpThread>* out, std::string* error) const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint32_t timeDateStamp_ = 0;
  std::vector<MinidumpStream> streams_;
};

// The breadcrumbs of a dump, read whole and judged by what else the dump
// says (BreadcrumbDoubts).
struct DumpBreadcrumbs {
  enum State {
    kAbsent,   // the dump has no breadcrumb stream
    kIntact,   // read whole; every command may be true
    kDamaged,  // cannot be read whole, or holds a command that cannot be true
  };
  State state = kAbsent;
  std::vector<Breadcrumb> crumbs;  // newest first; empty when unreadable
  DumpFacts facts;
  std::string error;  // kDamaged: what is wrong
};
DumpBreadcrumbs ReadDumpBreadcrumbs(const Minidump& dump);

}  // namespace crash
