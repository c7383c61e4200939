// The link capture file (.vqcap): what crossed the call-center channel, one
// record per message, written by the service when [Capture] enabled=true.
//
// Layout, every number little-endian:
//   header, 24 bytes:
//     u32 version (1)  first, so a reader can tell a later layout at once
//     u32 magic "VQCP" (0x50435156)
//     u32 header size (24; a reader skips what it does not know)
//     u32 process id of the service
//     u64 start time: microseconds since 1970-01-01 UTC
//   records, each:
//     u32 body length, then the body, then u32 CRC-32 (IEEE) of the body
//     body:
//       u64 time: microseconds since 1970-01-01 UTC, when the message
//           arrived (received) or its send began (sent)
//       u8  direction: 1 received from the client, 2 sent to the client
//       u8  flags: 1 has a command or event code (types 1 and 2 only), 2 a request (the sender
//           had asked for a reply), 4 a reply came back (or was stored)
//       u16 0
//       u32 message type
//       u32 code (the payload's first u32; 0 without flag 1)
//       u32 payload length, then the payload
//       with flag 2 only:
//         u32 status: of the send (sent), of the handler (received)
//         u32 latency in microseconds: from arrival to the handler's return,
//             or from the send's start to its return
//         u32 reply length, then the reply (length 0 without flag 4)
//   the closing record, last in every file the recorder ended itself, framed
//   as every record (length 16, body, CRC-32), body:
//       u64 time: microseconds since 1970-01-01 UTC, when the file was closed
//       u8  0 (where a message record has its direction)
//       u8  0
//       u16 why the file ended: 1 the capture stopped (the service ended),
//           2 the file was full and the next one took over, 3 a write failed
//           (the file was cut back to its last whole record; records are
//           lost until a later file starts); a reader takes other values
//           as an end of a kind it does not know
//       u32 the number of message records in the file before it
//   Nothing follows it. A file without one ended abruptly: the service was
//   killed or crashed while the file was open. Files written before the
//   closing record existed have none either, and read as ended abruptly; a
//   reader that predates it stops at it as at an unknown direction, after
//   every message record. The version stays 1: the records before it are
//   laid out as they always were.
// A record is written when its exchange is complete, so a reply's events
// can come before the request's record; the time stamps give the order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vq/basic_types.h"

namespace capture {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kMagic = 0x50435156u;  // "VQCP"
constexpr uint32_t kHeaderSize = 24;
// No record body is longer: a frame's payload and its reply, each at most
// the call-center library's 16 MiB, and the fixed fields.
constexpr uint32_t kMaxBodyLength = 2u * 16u * 1024u * 1024u + 64u;

enum class Direction : uint8_t { kReceived = 1, kSent = 2 };

enum RecordFlags : uint8_t { kHasCode = 1, kRequest = 2, kHasReply = 4 };

enum class CloseReason : uint16_t { kStopped = 1, kRotated = 2, kWriteFailed = 3 };

// The closing record's body length, and its whole size in the file.
constexpr uint32_t kClosingBodyLength = 16;
constexpr uint32_t kClosingSize = 4 + kClosingBodyLength + 4;

struct Closing {
  uint64_t timeMicros = 0;
  CloseReason reason = CloseReason::kStopped;
  uint32_t records = 0;
};

struct Header {
  uint32_t version = kVersion;
  uint32_t processId = 0;
  uint64_t startMicros = 0;
};

struct Record {
  uint64_t timeMicros = 0;
  Direction direction = Direction::kReceived;
  uint32_t type = 0;
  bool hasCode = false;
  uint32_t code = 0;
  std::vector<uint8_t> payload;
  bool request = false;
  VqResult status = 0;
  uint32_t latencyMicros = 0;
  bool hasReply = false;
  std::vector<uint8_t> reply;
};

// The code of a payload: its first u32, when it has four bytes.
bool PayloadCode(const uint8_t* payload, uint32_t length, uint32_t* code);

std::vector<uint8_t> EncodeHeader(const Header& header);
// One whole record: length, body and checksum. Throws std::bad_alloc.
std::vector<uint8_t> EncodeRecord(const Record& record);
// The closing record, length and checksum included: kClosingSize bytes.
std::vector<uint8_t> EncodeClosing(const Closing& closing);

uint32_t Crc32(const uint8_t* data, size_t length);

// Walks a capture held in memory. ReadHeader first, then Next until it
// returns something other than kRecord. A damaged or truncated record stops
// the walk with kBad and a message that names the record and its offset;
// every record before it has been returned. kEnd comes at the closing record
// (Closed() then tells why the file ended) or at the end of a file that has
// none (Closed() is null: the capture ended abruptly). A closing record that
// counts other than the records before it, or bytes after it, are kBad.
class Reader {
 public:
  enum Result { kRecord, kEnd, kBad };

  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ReadHeader(Header* header, std::string* error);
  Result Next(Record* record, std::string* error);
  // Records returned so far.
  uint32_t Count() const { return count_; }
  // The closing record, once Next has returned kEnd at it; null otherwise.
  const Closing* Closed() const { return closed_ ? &closing_ : nullptr; }

 private:
  Result ReadClosing(const uint8_t* body, uint32_t bodyLength, const std::string& where, std::string* error);

  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  uint32_t count_ = 0;
  bool stopped_ = false;
  bool closed_ = false;
  Closing closing_;
};

// A line that says how a capture read by `reader` (after its last Next)
// ended, when that is worth saying: it ended abruptly (or is still being
// written: the reader cannot tell), or a write failed;
// empty when the capture stopped or went on in the next file as it should.
std::string EndNote(const Reader& reader);

}  // namespace capture
