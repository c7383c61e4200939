// vqctl's download group: the download commands by name, encoded and their
// replies decoded with the protocol description (each --option is the field
// of that name), and `cmd` for any code with raw bytes.
//
//   (vqctl download -h lists the commands and their options)
#include <cstdio>
#include <string>
#include <vector>

#include "command_group.h"
#include "protocol.h"
#include "vq/little_endian.h"
#include "vq/service_protocol.h"

namespace {

using vqctl::ValueKind;

const std::vector<vqctl::CommandSpec>& Commands() {
  static const vqctl::OptionSpec kSign = {"--sign", ValueKind::kSign, "F,S", 0, 0, true};
  static const vqctl::OptionSpec kText = {"--text", ValueKind::kText, "T", 0, vqctl::kMaxPayloadBytes};
  static const vqctl::OptionSpec kHex = {"--hex", ValueKind::kHex, "BYTES", 0, vqctl::kMaxPayloadBytes};
  static const std::vector<vqctl::CommandSpec> kCommands = {
      {"download start", "start a download (command 5)",
       {},
       {kSign,
        {"--text1", ValueKind::kText, "T", 0, vqctl::kMaxPayloadBytes},
        {"--number1", ValueKind::kNumber, "N"},
        {"--number2", ValueKind::kNumber, "N"},
        {"--number3", ValueKind::kNumber, "N"},
        {"--number4", ValueKind::kNumber, "N"},
        {"--flag", ValueKind::kNumber, "0|1", 0, 1},
        {"--text2", ValueKind::kText, "T", 0, vqctl::kMaxPayloadBytes}}},
      {"download stop", "stop a download (6)", {}, {kSign, kText}},
      {"download delete", "delete a resource (7)", {}, {kSign}},
      {"download info", "resource information (8)", {}, {kSign, kText}},
      {"download stop-all", "stop every download (10)", {}, {}},
      {"download set-window", "the client's window (11)", {}, {{"--window", ValueKind::kNumber, "N"}}},
      {"download call-ex", "an opaque block (13)", {}, {kHex}},
      {"download cmd", "any code with raw fields", {{"CODE", ValueKind::kNumber, "N"}}, {kHex}},
  };
  return kCommands;
}

// Options not given are left to the description's defaults, which are the
// values the service uses for a payload that ends early (number 3: 4, a Sign
// 0xFFFFFFFF twice, everything else 0 or empty); the whole payload is sent.
int RunDownload(const std::vector<std::string>& args, vqctl::Connection& connection) {
  vqctl::ParsedArgs parsed;
  int exitCode = vqctl::kExitOk;
  const vqctl::CommandSpec* spec = vqctl::ParseGroupCommand(Commands(), "download", args, &parsed, &exitCode);
  if (!spec) return exitCode;
  const std::string command = std::string(spec->name).substr(9);

  if (command == "cmd") {
    // Any code with raw bytes after it, for trying the service out.
    const uint32_t code = static_cast<uint32_t>(parsed.Number("CODE", 0));
    std::vector<uint8_t> payload;
    vq::AppendLE32(payload, code);
    if (const vqctl::Value* hex = parsed.Find("--hex")) payload.insert(payload.end(), hex->bytes.begin(), hex->bytes.end());
    return vqctl::SendRaw(connection, MSG_DOWNLOAD, payload);
  }

  const vq::protocol::MessageSpec& message =
      *vq::protocol::FindByName(MSG_DOWNLOAD, vq::protocol::Kind::kCommand, command);
  vq::protocol::Arguments arguments;
  for (const vqctl::Value& value : parsed.Values()) {
    // --hex of call-ex is its block; every other option names its field.
    const std::string option = std::string(value.spec->name).substr(2);
    const vq::protocol::FieldSpec* field =
        vq::protocol::FindField(message, option == "hex" ? std::string("block") : option);
    if (!field) continue;
    switch (field->type) {
      case vq::protocol::FieldType::kSign:
        arguments.Set(field->name, vq::protocol::Value::SignWords(value.first, value.second));
        break;
      case vq::protocol::FieldType::kString:
        arguments.Set(field->name, vq::protocol::Value::Text(value.text));
        break;
      case vq::protocol::FieldType::kRest:
        arguments.Set(field->name, vq::protocol::Value::Bytes(value.bytes));
        break;
      default:
        arguments.Set(field->name, vq::protocol::Value::Number(static_cast<uint32_t>(value.number)));
        break;
    }
  }
  return vqctl::SendCommand(connection, *spec, message, arguments);
}

const vqctl::GroupRegistration kRegistration(
    {"download", "download COMMAND ...   download commands", RunDownload, &Commands()});

}  // namespace
