// vqctl's command groups: each group is one word on the command line
// ("vqctl playback ...") with its own usage text and its run function. A
// group calls the service through the client library (include/vq/client.h):
// its typed calls, or bytes for probes and replays. What the messages carry
// comes from the protocol description (protocol/): it decodes the replies of
// probes (PrintReply) and every event `vqctl listen` prints (FormatEvent).
//
// To add a group:
//   1. Create tools/vqctl/<name>_commands.cpp (the build picks up every file
//      named *_commands.cpp in this folder; no CMake edit is needed).
//   2. In it, declare the group's commands as a table of CommandDesc
//      (options.h: positional values and --options with their ranges) and
//      define the run function; then register the group once at namespace
//      scope:
//        static const vqctl::GroupRegistration kRegistration({
//            "playback", "playback <command> [args...]   playback commands",
//            RunPlayback, &Commands()});
//   3. The run function gets the words after the group's name and a
//      Connection. Read the words with ParseGroupCommand (it prints usage
//      errors and -h itself), call the service with connection.Client()'s
//      typed calls (print with PrintOutcome, or say a failure with
//      ReportFailure), or send bytes with connection.Send and print the
//      reply with PrintReply; return the exit code these give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"
#include "protocol.h"
#include "vq/client.h"
#include "vq/basic_types.h"
#include "vq/hex_text.h"

namespace vqctl {

struct SendResult {
  VqResult status = VQ_E_FAIL;  // the library's Send status; 0 when delivered
  vq::ClientError error = vq::ClientError::kNotOpen;
  std::string detail;          // more about the error
  bool hasReply = false;       // a reply buffer came back
  std::vector<uint8_t> reply;  // its bytes (may be empty even with hasReply)
};

// The client's side of the link to the service: the client library.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends one message of the given type to the service as bytes. With
  // wantReply, waits for the reply (bounded by the library's reply time-out).
  virtual SendResult Send(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply) = 0;
  // The library's typed calls; null where there is no link (offline groups).
  virtual vq::Client* Client() { return nullptr; }
};

// A Connection over a client of the library.
class LibraryConnection : public Connection {
 public:
  explicit LibraryConnection(vq::Client& client) : client_(client) {}
  SendResult Send(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply) override;
  vq::Client* Client() override { return &client_; }

 private:
  vq::Client& client_;
};

// Prints "status 0x00000000" and then "reply 01 00 00 00" or "no reply"; with
// --json one object {"status":"0x00000000","reply_hex":"01000000"} (null
// for no reply).
void PrintSendResult(const SendResult& result);

using Json = nlohmann::ordered_json;
// One JSON object on one line of stdout (--json): numbers as numbers,
// statuses and results as "0x%08X" text (StatusText).
void PrintJson(const Json& object);
std::string StatusText(uint32_t status);
// A decoded message as FormatJson writes it, texts through PayloadText().
Json DecodedJson(const vq::protocol::Decoded& decoded);
// Exit code for a result: kExitOk when it was delivered; otherwise
// ReportFailure's.
int ExitCodeFor(const SendResult& result);
// Says on stderr, in the same words for every command (the client library's),
// why a request failed, and returns its exit code: kExitNoService when the
// service is not there, did not answer or went away; kExitFailed for a reply
// that is missing or cannot be decoded; kExitUsage for a request that cannot
// be built.
int ReportFailure(vq::ClientError error, VqResult status, const std::string& detail);
template <class T>
int ReportFailure(const vq::Result<T>& result) {
  return ReportFailure(result.error, result.status, result.detail);
}

// A typed call's outcome: "result 0x00001234" or "done" on stdout
// ({"result":"0x00001234"} or {"done":true} with --json), or the failure as
// ReportFailure says it. Returns the exit code.
int PrintOutcome(const vq::Result<uint32_t>& result);
int PrintOutcome(const vq::Result<vq::Done>& result);

// "01 00 00 00" for the bytes; "" for none.
inline std::string HexBytes(const uint8_t* data, size_t length) {
  return vq::HexText(data, length, vq::HexCase::kUpper, ' ');
}
inline std::string HexBytes(const std::vector<uint8_t>& data) { return HexBytes(data.data(), data.size()); }

// Prints PrintSendResult's lines and, for a reply, "decoded " and the reply
// decoded against message's reply fields ("decoded result=0x00000000");
// with --json one object that adds "decoded".
void PrintReply(const SendResult& result, const vq::protocol::MessageDesc& message);
// Sends a payload made by hand (any code, bytes as given) as a request and
// prints the reply, decoded when the description knows the command's code.
int SendRaw(Connection& connection, uint32_t type, const std::vector<uint8_t>& payload);

using RunFunction = int (*)(const std::vector<std::string>& args, Connection& connection);

struct CommandGroup {
  const char* name;   // the word after "vqctl"
  const char* usage;  // one or more lines for --help
  RunFunction run;
  // The group's commands (name "play item", ...) for --help; when null,
  // --help prints usage instead. A group parses its words with ParseArgs
  // against these and reports errors with UsageError (options.h).
  const std::vector<CommandDesc>* commands = nullptr;
  bool offline = false;  // works on files: run gets a connection that sends nothing
};

// Registers a group for the whole program; define one at namespace scope.
struct GroupRegistration {
  explicit GroupRegistration(const CommandGroup& group);
};

// The commands of vqctl itself, outside every group (alive, shutdown,
// exiting, send, set-log-level, listen), run by main.
const std::vector<CommandDesc>& ControlCommands();

// Every registered group, in registration order.
const std::vector<CommandGroup>& RegisteredGroups();
const CommandGroup* FindGroup(const std::string& name);
// listen's line for one message from the service, decoded with the
// protocol description: "event type=2 code=6 event6 value=5 hex=06 00 ..",
// "code=none" when the payload is shorter than an event code, the name and
// fields left out when the type or code is not described. Texts through
// PayloadText().
std::string FormatEvent(uint32_t type, const uint8_t* payload, uint32_t length);
// The same as one JSON object: {"event":<decoded>,"hex":"0600..."}.
Json EventJson(uint32_t type, const uint8_t* payload, uint32_t length);

}  // namespace vqctl
