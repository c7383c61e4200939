// The buffers the library hands out (AllocBuffer, replies of Send), with
// their sizes, so FreeBuffer takes back only its own and a handler's reply
// is never read beyond the buffer it came in. A reply of Send is the buffer
// its frame was read into, adopted as it is.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "payload.h"
#include "vq/sync.h"
#include "vq/thread_annotations.h"

namespace relayhub {

class BufferRegistry {
 public:
  // A buffer of size bytes (size 0 gives a usable one-byte buffer), or null.
  uint8_t* Alloc(uint32_t size) EXCLUDES(mutex_);
  // Hands out a payload's own memory (null when it holds none or there is
  // no memory to list it; the payload is then freed).
  uint8_t* Adopt(Payload payload) EXCLUDES(mutex_);
  // Takes back a buffer of ours; does nothing for any other pointer.
  void Free(uint8_t* buffer) EXCLUDES(mutex_);
  // Takes a buffer of ours back without freeing it: its memory, with its
  // size as the payload's (false for any other pointer).
  bool Take(const uint8_t* buffer, Payload& out) EXCLUDES(mutex_);
  // The size a buffer of ours was made with; false for any other pointer.
  bool SizeOf(const uint8_t* buffer, uint32_t& size) EXCLUDES(mutex_);

 private:
  vq::Mutex mutex_;
  std::unordered_map<const uint8_t*, Payload> buffers_ GUARDED_BY(mutex_);
};

}  // namespace relayhub
