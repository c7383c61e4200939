/*
 * Turns capture records into a text line or a JSON object, and finds and compares what a replay
 * needs. Both forms decode the payload by its type and direction first; the description found that
 * way then decodes the reply, so a message without one falls back to hex. A replay takes its
 * messages from ClientMessages and hands each new reply to ReplyDifference, which words both
 * replies by the recorded message. Nothing is kept between calls.
 */
#include "capture_text.h"

#include <algorithm>
#include <cstdio>

#include "dump_text.h"
#include "protocol.h"
#include "vq/hex_text.h"

namespace vqctl {

namespace {

using vq::protocol::Decoded;

// The capture names directions from the service's side: a received message is one that went to the
// service, and all others went to the client.
Decoded DecodeMessage(const capture::Record& record) {
  const auto direction = record.direction == capture::Direction::kReceived ? vq::protocol::Direction::kToService
                                                                           : vq::protocol::Direction::kToClient;
  return vq::protocol::Decode(record.type, direction, record.payload.data(),
                              static_cast<uint32_t>(record.payload.size()));
}

// The reply decoded as its message's reply, or as hex when the message is unknown.
std::string ReplyText(const Decoded& message, const std::vector<uint8_t>& reply,
                      const vq::protocol::TextDecoder& text) {
  // Must come first, since decoding a reply dereferences the message's description.
  if (!message.message) return "[" + vq::HexText(reply.data(), reply.size(), vq::HexCase::kUpper, ' ') + "]";
  return vq::protocol::FormatText(vq::protocol::DecodeReply(*message.message, reply.data(),
                                                            static_cast<uint32_t>(reply.size())),
                                  text);
}

// The code is added only when a description was found and the message has one, as in "type=2
// code=10 " before the decoded fields.
std::string MessageText(const capture::Record& record, const Decoded& decoded,
                        const vq::protocol::TextDecoder& strings) {
  std::string text = "type=" + std::to_string(record.type);
  if (decoded.message && decoded.hasCode) text += " code=" + std::to_string(decoded.code);
  text += " " + vq::protocol::FormatText(decoded, strings);
  // Without a description, the bytes themselves.
  if (!decoded.message && !record.payload.empty())
    text += " payload=[" + vq::HexText(record.payload.data(), record.payload.size(), vq::HexCase::kUpper, ' ') + "]";
  return text;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  return vq::HexText(bytes.data(), bytes.size(), vq::HexCase::kLower);
}

}  // namespace

std::string CaptureRecordText(const capture::Record& record, const vq::protocol::TextDecoder& text) {
  const Decoded decoded = DecodeMessage(record);
  std::string line = UtcMicrosText(record.timeMicros) +
                     (record.direction == capture::Direction::kReceived ? " in " : " out ") +
                     MessageText(record, decoded, text);
  // One-way messages end here, as reply, status and latency belong to requests.
  if (!record.request) return line;
  line += record.hasReply ? " | reply " + ReplyText(decoded, record.reply, text) : std::string(" | no reply");
  if (record.status != 0) {
    // The text takes 20 characters and a NUL, so it fits.
    char status[32];
    std::snprintf(status, sizeof status, " (status 0x%08X)", static_cast<unsigned>(record.status));
    line += status;
  }
  return line + " | " + std::to_string(record.latencyMicros) + " us";
}

std::string CaptureRecordJson(const capture::Record& record, const vq::protocol::TextDecoder& text) {
  const Decoded decoded = DecodeMessage(record);
  // The parts put in here are fixed words, numbers and hex digits, which need no escaping; decoded
  // texts come in through FormatJson.
  std::string json = "{\"time_us\":" + std::to_string(record.timeMicros) + ",\"direction\":\"" +
                     (record.direction == capture::Direction::kReceived ? "in" : "out") +
                     "\",\"message\":" + vq::protocol::FormatJson(decoded, text) + ",\"payload_hex\":\"" +
                     Hex(record.payload) + "\",\"request\":" + (record.request ? "true" : "false");
  if (record.request) {
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(record.status));
    json += ",\"status\":\"" + std::string(status) + "\"" +
            ",\"latency_us\":" + std::to_string(record.latencyMicros) + ",\"reply\":";
    if (!record.hasReply) {
      json += "null";
    } else {
      // A reply to an unknown message is null, like a missing one, but only a reply that came has
      // a reply_hex field, which tells the two apart.
      json += decoded.message
                  ? vq::protocol::FormatJson(vq::protocol::DecodeReply(*decoded.message, record.reply.data(),
                                                                       static_cast<uint32_t>(record.reply.size())),
                                             text)
                  : std::string("null");
      json += ",\"reply_hex\":\"" + Hex(record.reply) + "\"";
    }
  }
  return json + "}";
}

// A request begun at 100 and ended at 900 is written after one that ran from 200 to 300; sorting
// by start time puts it first again. Equal times keep their order in the file.
std::vector<capture::Record> ClientMessages(const std::vector<capture::Record>& records) {
  std::vector<capture::Record> client;
  for (const capture::Record& record : records)
    if (record.direction == capture::Direction::kReceived) client.push_back(record);
  // A record is written when its exchange ends; they were sent as they began.
  std::stable_sort(client.begin(), client.end(),
                   [](const capture::Record& a, const capture::Record& b) { return a.timeMicros < b.timeMicros; });
  return client;
}

std::string ReplyDifference(const capture::Record& recorded, bool hasReply, const std::vector<uint8_t>& reply,
                            const vq::protocol::TextDecoder& text) {
  const bool wasReply = recorded.request && recorded.hasReply;
  // Compares raw bytes, not decoded text. With no reply on either side the bytes are ignored,
  // while a reply of zero bytes still differs from no reply.
  if (wasReply == hasReply && (!hasReply || recorded.reply == reply)) return std::string();
  const Decoded decoded = DecodeMessage(recorded);
  const auto side = [&](bool present, const std::vector<uint8_t>& bytes) {
    return present ? ReplyText(decoded, bytes, text) : std::string("no reply");
  };
  // Gives, for example, "recorded result=0x00000000, now no reply".
  return "recorded " + side(wasReply, recorded.reply) + ", now " + side(hasReply, reply);
}

}  // namespace vqctl
