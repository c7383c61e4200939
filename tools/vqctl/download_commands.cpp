// vqctl's download group: the download commands by name with typed
// arguments, and the decoder of download events (message type 1).
//
//   (vqctl download -h lists the commands and their options)
#include <cstdio>
#include <string>
#include <vector>

#include "command_group.h"
#include "payload_text.h"
#include "vq/service_protocol.h"

namespace {

using vqctl::AtEnd;
using vqctl::Quoted;
using vqctl::ReadSignText;


std::string DecodeDownloadEvent(uint32_t code, const uint8_t* fields, uint32_t length) {
  MessageReader r(fields, length);
  std::string sign, sign2, text;
  uint32_t v1 = 0, v2 = 0, v3 = 0;
  bool ok = false;
  std::string out;
  switch (code) {
    case 1:
      ok = ReadSignText(r, &sign) && r.ReadString(text) && r.ReadUInt32(v1) && AtEnd(r);
      out = "sign=" + sign + " text=" + Quoted(text) + " value=" + std::to_string(v1);
      break;
    case 2:
      ok = ReadSignText(r, &sign) && AtEnd(r);
      out = "sign=" + sign;
      break;
    case 3:
      ok = ReadSignText(r, &sign) && r.ReadUInt32(v1) && AtEnd(r);
      out = "sign=" + sign + " value=" + std::to_string(v1);
      break;
    case 4:
      ok = ReadSignText(r, &sign) && r.ReadUInt32(v1) && r.ReadUInt32(v2) && r.ReadUInt32(v3) &&
           AtEnd(r);
      out = "sign=" + sign + " values=" + std::to_string(v1) + "," + std::to_string(v2) + "," +
            std::to_string(v3);
      break;
    case 5:
      // Code 5 carries two events: a lone Sign, or two Signs and a text.
      if (length == 8) {
        ok = ReadSignText(r, &sign);
        out = "sign=" + sign;
      } else {
        ok = ReadSignText(r, &sign) && ReadSignText(r, &sign2) && r.ReadString(text) && AtEnd(r);
        out = "sign=" + sign + " sign2=" + sign2 + " text=" + Quoted(text);
      }
      break;
    default:
      return "unknown download event";
  }
  return ok ? out : "malformed download event";
}

void PrintResult(const vqctl::SendResult& result, uint32_t code) {
  vqctl::PrintSendResult(result);
  if (!result.hasReply) return;
  if (code == 5 && result.reply.size() == 1) {
    std::printf("result byte %u\n", result.reply[0]);
  } else if (code == 8) {
    MessageReader r(result.reply.data(), static_cast<uint32_t>(result.reply.size()));
    uint32_t number = 0;
    std::string text;
    if (r.ReadUInt32(number) && r.ReadString(text) && AtEnd(r))
      std::printf("number %u text %s\n", number, Quoted(text).c_str());
    else
      std::printf("malformed resource information\n");
  }
}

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

// Fields left out are sent with the values the service would use for a
// payload that ends early (number 3: 4, everything else 0 or empty), so a
// full payload is always sent.
int RunDownload(const std::vector<std::string>& args, vqctl::Connection& connection) {
  vqctl::ParsedArgs parsed;
  int exitCode = vqctl::kExitOk;
  const vqctl::CommandSpec* spec = vqctl::ParseGroupCommand(Commands(), "download", args, &parsed, &exitCode);
  if (!spec) return exitCode;
  const std::string command = std::string(spec->name).substr(9);
  static const struct {
    const char* name;
    uint32_t code;
  } kCodes[] = {{"start", 5}, {"stop", 6}, {"delete", 7}, {"info", 8},
                {"stop-all", 10}, {"set-window", 11}, {"call-ex", 13}};
  uint32_t code = static_cast<uint32_t>(parsed.Number("CODE", 0));
  for (const auto& c : kCodes)
    if (command == c.name) code = c.code;

  MessageWriter payload;
  payload.WriteUInt32(code);
  auto sign = [&] {
    const vqctl::Value* value = parsed.Find("--sign");
    payload.WriteUInt32(value->first);
    payload.WriteUInt32(value->second);
  };
  auto text = [&](const char* name) { payload.WriteString(parsed.Text(name).c_str()); };
  auto number = [&](const char* name, uint32_t fallback) {
    payload.WriteUInt32(static_cast<uint32_t>(parsed.Number(name, fallback)));
  };
  if (command == "start") {
    sign();
    text("--text1");
    number("--number1", 0);
    number("--number2", 0);
    number("--number3", 4);
    number("--number4", 0);
    payload.WriteByte(static_cast<uint8_t>(parsed.Number("--flag", 0)));
    text("--text2");
  } else if (command == "stop" || command == "info") {
    sign();
    text("--text");
  } else if (command == "delete") {
    sign();
  } else if (command == "set-window") {
    number("--window", 0);
  } else if (const vqctl::Value* hex = parsed.Find("--hex")) {  // call-ex and cmd
    payload.WriteBytes(hex->bytes.data(), static_cast<uint32_t>(hex->bytes.size()));
  }

  // Every command waits for the service to have handled it; only 5 and 8 reply.
  const vqctl::SendResult result = connection.Send(MSG_DOWNLOAD, vqctl::PayloadBytes(payload), true);
  PrintResult(result, code);
  return vqctl::ExitCodeFor(result);
}

const vqctl::GroupRegistration kRegistration(
    {"download", "download COMMAND ...   download commands", RunDownload, MSG_DOWNLOAD,
     DecodeDownloadEvent, &Commands()});

}  // namespace
