// The bytes of one frame's payload, owned by whoever holds them: a frame
// taken off the pipe, a message waiting for OnMessage, a reply on its way
// to the caller of Send (the buffer registry adopts it), a handler's reply
// waiting to be written. Moving a Payload moves the pointer, never the
// bytes.
//
// Three kinds of memory back it. A plain one is allocated at its full size
// and not zero-filled (AllocBuffer). A shared one is a slice of a plain
// block that several payloads share, freed with the last of them (the small
// frames of one read: one allocation for them all). A paged one reserves
// address space for a length announced by a header and takes memory only
// as Commit asks, so that a large frame's payload is read in place, in
// pieces, and grows without being moved. The last paged buffer freed is kept
// (one per process, with the pages its payload had) for the next one that
// fits in it: the system gives fresh pages one fault at a time, each zeroed,
// which costs a large frame more than its copy would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace relayhub {

// Counts the payload bytes the library copies from one buffer into another
// (for tests and the journal): a frame's bytes read off the pipe and written
// to it are not copies.
class CopyMeter {
 public:
  void Add(size_t bytes) { bytes_ += bytes; }
  uint64_t Bytes() const { return bytes_.load(); }

 private:
  std::atomic<uint64_t> bytes_{0};
};

struct SharedBlock;

class Payload {
 public:
  Payload() = default;
  ~Payload() {
    if (bytes_) Reset();
  }
  // Inline, and nothing to free on an empty one: every frame's payload is
  // moved several times on its way to OnMessage.
  Payload(Payload&& other) noexcept { Take(other); }
  Payload& operator=(Payload&& other) noexcept {
    if (this != &other) {
      if (bytes_) Reset();
      Take(other);
    }
    return *this;
  }
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  // Plain memory of `size` bytes (size 0 still gives a usable byte), not
  // zero-filled; empty when there is no memory.
  static Payload Allocate(size_t size);
  // A plain copy of `size` bytes, counted in `meter` (may be null).
  static Payload CopyOf(const uint8_t* bytes, size_t size, CopyMeter* meter);
  // A block of `size` bytes of plain memory (not zero-filled) to be handed
  // out in slices (see Slice); empty when there is no memory.
  static Payload AllocateShared(size_t size);
  // `size` bytes at `offset` (within its size) of a payload made by
  // AllocateShared, or of a slice of one, as a payload of their own that
  // keeps the block alive: the block is freed with the last payload that
  // holds a part of it. Slices may be freed on any thread.
  Payload Slice(size_t offset, size_t size) const;
  // Address space for `capacity` bytes, of which none is usable yet (see
  // Commit); empty when there is no address space.
  static Payload Reserve(size_t capacity);
  // The paged buffer kept for reuse, with the bytes it holds of memory (for
  // tests); 0 when none is kept.
  static size_t KeptPages();

  // Makes the first `bytes` (at most the capacity) usable; false when the
  // system has no memory for them. Plain memory is usable at once.
  bool Commit(size_t bytes);
  // The bytes usable now (what the payload is counted to take of memory;
  // a reused buffer may hold more pages, up to what its last payload had).
  size_t Committed() const { return committed_; }
  size_t Capacity() const { return capacity_; }
  // The bytes that hold the payload (at most Committed).
  void SetSize(size_t size) { size_ = size < committed_ ? size : committed_; }

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True when there is memory behind it (a payload of size 0 may have some).
  bool Held() const { return bytes_ != nullptr; }
  std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(bytes_, bytes_ + size_); }

 private:
  void Reset();
  // Takes over what `other` holds, which is left empty; this one is empty.
  void Take(Payload& other) noexcept {
    bytes_ = other.bytes_;
    size_ = other.size_;
    committed_ = other.committed_;
    capacity_ = other.capacity_;
    paged_ = other.paged_;
    reserved_ = other.reserved_;
    pages_ = other.pages_;
    shared_ = other.shared_;
    other.shared_ = nullptr;
    other.bytes_ = nullptr;
    other.size_ = other.committed_ = other.capacity_ = other.reserved_ = other.pages_ = 0;
    other.paged_ = false;
  }

  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  size_t committed_ = 0;
  size_t capacity_ = 0;
  bool paged_ = false;
  size_t reserved_ = 0;            // a paged one's address space (at least the capacity)
  size_t pages_ = 0;               // and the bytes of it with memory behind them
  SharedBlock* shared_ = nullptr;  // a shared one's block (bytes_ lies in it)
};

// The system's pages behind a paged Payload (page_memory_win.cpp on
// Windows, page_memory_posix.cpp elsewhere).
namespace pages {
// Address space of `size` bytes with no memory behind it; null on failure.
uint8_t* Reserve(size_t size);
// Memory for [base + from, base + to) of a reservation; false on failure.
bool Commit(uint8_t* base, size_t from, size_t to);
// Gives back a reservation of `size` bytes, with all its memory.
void Release(uint8_t* base, size_t size);
}  // namespace pages

}  // namespace relayhub
