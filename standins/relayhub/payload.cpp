#include "payload.h"

#include <cstring>
#include <new>
#include <utility>

#include "vq/sync.h"
#include "vq/thread_annotations.h"

namespace relayhub {

// The head of a shared block: its bytes follow it.
struct SharedBlock {
  std::atomic<uint32_t> holders{1};
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace {

// The paged buffer freed last, kept for the next one that fits in it.
struct KeptBuffer {
  uint8_t* base = nullptr;
  size_t reserved = 0;
  size_t pages = 0;
};

class PageKeeper {
 public:
  // The kept buffer when it has room for `capacity` bytes (it is then no
  // longer kept).
  bool Take(size_t capacity, KeptBuffer& out) EXCLUDES(mutex_) {
    vq::Lock lock(mutex_);
    if (!kept_.base || kept_.reserved < capacity) return false;
    out = kept_;
    kept_ = KeptBuffer();
    return true;
  }
  // Keeps a freed buffer in place of the one kept when it holds more pages;
  // the other is given back to the system.
  void Keep(KeptBuffer freed) EXCLUDES(mutex_) {
    {
      vq::Lock lock(mutex_);
      if (!kept_.base || kept_.pages < freed.pages) std::swap(kept_, freed);
    }
    if (freed.base) pages::Release(freed.base, freed.reserved);
  }
  size_t Pages() EXCLUDES(mutex_) {
    vq::Lock lock(mutex_);
    return kept_.base ? kept_.pages : 0;
  }

 private:
  vq::Mutex mutex_;
  KeptBuffer kept_ GUARDED_BY(mutex_);
};

// Never destroyed: payloads may be freed while the process exits.
PageKeeper& Keeper() {
  static PageKeeper* keeper = new PageKeeper;
  return *keeper;
}

}  // namespace

void Payload::Reset() {
  if (shared_) {
    if (shared_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      shared_->~SharedBlock();
      ::operator delete(shared_);
    }
  } else if (bytes_ && paged_) {
    Keeper().Keep(KeptBuffer{bytes_, reserved_, pages_});
  } else if (bytes_) {
    delete[] bytes_;
  }
  shared_ = nullptr;
  bytes_ = nullptr;
  size_ = committed_ = capacity_ = reserved_ = pages_ = 0;
  paged_ = false;
}

Payload Payload::Allocate(size_t size) {
  Payload payload;
  payload.bytes_ = new (std::nothrow) uint8_t[size ? size : 1];  // default-initialised: no zero-fill
  if (!payload.bytes_) return payload;
  payload.size_ = payload.committed_ = payload.capacity_ = size;
  return payload;
}

Payload Payload::AllocateShared(size_t size) {
  Payload payload;
  void* memory = ::operator new(sizeof(SharedBlock) + (size ? size : 1), std::nothrow);
  if (!memory) return payload;
  payload.shared_ = new (memory) SharedBlock;
  payload.bytes_ = payload.shared_->Bytes();
  payload.size_ = payload.committed_ = payload.capacity_ = size;
  return payload;
}

Payload Payload::Slice(size_t offset, size_t size) const {
  Payload slice;
  if (!shared_ || offset > size_ || size > size_ - offset) return slice;
  shared_->holders.fetch_add(1, std::memory_order_relaxed);
  slice.shared_ = shared_;
  slice.bytes_ = bytes_ + offset;
  slice.size_ = slice.committed_ = slice.capacity_ = size;
  return slice;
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
  KeptBuffer kept;
  if (Keeper().Take(capacity, kept)) {
    payload.bytes_ = kept.base;
    payload.reserved_ = kept.reserved;
    payload.pages_ = kept.pages;
  } else {
    payload.reserved_ = capacity ? capacity : 1;
    payload.bytes_ = pages::Reserve(payload.reserved_);
    if (!payload.bytes_) return Payload();
  }
  payload.capacity_ = capacity;
  payload.paged_ = true;
  return payload;
}

size_t Payload::KeptPages() { return Keeper().Pages(); }

bool Payload::Commit(size_t bytes) {
  if (bytes > capacity_) bytes = capacity_;
  if (bytes <= committed_) return true;
  if (paged_ && bytes > pages_) {
    if (!pages::Commit(bytes_, pages_, bytes)) return false;
    pages_ = bytes;
  }
  committed_ = bytes;
  return true;
}

}  // namespace relayhub
