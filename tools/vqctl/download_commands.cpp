// vqctl's download group: the download commands through the client
// library's typed calls, and `cmd`, which sends any code with raw fields.
//
//   (vqctl download -h lists the commands and their options)
#include <cstdio>
#include <string>
#include <vector>

#include "command_group.h"
#include "vq/client.h"
#include "vq/little_endian.h"
#include "vq/service_protocol.h"

namespace {

using vqctl::ValueKind;

// The registration at the end keeps this table's address, so the table is a function-local static,
// built on first use and never moved. RunDownload picks its branch by these names: a command added
// here needs a branch there, or it is run as call-ex.
const std::vector<vqctl::CommandDesc>& Commands() {
  static const vqctl::OptionDesc kSign = {"--sign", ValueKind::kSign, "F,S", 0, 0, true};
  static const vqctl::OptionDesc kText = {"--text", ValueKind::kText, "T", 0, vqctl::kMaxPayloadBytes};
  static const vqctl::OptionDesc kHex = {"--hex", ValueKind::kHex, "BYTES", 0, vqctl::kMaxPayloadBytes};
  static const std::vector<vqctl::CommandDesc> kCommands = {
      {"download start",
       "start a download (command 5)",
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

// Fields left out take the values the service uses for a payload that ends
// early (number 3: 4, everything else 0 or empty), so a full payload goes.
int RunDownload(const std::vector<std::string>& args, vqctl::Connection& connection) {
  vqctl::ParsedArgs parsed;
  int exitCode = vqctl::kExitOk;
  const vqctl::CommandDesc* desc = vqctl::ParseGroupCommand(Commands(), "download", args, &parsed, &exitCode);
  // No descriptor means there is nothing to run; the parser has then left the code to return in
  // exitCode.
  if (!desc) return exitCode;
  // "download " is nine characters long, so "download stop-all" becomes "stop-all". Each name in
  // the table must keep that prefix, or the comparisons below stop matching.
  const std::string command = std::string(desc->name).substr(9);
  // Handled before the typed client is asked for, because raw bytes need only the connection's
  // Send.
  if (command == "cmd") {
    std::vector<uint8_t> payload;
    const uint32_t code = static_cast<uint32_t>(parsed.Number("CODE", 0));
    // The code leads the payload as four little-endian bytes and the --hex bytes follow unchanged:
    // code 6 with the bytes AA BB goes out as 06 00 00 00 AA BB. Without --hex the payload is the
    // code alone.
    vq::AppendLE32(payload, code);
    if (const vqctl::Value* hex = parsed.Find("--hex"))
      payload.insert(payload.end(), hex->bytes.begin(), hex->bytes.end());
    return vqctl::SendRaw(connection, MSG_DOWNLOAD, payload);
  }
  vq::Client* client = connection.Client();
  // A Connection that does not override Client returns null. The typed calls cannot be made then,
  // so this is told as a link that is not open.
  if (!client) return vqctl::ReportFailure(vq::ClientError::kNotOpen, 0, "");
  auto number = [&](const char* name, uint32_t fallback) {
    return static_cast<uint32_t>(parsed.Number(name, fallback));
  };
  vq::SignWords sign;
  if (const vqctl::Value* value = parsed.Find("--sign")) sign = {value->first, value->second};
  if (command == "start") {
    const vq::Result<uint8_t> result = client->StartDownload(sign, parsed.Text("--text1"), number("--number1", 0),
                                                             number("--number2", 0), number("--number3", 4),
                                                             number("--number4", 0), parsed.Number("--flag", 0) != 0,
                                                             parsed.Text("--text2"));
    // start and info print their values themselves, because PrintOutcome takes only a 32-bit
    // result or a plain "done", and these calls return a byte and a structure. Failures still go
    // through ReportFailure, so their wording and exit codes match the other commands.
    if (!result) return vqctl::ReportFailure(result);
    if (vqctl::TheSettings().json) vqctl::PrintJson({{"result_byte", result.value}});
    else std::printf("result byte %u\n", static_cast<unsigned>(result.value));
    return vqctl::kExitOk;
  }
  if (command == "info") {
    const vq::Result<vq::ResourceInfo> info = client->GetResourceInfo(sign, parsed.Text("--text"));
    if (!info) return vqctl::ReportFailure(info);
    // The text goes through PayloadText() in both forms, so the chosen code page applies to each.
    // JSON gets the decoded text and leaves the escaping to the JSON library, while the plain line
    // gets it already quoted.
    if (vqctl::TheSettings().json)
      vqctl::PrintJson({{"number", info.value.number},
                        {"text", vq::protocol::DecodeText(info.value.text, vqctl::PayloadText())}});
    else
      std::printf("number %u text %s\n", static_cast<unsigned>(info.value.number),
                  vq::protocol::QuotedText(info.value.text, vqctl::PayloadText()).c_str());
    return vqctl::kExitOk;
  }
  if (command == "stop") return vqctl::PrintOutcome(client->StopDownload(sign, parsed.Text("--text")));
  if (command == "delete") return vqctl::PrintOutcome(client->DeleteResource(sign));
  if (command == "stop-all") return vqctl::PrintOutcome(client->StopAllDownloads());
  if (command == "set-window") return vqctl::PrintOutcome(client->SetMessageWindow(number("--window", 0)));
  // The one command left at this point, so it has no test of its own; a new command's branch
  // belongs above. Without --hex an empty block is sent.
  const vqctl::Value* hex = parsed.Find("--hex");  // call-ex
  return vqctl::PrintOutcome(client->CallEx(hex ? hex->bytes : std::vector<uint8_t>()));
}

const vqctl::GroupRegistration kRegistration({"download", "download COMMAND ...   download commands", RunDownload,
                                              &Commands()});

}  // namespace
