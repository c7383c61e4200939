// vqctl: a console client of the service, for people and for tests.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client_connection.h"
#include "command_group.h"
#include "log_level_win.h"
#include "vq/service_protocol.h"

namespace vqctl {
namespace {

const char kUsage[] =
    "usage: vqctl COMMAND [ARGS]\n"
    "Talks to the running service over the call-center channel \"vqtu\" (in the\n"
    "directory named by VQ_DATA_DIR, as the service does).\n"
    "\n"
    "  alive                       ask whether the service runs (reply 01 00 00 00)\n"
    "  shutdown                    ask the service to end\n"
    "  exiting                     announce that the client is exiting\n"
    "  send TYPE [HEX] [--no-reply]\n"
    "                              send a raw message; prints the status and the reply\n"
    "  set-log-level N [--pid P]   set the service's log level through its window\n"
    "  listen [--answer 1|0|empty|none|hang] [--count N] [--seconds S]\n"
    "                              stay connected, answer liveness queries as told\n"
    "                              (default 1), print every event on one line; stop\n"
    "                              after N events or S seconds\n";

const char kExitCodes[] =
    "\nexit codes: 0 done, 1 the service answered but not as asked,\n"
    "            2 usage error, 3 the service is not there or did not answer\n";

void PrintUsage(FILE* out) {
  std::fputs(kUsage, out);
  // Every line of a group's usage indented like the commands above.
  for (const CommandGroup& group : RegisteredGroups()) {
    std::string usage = group.usage;
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    std::string indented = "  ";
    for (char c : usage) indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
    std::fprintf(out, "%s\n", indented.c_str());
  }
  std::fputs(kExitCodes, out);
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "vqctl: %s\n(vqctl --help for usage)\n", message.c_str());
  return kExitUsage;
}

// Runs one exchange on a fresh connection.
int WithConnection(int (*run)(const std::vector<std::string>&, Connection&),
                   const std::vector<std::string>& args) {
  ClientConnection connection;
  if (!connection.Open()) return kExitNoService;
  return run(args, connection);
}

// What an offline command gets instead of the link: every send fails.
class NoConnection : public Connection {
 public:
  SendResult Send(uint32_t, const std::vector<uint8_t>&, bool) override { return SendResult(); }
};

int ReportUnreachable(const SendResult& result) {
  std::fprintf(stderr, "vqctl: the service is not there or did not answer (status 0x%08X)\n",
               static_cast<unsigned>(result.status));
  return kExitNoService;
}

int RunAlive(const std::vector<std::string>& args, Connection& connection) {
  if (!args.empty()) return UsageError("alive takes no arguments");
  const SendResult result = connection.Send(MSG_QUERY_ALIVE, {}, true);
  PrintSendResult(result);
  if (result.status != VQ_S_OK) return ReportUnreachable(result);
  const bool alive = !result.reply.empty() && result.reply[0] == 1;
  std::printf("%s\n", alive ? "alive" : "not alive");
  return alive ? kExitOk : kExitFailed;
}

int RunShutdown(const std::vector<std::string>& args, Connection& connection) {
  if (!args.empty()) return UsageError("shutdown takes no arguments");
  const SendResult result = connection.Send(MSG_SHUTDOWN, {}, true);
  PrintSendResult(result);
  if (result.status != VQ_S_OK) return ReportUnreachable(result);
  const bool accepted = !result.reply.empty() && result.reply[0] == 1;
  return accepted ? kExitOk : kExitFailed;
}

int RunExiting(const std::vector<std::string>& args, Connection& connection) {
  if (!args.empty()) return UsageError("exiting takes no arguments");
  const SendResult result = connection.Send(MSG_CLIENT_EXITING, {}, false);
  std::printf("status 0x%08X\n", static_cast<unsigned>(result.status));
  return result.status == VQ_S_OK ? kExitOk : ReportUnreachable(result);
}

int RunSend(const std::vector<std::string>& args, Connection& connection) {
  uint32_t type = 0;
  if (args.empty() || !ParseUInt32(args[0], &type))
    return UsageError("send needs a message type (a number)");
  bool wantReply = true;
  std::string hex;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--no-reply") wantReply = false;
    else hex += args[i];
  }
  std::vector<uint8_t> payload;
  if (!ParseHex(hex, &payload)) return UsageError("payload is not hex bytes: " + hex);
  const SendResult result = connection.Send(type, payload, wantReply);
  PrintSendResult(result);
  return result.status == VQ_S_OK ? kExitOk : ReportUnreachable(result);
}

int RunListen(const std::vector<std::string>& args) {
  AliveAnswer answer = AliveAnswer::kAlive;
  uint32_t count = 0, seconds = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--answer" && hasValue) {
      const std::string& value = args[++i];
      if (value == "1") answer = AliveAnswer::kAlive;
      else if (value == "0") answer = AliveAnswer::kNotAlive;
      else if (value == "empty") answer = AliveAnswer::kEmpty;
      else if (value == "none") answer = AliveAnswer::kNone;
      else if (value == "hang") answer = AliveAnswer::kHang;
      else return UsageError("--answer takes 1, 0, empty, none or hang");
    } else if (args[i] == "--count" && hasValue) {
      if (!ParseUInt32(args[++i], &count) || count == 0) return UsageError("--count needs a positive number");
    } else if (args[i] == "--seconds" && hasValue) {
      if (!ParseUInt32(args[++i], &seconds) || seconds == 0) return UsageError("--seconds needs a positive number");
    } else {
      return UsageError("listen: unknown or incomplete option " + args[i]);
    }
  }

  std::mutex lock;
  std::condition_variable changed;
  uint32_t events = 0;
  ClientConnection connection;
  connection.SetAliveAnswer(answer);
  connection.SetEventSink([&](uint32_t type, const uint8_t* payload, uint32_t length) {
    std::lock_guard<std::mutex> guard(lock);
    std::printf("%s\n", FormatEvent(type, payload, length).c_str());
    std::fflush(stdout);
    ++events;
    changed.notify_all();
  });
  connection.SetQuerySink([&](const char* answered) {
    std::lock_guard<std::mutex> guard(lock);
    std::printf("query alive answered %s\n", answered);
    std::fflush(stdout);
  });
  if (!connection.Open()) return kExitNoService;
  {
    std::lock_guard<std::mutex> guard(lock);
    std::printf("listening\n");
    std::fflush(stdout);
  }
  std::unique_lock<std::mutex> guard(lock);
  auto done = [&] { return count != 0 && events >= count; };
  if (seconds) changed.wait_for(guard, std::chrono::seconds(seconds), done);
  else changed.wait(guard, [&] { return done(); });
  guard.unlock();
  connection.Close();
  return kExitOk;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (command == "alive") return WithConnection(RunAlive, args);
  if (command == "shutdown") return WithConnection(RunShutdown, args);
  if (command == "exiting") return WithConnection(RunExiting, args);
  if (command == "send") return WithConnection(RunSend, args);
  if (command == "listen") return RunListen(args);
  if (command == "set-log-level") {
    uint32_t level = 0, pid = 0;
    if (args.empty() || !ParseUInt32(args[0], &level)) return UsageError("set-log-level needs a level (a number)");
    if (args.size() == 3 && args[1] == "--pid") {
      if (!ParseUInt32(args[2], &pid) || pid == 0) return UsageError("--pid needs a process id");
    } else if (args.size() != 1) {
      return UsageError("set-log-level N [--pid P]");
    }
    return SetServiceLogLevel(level, pid);
  }
  if (const CommandGroup* group = FindGroup(command)) {
    if (group->offline) {
      NoConnection none;
      return group->run(args, none);
    }
    return WithConnection(group->run, args);
  }
  return UsageError("unknown command " + command);
}

}  // namespace
}  // namespace vqctl

int main(int argc, char** argv) { return vqctl::Main(argc, argv); }
