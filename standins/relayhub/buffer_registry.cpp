#include "buffer_registry.h"

#include <new>

namespace relayhub {

uint8_t* BufferRegistry::Alloc(uint32_t size) {
  uint8_t* buffer = new (std::nothrow) uint8_t[size ? size : 1];
  if (!buffer) return nullptr;
  try {
    vq::Lock lock(mutex_);
    sizes_[buffer] = size;
  } catch (const std::bad_alloc&) {
    delete[] buffer;
    return nullptr;
  }
  return buffer;
}

void BufferRegistry::Free(uint8_t* buffer) {
  {
    vq::Lock lock(mutex_);
    if (!sizes_.erase(buffer)) return;
  }
  delete[] buffer;
}

bool BufferRegistry::SizeOf(const uint8_t* buffer, uint32_t& size) {
  vq::Lock lock(mutex_);
  auto it = sizes_.find(buffer);
  if (it == sizes_.end()) return false;
  size = it->second;
  return true;
}

}  // namespace relayhub
