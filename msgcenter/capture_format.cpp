/*
 * Turns capture headers, message records and closing records into bytes, and walks such bytes back
 * with checks. Message and closing records share one frame: body length, body, CRC-32 of the body.
 * Reader keeps an offset and a count of accepted records; ReadHeader sets the offset to the first
 * record, and Next moves it on only past a record that passed its checks. The encoders and the
 * reader must agree field by field, so a change to one side needs the same change on the other.
 */
#include "capture_format.h"

#include "message_payload.h"

namespace capture {

namespace {

// The low word goes first: 0x0000000100000002 is written as 2, then 1. ReadUInt64 relies on this
// order.
void WriteUInt64(MessageWriter& w, uint64_t value) {
  w.WriteUInt32(static_cast<uint32_t>(value));
  w.WriteUInt32(static_cast<uint32_t>(value >> 32));
}

bool ReadUInt64(MessageReader& r, uint64_t* value) {
  uint32_t low = 0, high = 0;
  if (!r.ReadUInt32Pair(low, high)) return false;
  *value = static_cast<uint64_t>(high) << 32 | low;
  return true;
}

std::vector<uint8_t> Bytes(const MessageWriter& w) { return std::vector<uint8_t>(w.Data(), w.Data() + w.Length()); }

// Reads a length-prefixed block of bytes.
bool ReadBlock(MessageReader& r, std::vector<uint8_t>* bytes) {
  uint32_t length = 0;
  // The length comes from the file, so it is compared with what remains before the copy; a damaged
  // length neither reads past the body nor causes a huge allocation.
  if (!r.ReadUInt32(length) || r.Remaining() < length) return false;
  bytes->assign(r.Cursor(), r.Cursor() + length);
  return r.Skip(length);
}

}  // namespace

bool PayloadCode(const uint8_t* payload, uint32_t length, uint32_t* code) {
  if (!payload) return false;
  MessageReader reader(payload, length);
  return reader.ReadUInt32(*code);
}

namespace {

// The CRC-32 of every byte value, made by the compiler.
struct CrcTable {
  uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i;
      // One step of the reflected CRC-32. The subtraction yields a mask of all ones when the low
      // bit is set and 0 otherwise, which replaces a branch. For i = 128, seven steps shift it
      // down to 1, and the eighth gives entry 0xEDB88320.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
      entries[i] = crc;
    }
  }
};
constexpr CrcTable kCrcTable;

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t length) {
  // Starting from all ones makes leading zero bytes count. With no data the final inversion gives
  // 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = kCrcTable.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::vector<uint8_t> EncodeHeader(const Header& header) {
  MessageWriter w;
  w.WriteUInt32(header.version);
  w.WriteUInt32(kMagic);
  w.WriteUInt32(kHeaderSize);
  w.WriteUInt32(header.processId);
  WriteUInt64(w, header.startMicros);
  return Bytes(w);
}

std::vector<uint8_t> EncodeRecord(const Record& record) {
  MessageWriter body;
  // The fixed fields take 24 bytes, or 36 with the status, latency and reply length of a request,
  // so 40 covers both.
  body.Reserve(static_cast<uint32_t>(40 + record.payload.size() + record.reply.size()));
  WriteUInt64(body, record.timeMicros);
  body.WriteByte(static_cast<uint8_t>(record.direction));
  // A reply is flagged only on a request, because Next rejects kHasReply without kRequest.
  body.WriteByte(static_cast<uint8_t>((record.hasCode ? kHasCode : 0) | (record.request ? kRequest : 0) |
                                      (record.request && record.hasReply ? kHasReply : 0)));
  body.WriteByte(0);
  body.WriteByte(0);
  body.WriteUInt32(record.type);
  body.WriteUInt32(record.hasCode ? record.code : 0);
  body.WriteUInt32(static_cast<uint32_t>(record.payload.size()));
  body.WriteBytes(record.payload.data(), static_cast<uint32_t>(record.payload.size()));
  if (record.request) {
    body.WriteUInt32(static_cast<uint32_t>(record.status));
    body.WriteUInt32(record.latencyMicros);
    // Without hasReply the length is 0 even if reply holds bytes; Next refuses reply bytes that
    // the flags do not announce.
    const uint32_t replyLength = record.hasReply ? static_cast<uint32_t>(record.reply.size()) : 0;
    body.WriteUInt32(replyLength);
    body.WriteBytes(record.reply.data(), replyLength);
  }
  MessageWriter whole;
  whole.Reserve(body.Length() + 8);
  whole.WriteUInt32(body.Length());
  whole.WriteBytes(body.Data(), body.Length());
  whole.WriteUInt32(Crc32(body.Data(), body.Length()));
  return Bytes(whole);
}

std::vector<uint8_t> EncodeClosing(const Closing& closing) {
  MessageWriter body;
  WriteUInt64(body, closing.timeMicros);
  // This zero sits at body offset 8, where a message has direction 1 or 2, and is how Next
  // recognises the closing record.
  body.WriteByte(0);
  body.WriteByte(0);
  const uint16_t reason = static_cast<uint16_t>(closing.reason);
  body.WriteByte(static_cast<uint8_t>(reason));
  body.WriteByte(static_cast<uint8_t>(reason >> 8));
  body.WriteUInt32(closing.records);
  MessageWriter whole;
  whole.WriteUInt32(body.Length());
  whole.WriteBytes(body.Data(), body.Length());
  whole.WriteUInt32(Crc32(body.Data(), body.Length()));
  return Bytes(whole);
}

bool Reader::ReadHeader(Header* header, std::string* error) {
  // MessageReader takes a 32-bit length, so a larger size is capped; only the header is read
  // through this reader.
  MessageReader r(data_, static_cast<uint32_t>(size_ > 0xFFFFFFFFu ? 0xFFFFFFFFu : size_));
  uint32_t magic = 0, headerSize = 0;
  if (!r.ReadUInt32(header->version) || !r.ReadUInt32(magic) || !r.ReadUInt32(headerSize) ||
      !r.ReadUInt32(header->processId) || !ReadUInt64(r, &header->startMicros)) {
    *error = "not a capture: shorter than its header";
    return false;
  }
  if (magic != kMagic) {
    *error = "not a capture: bad magic";
    return false;
  }
  if (header->version != kVersion) {
    *error = "capture version " + std::to_string(header->version) + " is not known (this reader knows 1)";
    return false;
  }
  // A header larger than 24 bytes is accepted and its extra part skipped: a size of 32 puts the
  // first record at offset 32.
  if (headerSize < kHeaderSize || headerSize > size_) {
    *error = "capture header size " + std::to_string(headerSize) + " is wrong";
    return false;
  }
  offset_ = headerSize;
  return true;
}

Reader::Result Reader::Next(Record* record, std::string* error) {
  // After kBad or the closing record, further calls return kEnd and leave error alone, so a caller
  // has to act on the first kBad it gets.
  if (stopped_) return kEnd;
  if (offset_ == size_) return kEnd;
  const std::string where = "record " + std::to_string(count_ + 1) + " at offset " + std::to_string(offset_) + ": ";
  const auto bad = [&](const std::string& what) {
    *error = where + what;
    stopped_ = true;
    return kBad;
  };
  const size_t left = size_ - offset_;
  if (left < 4) return bad("truncated (no room for its length)");
  MessageReader head(data_ + offset_, 4);
  uint32_t bodyLength = 0;
  head.ReadUInt32(bodyLength);
  if (bodyLength > kMaxBodyLength) return bad("length " + std::to_string(bodyLength) + " is too large");
  // left is at least 4 here, so the subtraction cannot wrap. A body of 16 bytes needs left to be
  // 24 or more: length, body and checksum.
  if (left - 4 < static_cast<size_t>(bodyLength) + 4) return bad("truncated");
  const uint8_t* body = data_ + offset_ + 4;
  MessageReader tail(body + bodyLength, 4);
  uint32_t crc = 0;
  tail.ReadUInt32(crc);
  // Checked before the fields are parsed, so the messages below concern a body that matches its
  // checksum.
  if (crc != Crc32(body, bodyLength)) return bad("checksum mismatch (damaged)");

  // The closing record: a zero where a message has its direction.
  if (bodyLength > 8 && body[8] == 0) return ReadClosing(body, bodyLength, where, error);

  MessageReader r(body, bodyLength);
  // Filled locally and moved out at the end, so a bad record leaves the caller's *record as it
  // was.
  Record out;
  uint8_t direction = 0, flags = 0, zero1 = 0, zero2 = 0;
  if (!ReadUInt64(r, &out.timeMicros) || !r.ReadByte(direction) || !r.ReadByte(flags) || !r.ReadByte(zero1) ||
      !r.ReadByte(zero2) || !r.ReadUInt32(out.type) || !r.ReadUInt32(out.code) || !ReadBlock(r, &out.payload))
    return bad("body shorter than its fields");
  if (direction != static_cast<uint8_t>(Direction::kReceived) && direction != static_cast<uint8_t>(Direction::kSent))
    return bad("unknown direction " + std::to_string(direction));
  if (flags & ~(kHasCode | kRequest | kHasReply)) return bad("unknown flags");
  if (zero1 != 0 || zero2 != 0) return bad("reserved bytes not 0");
  if ((flags & kHasReply) && !(flags & kRequest)) return bad("a reply without a request");
  out.direction = static_cast<Direction>(direction);
  out.hasCode = (flags & kHasCode) != 0;
  out.request = (flags & kRequest) != 0;
  out.hasReply = (flags & kHasReply) != 0;
  if (out.request) {
    uint32_t status = 0;
    if (!r.ReadUInt32(status) || !r.ReadUInt32(out.latencyMicros) || !ReadBlock(r, &out.reply))
      return bad("body shorter than its reply fields");
    out.status = static_cast<VqResult>(status);
    if (!out.hasReply && !out.reply.empty()) return bad("reply bytes without a reply");
  }
  if (r.Remaining() != 0) return bad("body longer than its fields");
  *record = std::move(out);
  // Both change only once the record is accepted. A 24-byte body moves the offset by 32, to the
  // next length field.
  offset_ += 4 + static_cast<size_t>(bodyLength) + 4;
  ++count_;
  return kRecord;
}

Reader::Result Reader::ReadClosing(const uint8_t* body, uint32_t bodyLength, const std::string& where,
                                   std::string* error) {
  const auto bad = [&](const std::string& what) {
    *error = where + what;
    stopped_ = true;
    return kBad;
  };
  if (bodyLength != kClosingBodyLength) return bad("closing record of length " + std::to_string(bodyLength));
  MessageReader r(body, bodyLength);
  Closing closing;
  uint8_t kind = 0, zero = 0, low = 0, high = 0;
  if (!ReadUInt64(r, &closing.timeMicros) || !r.ReadByte(kind) || !r.ReadByte(zero) || !r.ReadByte(low) ||
      !r.ReadByte(high) || !r.ReadUInt32(closing.records))
    return bad("closing record shorter than its fields");
  if (zero != 0) return bad("closing record with unknown flags");
  // count_ covers message records only, so the closing record does not count itself.
  if (closing.records != count_)
    return bad("closing record counts " + std::to_string(closing.records) + " records, the file holds " +
               std::to_string(count_));
  closing.reason = static_cast<CloseReason>(static_cast<uint16_t>(low | high << 8));
  // Next has already checked that the frame fits, so end is at most size_ and the difference below
  // cannot wrap.
  const size_t end = offset_ + 4 + static_cast<size_t>(bodyLength) + 4;
  if (end != size_) return bad(std::to_string(size_ - end) + " bytes after the closing record");
  offset_ = end;
  closing_ = closing;
  closed_ = true;
  stopped_ = true;
  return kEnd;
}

std::string EndNote(const Reader& reader) {
  // Null also after Next returned kBad, so the text below fits only a walk that ended with kEnd.
  const Closing* closing = reader.Closed();
  if (!closing)
    return "no closing record: the capture ended abruptly (the service was killed or crashed), unless the "
           "service is still writing it";
  // CloseReason can hold any 16-bit value read from a file; one without a case, such as 7, leaves
  // the switch and is reported by number.
  switch (closing->reason) {
    case CloseReason::kStopped:
    case CloseReason::kRotated: return std::string();
    case CloseReason::kWriteFailed:
      return "a write failed here: the records after it are lost until the next file of the capture";
  }
  return "the capture ended for a reason this reader does not know (" +
         std::to_string(static_cast<unsigned>(closing->reason)) + ")";
}

}  // namespace capture
