// The payload encoding shared with the main client: little-endian u32 values,
// single bytes and zero-terminated narrow strings, with no header, tags or
// alignment. A MessageWriter builds one outgoing payload in a buffer it owns
// (or, until it outgrows it, in one the caller lends it);
// a MessageReader walks one incoming payload that it borrows.
#pragma once

#include <cstdint>
#include <string>

class MessageWriter {
 public:
  MessageWriter() = default;
  // Writes into the caller's `size` bytes at `storage` (which must outlive
  // the writer) until they are too few; then it moves what it wrote to a
  // buffer of its own, as it grows. A payload that fits costs no allocation.
  MessageWriter(uint8_t* storage, uint32_t size) : data_(storage), cursor_(storage), size_(size), borrowed_(true) {}
  ~MessageWriter();
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  // Afterwards at least n bytes of capacity lie at and behind the cursor.
  // Throws std::bad_alloc when the buffer cannot grow; the writer is unchanged.
  void Reserve(uint32_t n);
  void WriteUInt32(uint32_t value);
  void WriteByte(uint8_t value);
  void WriteString(const char* text);
  // Appends length raw bytes (the image of a record or block).
  void WriteBytes(const void* bytes, uint32_t length);

  const uint8_t* Data() const { return data_; }
  uint32_t Length() const { return static_cast<uint32_t>(cursor_ - data_); }
  uint32_t Capacity() const { return size_; }
  // The cursor, for callers that fill reserved bytes in place (WriteSign).
  uint8_t* Cursor() { return cursor_; }
  void Advance(uint32_t n) { cursor_ += n; }

 private:
  uint8_t* data_ = nullptr;
  uint8_t* cursor_ = nullptr;
  uint32_t size_ = 0;
  bool borrowed_ = false;  // data_ is the caller's
};

class MessageReader {
 public:
  // Borrows the payload: the reader never frees it.
  MessageReader(const uint8_t* payload, uint32_t length) : data_(payload), cursor_(payload), size_(length) {}

  // Each single read returns false, changing neither its output nor the
  // cursor, when the payload holds too few bytes.
  bool ReadUInt32(uint32_t& out);
  bool ReadByte(uint8_t& out);
  // Fails unless the terminating zero lies inside the payload.
  bool ReadString(std::string& out);
  // first, then second; fails when either is missing. When only second is
  // missing, first keeps what it read and the cursor stays behind it.
  bool ReadUInt32Pair(uint32_t& first, uint32_t& second);
  // Four values into block, all or nothing.
  bool ReadQuad(uint32_t block[4]);
  // Copies length raw bytes, all or nothing.
  bool ReadBytes(void* out, uint32_t length);
  // Moves past n bytes when that many remain.
  bool Skip(uint32_t n);

  uint32_t Remaining() const { return static_cast<uint32_t>(data_ + size_ - cursor_); }
  uint32_t Offset() const { return static_cast<uint32_t>(cursor_ - data_); }
  const uint8_t* Cursor() const { return cursor_; }

 private:
  const uint8_t* data_;
  const uint8_t* cursor_;
  uint32_t size_;
  // Always true: the payload belongs to the message, never to the reader.
  [[maybe_unused]] uint32_t borrowed_ = 1;
};
