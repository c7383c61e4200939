#include "payload.h"

#include <cstring>
#include <new>

namespace relayhub {

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this == &other) return *this;
  Reset();
  bytes_ = other.bytes_;
  size_ = other.size_;
  committed_ = other.committed_;
  capacity_ = other.capacity_;
  paged_ = other.paged_;
  other.bytes_ = nullptr;
  other.size_ = other.committed_ = other.capacity_ = 0;
  other.paged_ = false;
  return *this;
}

void Payload::Reset() {
  if (bytes_ && paged_) pages::Release(bytes_, capacity_);
  if (bytes_ && !paged_) delete[] bytes_;
  bytes_ = nullptr;
  size_ = committed_ = capacity_ = 0;
  paged_ = false;
}

Payload Payload::Allocate(size_t size) {
  Payload payload;
  payload.bytes_ = new (std::nothrow) uint8_t[size ? size : 1];  // default-initialised: no zero-fill
  if (!payload.bytes_) return payload;
  payload.size_ = payload.committed_ = payload.capacity_ = size;
  return payload;
}

Payload Payload::CopyOf(const uint8_t* bytes, size_t size, CopyMeter* meter) {
  Payload payload = Allocate(size);
  if (!payload.Held()) return payload;
  if (size) std::memcpy(payload.bytes_, bytes, size);
  if (meter) meter->Add(size);
  return payload;
}

Payload Payload::Reserve(size_t capacity) {
  Payload payload;
  payload.bytes_ = pages::Reserve(capacity ? capacity : 1);
  if (!payload.bytes_) return payload;
  payload.capacity_ = capacity;
  payload.paged_ = true;
  return payload;
}

bool Payload::Commit(size_t bytes) {
  if (bytes > capacity_) bytes = capacity_;
  if (bytes <= committed_) return true;
  if (paged_ && !pages::Commit(bytes_, committed_, bytes)) return false;
  committed_ = bytes;
  return true;
}

}  // namespace relayhub
