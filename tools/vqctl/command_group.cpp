#include "command_group.h"

#include <cstdio>

#include "vq/callcenter.h"

namespace vqctl {
namespace {
// A function-local table: groups register from static initialisers in other
// files, whose order is not defined.
std::vector<CommandGroup>& Groups() {
  static std::vector<CommandGroup> groups;
  return groups;
}
}  // namespace

GroupRegistration::GroupRegistration(const CommandGroup& group) { Groups().push_back(group); }

const std::vector<CommandGroup>& RegisteredGroups() { return Groups(); }

const CommandGroup* FindGroup(const std::string& name) {
  for (const CommandGroup& group : Groups())
    if (name == group.name) return &group;
  return nullptr;
}

std::string FormatEvent(uint32_t type, const uint8_t* payload, uint32_t length) {
  const vq::protocol::Decoded decoded =
      vq::protocol::Decode(type, vq::protocol::Direction::kToClient, payload, length);
  std::string line = "event type=" + std::to_string(type);
  line += decoded.hasCode ? " code=" + std::to_string(decoded.code) : std::string(" code=none");
  if (decoded.message) line += " " + vq::protocol::FormatText(decoded);
  line += " hex=" + HexBytes(payload, length);
  return line;
}

void PrintReply(const SendResult& result, const vq::protocol::MessageSpec& message) {
  PrintSendResult(result);
  if (!result.hasReply) return;
  const vq::protocol::Decoded decoded =
      vq::protocol::DecodeReply(message, result.reply.data(), static_cast<uint32_t>(result.reply.size()));
  std::printf("decoded %s\n", vq::protocol::FormatText(decoded).c_str());
  std::fflush(stdout);
}

int SendRaw(Connection& connection, uint32_t type, const std::vector<uint8_t>& payload) {
  const SendResult result = connection.Send(type, payload, true);
  const vq::protocol::Decoded sent = vq::protocol::Decode(
      type, vq::protocol::Direction::kToService, payload.data(), static_cast<uint32_t>(payload.size()));
  if (sent.message) PrintReply(result, *sent.message);
  else PrintSendResult(result);
  return ExitCodeFor(result);
}

int SendCommand(Connection& connection, const CommandSpec& command,
                const vq::protocol::MessageSpec& message, const vq::protocol::Arguments& arguments) {
  std::vector<uint8_t> payload;
  std::string error;
  if (!vq::protocol::Encode(message, arguments, &payload, &error)) return UsageError(command, error);
  const SendResult result = connection.Send(message.type, payload, true);
  PrintReply(result, message);
  return ExitCodeFor(result);
}

const std::vector<CommandSpec>& ControlCommands() {
  static const std::vector<CommandSpec> kCommands = {
      {"alive", "ask whether the service runs (reply 01 00 00 00)", {}, {}},
      {"shutdown", "ask the service to end", {}, {}},
      {"exiting", "announce that the client is exiting", {}, {}},
      {"send", "send a raw message; prints the status and the reply",
       {{"TYPE", ValueKind::kNumber, "N"},
        {"HEX", ValueKind::kHex, "BYTES", 0, kMaxPayloadBytes, false, true, true}},
       {{"--no-reply", ValueKind::kSwitch, ""}}},
      {"set-log-level", "set the service's log level (0 trace .. 5 fatal)\nthrough its control window",
       {{"LEVEL", ValueKind::kNumber, "0..5", 0, 5}},
       {{"--pid", ValueKind::kNumber, "P", 1, kUInt32Max}}},
      {"listen",
       "stay linked, answer liveness queries as told\n"
       "(default 1), print every event on one line; stop\n"
       "after N events or S seconds",
       {},
       {{"--answer", ValueKind::kChoice, "1|0|empty|none|hang"},
        {"--count", ValueKind::kNumber, "N", 1, kUInt32Max},
        {"--seconds", ValueKind::kNumber, "S", 1, kUInt32Max}}},
  };
  return kCommands;
}

void PrintSendResult(const SendResult& result) {
  std::printf("status 0x%08X\n", static_cast<unsigned>(result.status));
  if (result.hasReply) std::printf("reply %s\n", HexBytes(result.reply).c_str());
  else std::printf("no reply\n");
  std::fflush(stdout);
}

int ExitCodeFor(const SendResult& result) {
  return result.status == VQ_S_OK ? kExitOk : ReportUnreachable(result.status);
}

int ReportUnreachable(VqResult status) {
  const char* why = nullptr;
  switch (status) {
    case kStatusNotConnected:
      why = "the service is not there: no service linked on channel vqtu within 3 s "
            "(is VqCoreService.exe running, with the same VQ_DATA_DIR?)";
      break;
    case kStatusTimeout:
      why = "the service did not answer in time";
      break;
    case kStatusPeerGone:
      why = "the service went away before it answered";
      break;
    default:
      why = "the message did not get through";
      break;
  }
  std::fprintf(stderr, "vqctl: %s (status 0x%08X)\n", why, static_cast<unsigned>(status));
  return kExitNoService;
}

}  // namespace vqctl
