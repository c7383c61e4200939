/*
 * Writes and reads payloads by moving a cursor through one buffer. Writes make room through
 * Reserve, which may replace the buffer, so a pointer from Data or Cursor holds only until the
 * next write. Reads check the bytes remaining first; with no tags in the payload, fields must be
 * read in the order written.
 */
#include "message_payload.h"

#include <cstring>
#include <new>

#include "vq/little_endian.h"

MessageWriter::~MessageWriter() {
  if (!borrowed_) delete[] data_;
}

void MessageWriter::Reserve(uint32_t n) {
  const uint64_t needed = static_cast<uint64_t>(Length()) + n;
  // Doubling starts at 1 because 0 would never grow. With 64 bytes, 60 used and 8 more wanted, 72
  // are needed and the capacity becomes 128.
  uint64_t capacity = size_ == 0 ? 1 : size_;
  while (capacity < needed) capacity *= 2;
  if (capacity <= size_) return;
  if (capacity > 0xFFFFFFFFu) throw std::bad_alloc();
  uint8_t* grown = new uint8_t[static_cast<size_t>(capacity)];
  if (data_) {
    // The whole old capacity moves, not only the bytes written so far.
    std::memcpy(grown, data_, size_);
    // The cursor keeps its offset, worked out while data_ still points at the old buffer.
    cursor_ = grown + (cursor_ - data_);
    if (!borrowed_) delete[] data_;
  } else {
    cursor_ = grown;
  }
  data_ = grown;
  size_ = static_cast<uint32_t>(capacity);
  borrowed_ = false;
}

void MessageWriter::WriteUInt32(uint32_t value) {
  Reserve(4);
  vq::StoreLE32(cursor_, value);
  cursor_ += 4;
}

void MessageWriter::WriteByte(uint8_t value) {
  Reserve(1);
  *cursor_++ = value;
}

void MessageWriter::WriteString(const char* text) {
  const size_t len = std::strlen(text);
  // The terminator needs one byte more, and 0xFFFFFFFF plus one would wrap to 0 in 32 bits.
  if (len >= 0xFFFFFFFFu) throw std::bad_alloc();
  Reserve(static_cast<uint32_t>(len + 1));
  // Copy, then clear the rest of the capacity: the byte after the text, and
  // the buffer's last byte, are always zero.
  const size_t space = static_cast<size_t>(data_ + size_ - cursor_);
  std::memcpy(cursor_, text, len);
  std::memset(cursor_ + len, 0, space - len);
  data_[size_ - 1] = 0;
  cursor_ += len + 1;
}

void MessageWriter::WriteBytes(const void* bytes, uint32_t length) {
  if (length == 0) return;
  Reserve(length);
  std::memcpy(cursor_, bytes, length);
  cursor_ += length;
}

bool MessageReader::ReadUInt32(uint32_t& out) {
  if (Remaining() < 4) return false;
  out = vq::LoadLE32(cursor_);
  cursor_ += 4;
  return true;
}

bool MessageReader::ReadByte(uint8_t& out) {
  if (Remaining() == 0) return false;
  out = *cursor_++;
  return true;
}

bool MessageReader::ReadString(std::string& out) {
  // With nothing left this returns before memchr is given a pointer that may be null.
  if (Offset() >= size_) return false;
  const void* end = std::memchr(cursor_, 0, Remaining());
  if (!end) return false;
  const uint8_t* terminator = static_cast<const uint8_t*>(end);
  out.assign(reinterpret_cast<const char*>(cursor_), static_cast<size_t>(terminator - cursor_));
  cursor_ = terminator + 1;
  return true;
}

bool MessageReader::ReadUInt32Pair(uint32_t& first, uint32_t& second) {
  if (!ReadUInt32(first)) return false;
  return ReadUInt32(second);
}

bool MessageReader::ReadQuad(uint32_t block[4]) {
  if (Remaining() < 16) return false;
  // The results can be ignored: 16 bytes are known to remain.
  for (int i = 0; i < 4; ++i) ReadUInt32(block[i]);
  return true;
}

bool MessageReader::ReadBytes(void* out, uint32_t length) {
  if (Remaining() < length) return false;
  if (length) std::memcpy(out, cursor_, length);
  cursor_ += length;
  return true;
}

bool MessageReader::Skip(uint32_t n) {
  if (Remaining() < n) return false;
  cursor_ += n;
  return true;
}
