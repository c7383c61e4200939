/*
 * Keeps the table of command groups and the output and exit codes that commands share. Groups
 * enter the table through GroupRegistration and are found again by name. The outcome of a request
 * goes to a printer that chooses text or JSON by the settings, while failures go to ReportFailure,
 * which words the message and picks the exit code.
 */
#include "command_group.h"

#include <cstdio>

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

// The pointer leads into the table's vector, so it is good only until another group registers. If
// two groups share a name, the one registered first is found.
const CommandGroup* FindGroup(const std::string& name) {
  for (const CommandGroup& group : Groups())
    if (name == group.name) return &group;
  return nullptr;
}

// The hex part is added whether or not the payload could be decoded, so a message the description
// does not know still shows its bytes.
std::string FormatEvent(uint32_t type, const uint8_t* payload, uint32_t length) {
  const vq::protocol::Decoded decoded = vq::protocol::Decode(type, vq::protocol::Direction::kToClient, payload,
                                                             length);
  std::string line = "event type=" + std::to_string(type);
  line += decoded.hasCode ? " code=" + std::to_string(decoded.code) : std::string(" code=none");
  if (decoded.message) line += " " + vq::protocol::FormatText(decoded, PayloadText());
  line += " hex=" + HexBytes(payload, length);
  return line;
}

// Hex is lower case without spaces here, unlike the text line: the bytes 0A 1B give "0a1b" in JSON
// and "0A 1B" in FormatEvent.
Json EventJson(uint32_t type, const uint8_t* payload, uint32_t length) {
  const vq::protocol::Decoded decoded = vq::protocol::Decode(type, vq::protocol::Direction::kToClient, payload,
                                                             length);
  return Json{{"event", DecodedJson(decoded)}, {"hex", vq::HexText(payload, length, vq::HexCase::kLower)}};
}

void PrintJson(const Json& object) {
  std::printf("%s\n", object.dump().c_str());
  // Flushed after each object, so a program reading from a pipe gets the line now and not when the
  // buffer fills.
  std::fflush(stdout);
}

std::string StatusText(uint32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// The formatter's text is parsed again so that the message nests as an object in the caller's
// JSON; inserted as it is, it would become one quoted string.
Json DecodedJson(const vq::protocol::Decoded& decoded) {
  return Json::parse(vq::protocol::FormatJson(decoded, PayloadText()));
}

namespace {
// An empty reply gives "" and a missing one gives null, so a script can tell the two apart.
Json SendResultJson(const SendResult& result) {
  return Json{{"status", StatusText(static_cast<uint32_t>(result.status))},
              {"reply_hex", result.hasReply
                                ? Json(vq::HexText(result.reply.data(), result.reply.size(), vq::HexCase::kLower))
                                : Json(nullptr)}};
}
}  // namespace

void PrintReply(const SendResult& result, const vq::protocol::MessageDesc& message) {
  const vq::protocol::Decoded decoded = vq::protocol::DecodeReply(message, result.reply.data(),
                                                                  static_cast<uint32_t>(result.reply.size()));
  // JSON mode builds its own object and returns, because PrintSendResult would print a second,
  // separate object for the same reply.
  if (TheSettings().json) {
    Json object = SendResultJson(result);
    object["decoded"] = result.hasReply ? DecodedJson(decoded) : Json(nullptr);
    PrintJson(object);
    return;
  }
  PrintSendResult(result);
  if (!result.hasReply) return;
  std::printf("decoded %s\n", vq::protocol::FormatText(decoded, PayloadText()).c_str());
  std::fflush(stdout);
}

int SendRaw(Connection& connection, uint32_t type, const std::vector<uint8_t>& payload) {
  const SendResult result = connection.Send(type, payload, true);
  // When the link failure has already been told, neither a status nor a reply is printed.
  // ReportFailure makes the same test for the typed calls.
  if (result.error == vq::ClientError::kNotOpen && TheSettings().linkFailureSaid) return kExitNoService;
  // The request is decoded only to find the description its reply is to be read against. Without a
  // match the reply is printed as plain bytes.
  const vq::protocol::Decoded sent = vq::protocol::Decode(type, vq::protocol::Direction::kToService, payload.data(),
                                                          static_cast<uint32_t>(payload.size()));
  if (sent.message) PrintReply(result, *sent.message);
  else PrintSendResult(result);
  return ExitCodeFor(result);
}

const std::vector<CommandDesc>& ControlCommands() {
  static const std::vector<CommandDesc> kCommands = {
      {"alive", "ask whether the service runs (reply 01 00 00 00)", {}, {}},
      {"shutdown", "ask the service to end", {}, {}},
      {"exiting", "announce that the client is exiting", {}, {}},
      {"send",
       "send a raw message; prints the status and the reply",
       {{"TYPE", ValueKind::kNumber, "N"},
        {"HEX", ValueKind::kHex, "BYTES", 0, kMaxPayloadBytes, false, true, true}},
       {{"--no-reply", ValueKind::kSwitch, ""}}},
      {"set-log-level",
       "set the service's log level (0 trace .. 5 fatal)\nthrough its control window",
       {{"LEVEL", ValueKind::kNumber, "0..5", 0, 5}},
       {{"--pid", ValueKind::kNumber, "P", 1, kUInt32Max}},
       kJsonOption},
      {"listen",
       "stay linked, answer liveness queries as told\n"
       "(default 1), print every event on one line; stop\n"
       "after N events or S seconds",
       {},
       {{"--answer", ValueKind::kChoice, "1|0|empty|none|hang"},
        {"--count", ValueKind::kNumber, "N", 1, kUInt32Max},
        {"--seconds", ValueKind::kNumber, "S", 1, kUInt32Max}},
       kCodePageOption | kJsonOption},
  };
  return kCommands;
}

void PrintSendResult(const SendResult& result) {
  if (TheSettings().json) return PrintJson(SendResultJson(result));
  std::printf("status 0x%08X\n", static_cast<unsigned>(result.status));
  if (result.hasReply) std::printf("reply %s\n", HexBytes(result.reply).c_str());
  else std::printf("no reply\n");
  std::fflush(stdout);
}

int ExitCodeFor(const SendResult& result) {
  return result.error == vq::ClientError::kNone ? kExitOk
                                                : ReportFailure(result.error, result.status, result.detail);
}

int ReportFailure(vq::ClientError error, VqResult status, const std::string& detail) {
  if (error == vq::ClientError::kNotOpen && TheSettings().linkFailureSaid) return kExitNoService;
  std::fprintf(stderr, "vqctl: %s\n", vq::DescribeError(error, status, detail).c_str());
  // These are the errors where the service was not reached or gave no answer in time, so naming
  // the target tried helps; for a bad reply or argument it would not.
  const bool unreached = error == vq::ClientError::kNotLinked || error == vq::ClientError::kNotOpen ||
                         error == vq::ClientError::kPeerGone || error == vq::ClientError::kTimeout;
  if (unreached && !TheSettings().target.empty())
    std::fprintf(stderr, "vqctl: tried %s\n", TheSettings().target.c_str());
  switch (error) {
    case vq::ClientError::kNone: return kExitOk;
    case vq::ClientError::kNoReply:
    case vq::ClientError::kBadReply: return kExitFailed;
    case vq::ClientError::kInvalidArgument: return kExitUsage;
    // kNotLinked, kNotOpen, kPeerGone and kTimeout end here. So does any value added to the enum
    // later, until it gets a case of its own.
    default: return kExitNoService;
  }
}

int PrintOutcome(const vq::Result<uint32_t>& result) {
  if (!result) return ReportFailure(result);
  if (TheSettings().json) PrintJson(Json{{"result", StatusText(result.value)}});
  else std::printf("result 0x%08X\n", static_cast<unsigned>(result.value));
  return kExitOk;
}

int PrintOutcome(const vq::Result<vq::Done>& result) {
  if (!result) return ReportFailure(result);
  if (TheSettings().json) PrintJson(Json{{"done", true}});
  else std::printf("done\n");
  return kExitOk;
}


// Carries both status and error over, since they serve different ends: PrintSendResult shows the
// status, while ExitCodeFor decides by the error alone.
SendResult LibraryConnection::Send(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply) {
  const vq::Result<vq::RawReply> raw = client_.SendRaw(type, payload, wantReply);
  SendResult result;
  result.status = raw.status;
  result.error = raw.error;
  result.detail = raw.detail;
  result.hasReply = raw.value.hasReply;
  result.reply = raw.value.bytes;
  return result;
}

}  // namespace vqctl
