/*
 * Parses a minidump held in memory and judges the breadcrumbs in it. Open comes first: it keeps a
 * pointer to the bytes, checks the header and directory, and fills the stream table the other
 * lookups search. Every lookup by type goes through Stream, and its bounds check is At.
 * ReadDumpBreadcrumbs sits on top, combining the breadcrumb stream with the process stream, time
 * stamp and thread list to decide whether the crumbs can be true.
 */
#include "minidump_reader.h"

#include <cstdio>

#include "common/breadcrumbs.h"
#include "vq/little_endian.h"

namespace crash {

namespace {

constexpr uint32_t kSignature = 0x504D444Du;  // "MDMP"
constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectoryEntrySize = 12;
// The exception stream: thread id, alignment, the exception record (code,
// flags, nested record, address, parameter count, alignment, 15 parameters),
// then the context's location.
constexpr size_t kExceptionStreamSize = 168;
constexpr size_t kExceptionCodeAt = 8;
// Code at 8, flags at 12 and the 8-byte nested record at 16 put the address at 24; the 15
// parameters of 8 bytes then run from 40 to 160, where the context's location starts.
constexpr size_t kExceptionAddressAt = 24;
constexpr size_t kExceptionContextAt = 160;
// A thread list entry: id, suspend count, priority class, priority, TEB,
// stack range (start, size, rva), context location.
constexpr size_t kThreadEntrySize = 48;
constexpr size_t kThreadContextAt = 40;

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t LoadLE64(const uint8_t* at) { return static_cast<uint64_t>(vq::LoadLE32(at + 4)) << 32 | vq::LoadLE32(at); }

std::string Bytes(uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

}  // namespace

bool Minidump::Open(const uint8_t* data, size_t size, std::string* error) {
  data_ = data;
  size_ = size;
  streams_.clear();
  if (!data || size < 4 || vq::LoadLE32(data) != kSignature) {
    *error = "not a minidump (no MDMP signature)";
    return false;
  }
  // Checked apart from the signature, so that a file cut to, say, 20 bytes is called truncated and
  // not foreign.
  if (size < kHeaderSize) {
    *error = "truncated: " + Bytes(size) + ", shorter than the minidump header (" + Bytes(kHeaderSize) + ")";
    return false;
  }
  const uint32_t count = vq::LoadLE32(data + 8);
  const uint32_t directory = vq::LoadLE32(data + 12);
  timeDateStamp_ = vq::LoadLE32(data + 20);
  // Summed in 64 bits because both fields come from the file and could wrap in 32. With 3 entries
  // at byte 32 the directory ends at 32 + 36 = 68.
  const uint64_t directoryEnd = static_cast<uint64_t>(directory) +
                                static_cast<uint64_t>(count) * kDirectoryEntrySize;
  if (directoryEnd > size) {
    *error = "truncated: the stream directory of " + std::to_string(count) + " entries ends at byte " +
             std::to_string(directoryEnd) + ", past the file's end (" + Bytes(size) + ")";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = data + directory + static_cast<size_t>(i) * kDirectoryEntrySize;
    const MinidumpStream stream{vq::LoadLE32(entry), vq::LoadLE32(entry + 4), vq::LoadLE32(entry + 8)};
    if (!At(stream.rva, stream.size)) {
      char type[16];
      std::snprintf(type, sizeof type, "0x%X", static_cast<unsigned>(stream.type));
      *error = std::string("truncated: stream ") + type + " of " + Bytes(stream.size) + " at byte " +
               std::to_string(stream.rva) + " runs past the file's end (" + Bytes(size) + ")";
      return false;
    }
    streams_.push_back(stream);
  }
  return true;
}

const uint8_t* Minidump::At(uint64_t rva, uint64_t size) const {
  // Testing rva first keeps size_ - rva from wrapping, and rva + size is never formed. In a
  // 100-byte file, 10 bytes at 90 fit and 11 do not; an empty range at 100 is accepted.
  if (!data_ || rva > size_ || size > size_ - rva) return nullptr;
  return data_ + rva;
}

const uint8_t* Minidump::Stream(uint32_t type, uint32_t* size) const {
  *size = 0;
  for (const MinidumpStream& stream : streams_) {
    if (stream.type != type) continue;
    *size = stream.size;
    return At(stream.rva, stream.size);
  }
  return nullptr;
}

bool Minidump::Exception(MinidumpException* out, std::string* error) const {
  uint32_t size = 0;
  const uint8_t* stream = Stream(kExceptionStream, &size);
  // Leaves error untouched, which is how a caller tells a missing stream from a short one.
  if (!stream) return false;
  if (size < kExceptionStreamSize) {
    *error = "truncated: the exception stream holds " + Bytes(size) + " of " + Bytes(kExceptionStreamSize);
    return false;
  }
  *out = MinidumpException{vq::LoadLE32(stream), vq::LoadLE32(stream + kExceptionCodeAt),
                           LoadLE64(stream + kExceptionAddressAt), vq::LoadLE32(stream + kExceptionContextAt),
                           vq::LoadLE32(stream + kExceptionContextAt + 4)};
  return true;
}

bool Minidump::Threads(std::vector<MinidumpThread>* out, std::string* error) const {
  out->clear();
  uint32_t size = 0;
  const uint8_t* stream = Stream(kThreadListStream, &size);
  if (!stream) return true;
  // Dividing avoids an overflow in count times entry size. A 100-byte list has room for (100 - 4)
  // / 48 = 2 threads, so a count of 3 is refused; spare bytes are allowed.
  if (size < 4 || (size - 4) / kThreadEntrySize < vq::LoadLE32(stream)) {
    *error = "truncated: the thread list holds " + Bytes(size) + ", fewer than its count of threads needs";
    return false;
  }
  const uint32_t count = vq::LoadLE32(stream);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = stream + 4 + static_cast<size_t>(i) * kThreadEntrySize;
    out->push_back({vq::LoadLE32(entry), vq::LoadLE32(entry + kThreadContextAt),
                    vq::LoadLE32(entry + kThreadContextAt + 4)});
  }
  return true;
}

DumpBreadcrumbs ReadDumpBreadcrumbs(const Minidump& dump) {
  DumpBreadcrumbs out;
  uint32_t size = 0;
  const uint8_t* stream = dump.Stream(breadcrumbs::kStreamType, &size);
  if (!stream) return out;
  // Assumed damaged from here on, so every early return below reports that; only the last step
  // sets kIntact.
  out.state = DumpBreadcrumbs::kDamaged;
  if (!ReadBreadcrumbStream(stream, size, &out.crumbs, &out.error, &out.facts.ring)) return out;
  if (const uint8_t* process = dump.Stream(kProcessStreamType, &size)) {
    std::string error;
    if (!ReadProcessStream(process, size, &out.facts.processStartMicros, &error)) {
      out.error = error;
      return out;
    }
  }
  // Widened before multiplying: in 32 bits the product would wrap after 4294 seconds.
  out.facts.dumpMicros = static_cast<uint64_t>(dump.TimeDateStamp()) * 1000000;
  std::vector<MinidumpThread> threads;
  if (!dump.Threads(&threads, &out.error)) return out;
  // Threads also succeeds when there is no list, so a second lookup tells that from a list without
  // threads.
  out.facts.threadsKnown = dump.Stream(kThreadListStream, &size) != nullptr;
  for (const MinidumpThread& thread : threads) out.facts.threadIds.push_back(thread.id);
  for (const Breadcrumb& crumb : out.crumbs) {
    const std::vector<std::string> doubts = BreadcrumbDoubts(crumb, out.facts);
    if (doubts.empty()) continue;
    // Only the first doubt of the first doubtful crumb is reported; the crumbs already read stay
    // in the result.
    out.error = "breadcrumb #" + std::to_string(crumb.sequence) + " cannot be true: " + doubts[0];
    return out;
  }
  out.state = DumpBreadcrumbs::kIntact;
  return out;
}

}  // namespace crash
