// vqctl's playback group: the playback commands by code with typed fields,
// a few aliases, replies decoded, and the decoder of playback events
// (message type 2), the media information record included.
//
//   (vqctl play -h lists the commands and their options)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_group.h"
#include "payload_text.h"
#include "vq/service_protocol.h"

namespace {

using vqctl::AtEnd;
using vqctl::Quoted;

// The media information record, field by field in record order.
bool DecodeMediaInfo(MessageReader& r, std::string* out) {
  static const char* const kHead[] = {"word17", "word21", "percent", "second", "word19", "word4", "word5"};
  std::string text;
  uint32_t v = 0;
  for (const char* name : kHead) {
    if (!r.ReadUInt32(v)) return false;
    text += std::string(text.empty() ? "" : " ") + name + "=" + std::to_string(v);
  }
  std::string block;
  uint8_t flag = 0;
  if (!vqctl::ReadHexText(r, 56, &block) || !r.ReadByte(flag)) return false;
  text += " block3=[" + block + "] flag2=" + std::to_string(flag);
  for (const char* name : {"word1", "word15"}) {
    if (!r.ReadUInt32(v)) return false;
    text += std::string(" ") + name + "=" + std::to_string(v);
  }
  uint32_t listBytes = 0;
  if (!r.ReadUInt32(listBytes) || listBytes % 4 != 0) return false;
  text += " list=[";
  for (uint32_t i = 0; i < listBytes / 4; ++i) {
    if (!r.ReadUInt32(v)) return false;
    text += (i ? "," : "") + std::to_string(v);
  }
  text += "]";
  for (const char* name : {"word14", "word12", "word13", "word10", "word11"}) {
    if (!r.ReadUInt32(v)) return false;
    text += std::string(" ") + name + "=" + std::to_string(v);
  }
  for (const char* name : {"text9", "text7", "text6", "text8"}) {
    std::string s;
    if (!r.ReadString(s)) return false;
    text += std::string(" ") + name + "=" + Quoted(s);
  }
  *out = text;
  return AtEnd(r);
}

std::string DecodePlaybackEvent(uint32_t code, const uint8_t* fields, uint32_t length) {
  MessageReader r(fields, length);
  uint32_t a = 0, b = 0, c = 0, d = 0;
  uint8_t byte = 0;
  std::string text;
  bool ok = false;
  std::string out;
  switch (code) {
    case 1: case 3: case 4: case 5: case 8: case 9: case 12: case 13: case 14: case 15:
    case 17: case 18: case 19: case 21:
      ok = AtEnd(r);
      break;
    case 2:
      ok = r.ReadByte(byte) && AtEnd(r);
      out = "value=" + std::to_string(byte);
      break;
    case 6:
    case 16:
      ok = r.ReadUInt32(a) && AtEnd(r);
      out = "value=" + std::to_string(a);
      break;
    case 7:
      ok = DecodeMediaInfo(r, &out);
      break;
    case 10:
      ok = r.ReadUInt32(a) && r.ReadUInt32(b) && AtEnd(r);
      out = "values=" + std::to_string(a) + "," + std::to_string(b);
      break;
    case 11:
      ok = r.ReadUInt32(a) && r.ReadUInt32(b) && r.ReadUInt32(c) && r.ReadUInt32(d) &&
           r.ReadString(text) && AtEnd(r);
      out = "values=" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
            std::to_string(d) + " text=" + Quoted(text);
      break;
    case 20:
      ok = r.ReadUInt32(a) && AtEnd(r);
      out = "item submitted tag=" + std::to_string(a);
      break;
    default:
      return "unknown playback event";
  }
  return ok ? out : "malformed playback event";
}

void PrintReply(const vqctl::SendResult& result, uint32_t code) {
  vqctl::PrintSendResult(result);
  if (!result.hasReply) return;
  MessageReader r(result.reply.data(), static_cast<uint32_t>(result.reply.size()));
  uint32_t first = 0;
  if (code == 20) {
    std::string record;
    if (r.ReadUInt32(first) && first == 0 && DecodeMediaInfo(r, &record))
      std::printf("media-info %s\n", record.c_str());
    else
      std::printf("malformed media information\n");
  } else if (result.reply.size() == 4 && r.ReadUInt32(first)) {
    std::printf("result 0x%08X\n", first);
  }
}

uint32_t FloatBits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

using vqctl::kMaxPayloadBytes;
using vqctl::OptionSpec;
using vqctl::ValueKind;

const std::vector<vqctl::CommandSpec>& Commands() {
  static const std::vector<vqctl::CommandSpec> kCommands = {
      {"play cmd", "any playback command, the fields in the order given",
       {{"CODE", ValueKind::kNumber, "N"}},
       {{"--u32", ValueKind::kNumber, "N", 0, vqctl::kUInt32Max, false, true},
        {"--byte", ValueKind::kNumber, "N", 0, 255, false, true},
        {"--float", ValueKind::kFloat, "F", 0, 0, false, true},
        {"--str", ValueKind::kText, "T", 0, kMaxPayloadBytes, false, true},
        {"--hex", ValueKind::kHex, "BYTES", 0, kMaxPayloadBytes, false, true}}},
      {"play set-volume", "command 10 with a float", {{"F", ValueKind::kFloat, "F"}}, {}},
      {"play item", "command 3: an item image (8748 bytes) filled with\nBYTE, then the tag",
       {},
       {{"--tag", ValueKind::kNumber, "N"},
        {"--image-bytes", ValueKind::kNumber, "N", 0, kMaxPayloadBytes - 8},
        {"--fill", ValueKind::kNumber, "BYTE", 0, 255}}},
      {"play media-info", "command 20, the record decoded", {}, {}},
      {"play data", "command 4098 with a data block (--length: its size)",
       {{"FIRST", ValueKind::kNumber, "N"}, {"HEX", ValueKind::kHex, "BYTES", 0, kMaxPayloadBytes}},
       {{"--length", ValueKind::kNumber, "N", vqctl::kInt32Min, vqctl::kInt32Max}}},
  };
  return kCommands;
}

int RunPlayback(const std::vector<std::string>& args, vqctl::Connection& connection) {
  vqctl::ParsedArgs parsed;
  int exitCode = vqctl::kExitOk;
  const vqctl::CommandSpec* spec = vqctl::ParseGroupCommand(Commands(), "play", args, &parsed, &exitCode);
  if (!spec) return exitCode;
  const std::string command = std::string(spec->name).substr(5);
  MessageWriter payload;
  uint32_t code = 0;

  if (command == "cmd") {
    code = static_cast<uint32_t>(parsed.Number("CODE", 0));
    payload.WriteUInt32(code);
    uint64_t length = 4;
    for (const vqctl::Value& field : parsed.Values()) {
      const std::string name = field.spec->name;
      length += name == "--byte" ? 1 : name == "--str" ? field.text.size() + 1
              : name == "--hex" ? field.bytes.size() : name == "CODE" ? 0 : 4;
    }
    if (length > static_cast<uint64_t>(kMaxPayloadBytes))
      return vqctl::UsageError(*spec, "the fields come to " + std::to_string(length) +
                                          " bytes, more than the link carries");
    for (const vqctl::Value& field : parsed.Values()) {
      const std::string name = field.spec->name;
      if (name == "--u32") payload.WriteUInt32(static_cast<uint32_t>(field.number));
      else if (name == "--byte") payload.WriteByte(static_cast<uint8_t>(field.number));
      else if (name == "--float") payload.WriteUInt32(FloatBits(field.real));
      else if (name == "--str") payload.WriteString(field.text.c_str());
      else if (name == "--hex") payload.WriteBytes(field.bytes.data(), static_cast<uint32_t>(field.bytes.size()));
    }
  } else if (command == "set-volume") {
    code = 10;
    payload.WriteUInt32(code);
    payload.WriteUInt32(FloatBits(parsed.Find("F")->real));
  } else if (command == "item") {
    code = 3;
    const uint32_t imageBytes = static_cast<uint32_t>(parsed.Number("--image-bytes", 8748));
    payload.WriteUInt32(code);
    payload.Reserve(imageBytes);
    std::memset(payload.Cursor(), static_cast<int>(parsed.Number("--fill", 0)), imageBytes);
    payload.Advance(imageBytes);
    if (parsed.Has("--tag")) payload.WriteUInt32(static_cast<uint32_t>(parsed.Number("--tag", 0)));
  } else if (command == "media-info") {
    code = 20;
    payload.WriteUInt32(code);
  } else {  // data
    const std::vector<uint8_t>& data = parsed.Find("HEX")->bytes;
    code = 4098;
    payload.WriteUInt32(code);
    payload.WriteUInt32(static_cast<uint32_t>(parsed.Number("FIRST", 0)));
    payload.WriteUInt32(static_cast<uint32_t>(parsed.Number("--length", static_cast<int64_t>(data.size()))));
    payload.WriteBytes(data.data(), static_cast<uint32_t>(data.size()));
  }

  // Commands without a reply are still sent as requests, so vqctl returns
  // once the service has handled them; "no reply" is then what they show.
  const vqctl::SendResult result = connection.Send(MSG_PLAYBACK, vqctl::PayloadBytes(payload), true);
  PrintReply(result, code);
  return vqctl::ExitCodeFor(result);
}

const vqctl::GroupRegistration kRegistration(
    {"play", "play COMMAND ...   playback commands", RunPlayback, MSG_PLAYBACK, DecodePlaybackEvent,
     &Commands()});

}  // namespace
