/*
 * Each payload handed out sits in one map under its own data pointer, so a bare pointer is enough
 * to find its size or take it back.
 */
#include "buffer_registry.h"

#include <new>
#include <utility>

namespace relayhub {

uint8_t* BufferRegistry::Alloc(uint32_t size) { return Adopt(Payload::Allocate(size)); }

uint8_t* BufferRegistry::Adopt(Payload payload) {
  // Read before the move below, since the pointer is both the map's key and the result.
  uint8_t* buffer = payload.data();
  if (!buffer) return nullptr;
  try {
    vq::Lock lock(mutex_);
    buffers_.emplace(buffer, std::move(payload));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return buffer;
}

void BufferRegistry::Free(uint8_t* buffer) {
  Payload gone;
  Take(buffer, gone);  // freed here, out of the lock
}

bool BufferRegistry::Take(const uint8_t* buffer, Payload& out) {
  vq::Lock lock(mutex_);
  auto it = buffers_.find(buffer);
  if (it == buffers_.end()) return false;
  // Moved out first, because the erase destroys what the map still holds.
  out = std::move(it->second);
  buffers_.erase(it);
  return true;
}

bool BufferRegistry::SizeOf(const uint8_t* buffer, uint32_t& size) {
  vq::Lock lock(mutex_);
  auto it = buffers_.find(buffer);
  if (it == buffers_.end()) return false;
  size = static_cast<uint32_t>(it->second.size());
  return true;
}

}  // namespace relayhub
