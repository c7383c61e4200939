// A link capture as people and tools read it, and what a replay compares.
// Decoding goes through the one description of every message (protocol/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture_format.h"
#include "protocol.h"

namespace vqctl {

// One line: time, "in" (from the client) or "out" (to the client), type,
// code when the message has one, the decoded fields, and for a request
// "| reply <decoded>" or "| no reply", the status when it is not 0, and
// the latency:
//   2026-12-24 10:40:11.587596 UTC in type=2 code=10 set-volume volume=0.5 | reply result=0x00000000 | 912 us
// A message without a description shows its payload as hex.
// Texts are read by `text`.
std::string CaptureRecordText(const capture::Record& record,
                              const vq::protocol::TextDecoder& text = vq::protocol::AsciiText());
// The same as one JSON object, with the payload and reply as hex as well.
std::string CaptureRecordJson(const capture::Record& record,
                              const vq::protocol::TextDecoder& text = vq::protocol::AsciiText());

// The messages the client sent, in the order they arrived.
std::vector<capture::Record> ClientMessages(const std::vector<capture::Record>& records);

// Empty when a reply now (hasReply, bytes) is the recorded one; otherwise
// what differs, both replies decoded.
std::string ReplyDifference(const capture::Record& recorded, bool hasReply, const std::vector<uint8_t>& reply,
                            const vq::protocol::TextDecoder& text = vq::protocol::AsciiText());

}  // namespace vqctl
