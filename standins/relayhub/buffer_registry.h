// The buffers the library hands out (AllocBuffer, replies of Send), with
// their sizes, so FreeBuffer takes back only its own and a handler's reply
// is never read beyond the buffer it came in.
#pragma once

#include <cstdint>
#include "vq/sync.h"
#include <unordered_map>

namespace relayhub {

class BufferRegistry {
 public:
  // A buffer of size bytes (size 0 gives a usable one-byte buffer), or null.
  uint8_t* Alloc(uint32_t size);
  // Takes back a buffer of ours; does nothing for any other pointer.
  void Free(uint8_t* buffer);
  // The size a buffer of ours was made with; false for any other pointer.
  bool SizeOf(const uint8_t* buffer, uint32_t& size);

 private:
  vq::Mutex mutex_;
  std::unordered_map<const uint8_t*, uint32_t> sizes_ GUARDED_BY(mutex_);
};

}  // namespace relayhub
