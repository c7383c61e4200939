// vqctl's playback group: the playback commands by name, encoded and their
// replies decoded with the protocol description, and `cmd` for any code with
// fields of the caller's choice.
//
//   (vqctl play -h lists the commands and their options)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_group.h"
#include "message_payload.h"
#include "protocol.h"
#include "vq/little_endian.h"
#include "vq/service_protocol.h"

namespace {

using vq::protocol::Arguments;
using vq::protocol::Value;

const vq::protocol::MessageSpec& Described(const char* name) {
  return *vq::protocol::FindByName(MSG_PLAYBACK, vq::protocol::Kind::kCommand, name);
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

  if (command == "cmd") {
    // Any code with fields of the caller's choice, in the order given: a
    // payload the description need not know, for trying the service out.
    MessageWriter payload;
    const uint32_t code = static_cast<uint32_t>(parsed.Number("CODE", 0));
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
    return vqctl::SendRaw(connection, MSG_PLAYBACK,
                          std::vector<uint8_t>(payload.Data(), payload.Data() + payload.Length()));
  }

  Arguments arguments;
  if (command == "set-volume") {
    arguments.Set("volume", Value::Float(parsed.Find("F")->real));
  } else if (command == "item") {
    const uint32_t imageBytes = static_cast<uint32_t>(parsed.Number("--image-bytes", 8748));
    const auto fill = static_cast<uint8_t>(parsed.Number("--fill", 0));
    if (imageBytes != vq::protocol::MediaItemRecord().fixedSize) {
      // An image of another size, to try the service with: the code, then
      // the bytes as given (the service takes no item from them, nor a tag).
      std::vector<uint8_t> payload;
      std::string error;
      if (!vq::protocol::Encode(Described("item"), Arguments().EndBefore("item"), &payload, &error))
        return vqctl::UsageError(*spec, error);
      payload.insert(payload.end(), imageBytes, fill);
      if (parsed.Has("--tag")) vq::AppendLE32(payload, static_cast<uint32_t>(parsed.Number("--tag", 0)));
      return vqctl::SendRaw(connection, MSG_PLAYBACK, payload);
    }
    arguments.Set("item", Value::Bytes(std::vector<uint8_t>(imageBytes, fill)));
    if (parsed.Has("--tag")) arguments.Set("tag", Value::Number(static_cast<uint32_t>(parsed.Number("--tag", 0))));
    else arguments.EndBefore("tag");
  } else if (command == "data") {
    arguments.Set("first", Value::Number(static_cast<uint32_t>(parsed.Number("FIRST", 0))));
    arguments.Set("data", Value::Bytes(parsed.Find("HEX")->bytes));
    if (parsed.Has("--length"))
      arguments.Set("length", Value::Signed(static_cast<int32_t>(parsed.Number("--length", 0))));
  }
  return vqctl::SendCommand(connection, *spec, Described(command.c_str()), arguments);
}

const vqctl::GroupRegistration kRegistration(
    {"play", "play COMMAND ...   playback commands", RunPlayback, &Commands()});

}  // namespace
