// vqctl's command groups: each group is one word on the command line
// ("vqctl playback ...") with its own usage text and its run function. What
// the messages carry comes from the protocol description (protocol/): a
// group encodes its commands with it (SendCommand), and `vqctl listen`
// decodes every event with it (FormatEvent).
//
// To add a group:
//   1. Create tools/vqctl/<name>_commands.cpp (the build picks up every file
//      named *_commands.cpp in this folder; no CMake edit is needed).
//   2. In it, declare the group's commands as a table of CommandSpec
//      (options.h: positional values and --options with their ranges) and
//      define the run function; then register the group once at namespace
//      scope:
//        static const vqctl::GroupRegistration kRegistration({
//            "playback", "playback <command> [args...]   playback commands",
//            RunPlayback, &Commands()});
//   3. The run function gets the words after the group's name and a
//      Connection. Read the words with ParseGroupCommand (it prints usage
//      errors and -h itself), put the values into vq::protocol::Arguments
//      and send with SendCommand, which encodes, sends, prints the reply
//      decoded and returns the exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "protocol.h"
#include "vq/basic_types.h"
#include "vq/hex_text.h"

namespace vqctl {

struct SendResult {
  VqResult status = VQ_E_FAIL;  // the library's Send status; 0 when delivered
  bool hasReply = false;        // a reply buffer came back
  std::vector<uint8_t> reply;   // its bytes (may be empty even with hasReply)
};

// The client's side of the link to the service.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends one message of the given type to the service. With wantReply, waits
  // for the reply (bounded by the library's default reply time-out).
  virtual SendResult Send(uint32_t type, const std::vector<uint8_t>& payload,
                          bool wantReply) = 0;
};

// Prints "status 0x00000000" and then "reply 01 00 00 00" or "no reply".
void PrintSendResult(const SendResult& result);
// Exit code for a result: kExitOk when it was delivered; otherwise
// kExitNoService, after ReportUnreachable has said why.
int ExitCodeFor(const SendResult& result);
// Says on stderr, in the same words for every command, why a message did not
// get through (no service linked, no answer in time, the service went away);
// returns kExitNoService.
int ReportUnreachable(VqResult status);

// "01 00 00 00" for the bytes; "" for none.
inline std::string HexBytes(const uint8_t* data, size_t length) {
  return vq::HexText(data, length, vq::HexCase::kUpper, ' ');
}
inline std::string HexBytes(const std::vector<uint8_t>& data) {
  return HexBytes(data.data(), data.size());
}

// Prints PrintSendResult's lines and, for a reply, "decoded " and the reply
// decoded against message's reply fields ("decoded result=0x00000000").
void PrintReply(const SendResult& result, const vq::protocol::MessageSpec& message);
// Encodes message with arguments and sends it as a request (commands without
// a reply too, so that vqctl returns once the service has handled them);
// prints the reply with PrintReply and returns ExitCodeFor. A message that
// cannot be encoded is not sent: a usage error of command, with the reason.
int SendCommand(Connection& connection, const CommandSpec& command,
                const vq::protocol::MessageSpec& message, const vq::protocol::Arguments& arguments);
// Sends a payload made by hand (any code, bytes as given) as a request and
// prints the reply, decoded when the description knows the command's code.
int SendRaw(Connection& connection, uint32_t type, const std::vector<uint8_t>& payload);

using RunFunction = int (*)(const std::vector<std::string>& args, Connection& connection);

struct CommandGroup {
  const char* name;          // the word after "vqctl"
  const char* usage;         // one or more lines for --help
  RunFunction run;
  // The group's commands (name "play item", ...) for --help; when null,
  // --help prints usage instead. A group parses its words with ParseArgs
  // against these and reports errors with UsageError (options.h).
  const std::vector<CommandSpec>* commands = nullptr;
  bool offline = false;      // works on files: run gets a connection that sends nothing
};

// Registers a group for the whole program; define one at namespace scope.
struct GroupRegistration {
  explicit GroupRegistration(const CommandGroup& group);
};

// The commands of vqctl itself, outside every group (alive, shutdown,
// exiting, send, set-log-level, listen), run by main.
const std::vector<CommandSpec>& ControlCommands();

// Every registered group, in registration order.
const std::vector<CommandGroup>& RegisteredGroups();
const CommandGroup* FindGroup(const std::string& name);
// listen's line for one message from the service, decoded with the
// protocol description: "event type=2 code=6 event6 value=5 hex=06 00 ..",
// "code=none" when the payload is shorter than an event code, the name and
// fields left out when the type or code is not described.
std::string FormatEvent(uint32_t type, const uint8_t* payload, uint32_t length);

}  // namespace vqctl
