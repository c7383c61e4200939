// vqctl's playback group: the playback commands by code with typed fields,
// a few aliases, replies decoded, and the decoder of playback events
// (message type 2), the media information record included.
//
//   vqctl play cmd CODE [--u32 N] [--byte N] [--float F] [--str T] [--hex BYTES] ...
//        fields are appended in the order given
//   vqctl play set-volume F                       command 10 with a float
//   vqctl play item [--tag N] [--image-bytes N] [--fill BYTE]
//        command 3: an item image of N bytes (default 8748) filled with BYTE
//        (default 0), then the tag when given
//   vqctl play media-info                         command 20, record decoded
//   vqctl play data FIRST HEX [--length N]        command 4098; the length
//        defaults to the number of data bytes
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

bool ParseFloatBits(const std::string& text, uint32_t* bits) {
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  if (text.empty() || *end) return false;
  std::memcpy(bits, &value, sizeof *bits);
  return true;
}

const char kUsage[] =
    "play cmd CODE [--u32 N] [--byte N] [--float F] [--str T] [--hex BYTES] ...\n"
    "                                              any playback command; fields in order\n"
    "play set-volume F                             command 10 with a float\n"
    "play item [--tag N] [--image-bytes N] [--fill BYTE]\n"
    "                                              command 3 with an item image (8748 bytes)\n"
    "play media-info                               command 20, the record decoded\n"
    "play data FIRST HEX [--length N]              command 4098 with a data block";

int Usage(const std::string& message) {
  std::fprintf(stderr, "vqctl play: %s\nusage: vqctl %s\n", message.c_str(), kUsage);
  return vqctl::kExitUsage;
}

// "--name value" pairs after `from`, in order.
bool ParsePairs(const std::vector<std::string>& args, size_t from,
                std::vector<std::pair<std::string, std::string>>* pairs) {
  for (size_t i = from; i < args.size(); i += 2) {
    if (args[i].compare(0, 2, "--") != 0 || i + 1 >= args.size()) return false;
    pairs->emplace_back(args[i].substr(2), args[i + 1]);
  }
  return true;
}

// Fields of `cmd`, appended in the order given.
bool AppendTypedFields(const std::vector<std::pair<std::string, std::string>>& pairs,
                       MessageWriter* payload, std::string* error) {
  for (const auto& [type, value] : pairs) {
    uint32_t number = 0;
    std::vector<uint8_t> bytes;
    if (type == "u32" && vqctl::ParseUInt32(value, &number)) {
      payload->WriteUInt32(number);
    } else if (type == "byte" && vqctl::ParseUInt32(value, &number) && number <= 255) {
      payload->WriteByte(static_cast<uint8_t>(number));
    } else if (type == "float" && ParseFloatBits(value, &number)) {
      payload->WriteUInt32(number);
    } else if (type == "str") {
      payload->WriteString(value.c_str());
    } else if (type == "hex" && vqctl::ParseHex(value, &bytes)) {
      payload->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    } else {
      *error = "bad field --" + type + " " + value;
      return false;
    }
  }
  return true;
}

int RunPlayback(const std::vector<std::string>& args, vqctl::Connection& connection) {
  if (args.empty()) return Usage("a command is required");
  const std::string& command = args[0];
  MessageWriter payload;
  uint32_t code = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string error;

  if (command == "cmd") {
    if (args.size() < 2 || !vqctl::ParseUInt32(args[1], &code)) return Usage("cmd needs a command code");
    payload.WriteUInt32(code);
    if (!ParsePairs(args, 2, &pairs)) return Usage("fields are --type value pairs");
    if (!AppendTypedFields(pairs, &payload, &error)) return Usage(error);
  } else if (command == "set-volume") {
    uint32_t bits = 0;
    if (args.size() != 2 || !ParseFloatBits(args[1], &bits)) return Usage("set-volume needs a number");
    code = 10;
    payload.WriteUInt32(code);
    payload.WriteUInt32(bits);
  } else if (command == "item") {
    code = 3;
    uint32_t imageBytes = 8748, fill = 0, tag = 0;
    bool withTag = false;
    if (!ParsePairs(args, 1, &pairs)) return Usage("item options are --name value pairs");
    for (const auto& [name, value] : pairs) {
      uint32_t number = 0;
      if (!vqctl::ParseUInt32(value, &number)) return Usage("bad --" + name + " " + value);
      if (name == "tag") {
        tag = number;
        withTag = true;
      } else if (name == "image-bytes") {
        imageBytes = number;
      } else if (name == "fill" && number <= 255) {
        fill = number;
      } else {
        return Usage("bad item option --" + name);
      }
    }
    payload.WriteUInt32(code);
    payload.Reserve(imageBytes);
    std::memset(payload.Cursor(), static_cast<int>(fill), imageBytes);
    payload.Advance(imageBytes);
    if (withTag) payload.WriteUInt32(tag);
  } else if (command == "media-info") {
    code = 20;
    payload.WriteUInt32(code);
  } else if (command == "data") {
    uint32_t first = 0;
    std::vector<uint8_t> data;
    if (args.size() < 3 || !vqctl::ParseUInt32(args[1], &first) || !vqctl::ParseHex(args[2], &data))
      return Usage("data needs FIRST and HEX");
    uint32_t length = static_cast<uint32_t>(data.size());
    if (!ParsePairs(args, 3, &pairs)) return Usage("data options are --name value pairs");
    for (const auto& [name, value] : pairs) {
      if (name != "length" || !vqctl::ParseUInt32(value, &length)) return Usage("bad --" + name + " " + value);
    }
    code = 4098;
    payload.WriteUInt32(code);
    payload.WriteUInt32(first);
    payload.WriteUInt32(length);
    payload.WriteBytes(data.data(), static_cast<uint32_t>(data.size()));
  } else {
    return Usage("unknown command " + command);
  }

  // Commands without a reply are still sent as requests, so vqctl returns
  // once the service has handled them; "no reply" is then what they show.
  const vqctl::SendResult result = connection.Send(MSG_PLAYBACK, vqctl::PayloadBytes(payload), true);
  PrintReply(result, code);
  return vqctl::ExitCodeFor(result);
}

const vqctl::GroupRegistration kRegistration(
    {"play", kUsage, RunPlayback, MSG_PLAYBACK, DecodePlaybackEvent});

}  // namespace
