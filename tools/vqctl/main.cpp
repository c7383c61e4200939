// vqctl: a console client of the service, for people and for tests.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "client_connection.h"
#include "command_group.h"
#include "log_level_win.h"
#include "options.h"
#include "vq/service_protocol.h"

namespace vqctl {
namespace {

const char kIntro[] =
    "usage: vqctl COMMAND [ARGS] (-h after a command: its usage)\n"
    "Talks to the running service over the call-center channel \"vqtu\" (in the\n"
    "directory named by VQ_DATA_DIR, as the service does).\n"
    "\n"
    "  -h, --help                                this text\n"
    "  --version                                 vqctl's version\n";

const char kExitCodes[] =
    "\nexit codes: 0 done, 1 the service answered but not as asked,\n"
    "            2 usage error or a request that cannot be built,\n"
    "            3 the service is not there or did not answer\n";

void PrintUsage(FILE* out) {
  std::fputs(kIntro, out);
  for (const CommandSpec& spec : ControlCommands()) std::fputs(HelpEntry(spec).c_str(), out);
  for (const CommandGroup& group : RegisteredGroups()) {
    if (group.commands) {
      for (const CommandSpec& spec : *group.commands) std::fputs(HelpEntry(spec).c_str(), out);
      continue;
    }
    // Every line of a group's own usage indented like the commands above.
    std::string usage = group.usage;
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    std::string indented = "  ";
    for (char c : usage) indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
    std::fprintf(out, "%s\n", indented.c_str());
  }
  std::fputs(kExitCodes, out);
}

int RunOnLink(int (*run)(const ParsedArgs&, Connection&), const ParsedArgs& args) {
  ClientConnection connection;
  if (!connection.Open()) return kExitNoService;
  return run(args, connection);
}

// What an offline command gets instead of the link: every send fails.
class NoConnection : public Connection {
 public:
  SendResult Send(uint32_t, const std::vector<uint8_t>&, bool) override { return SendResult(); }
};

int RunAlive(const ParsedArgs&, Connection& connection) {
  const SendResult result = connection.Send(MSG_QUERY_ALIVE, {}, true);
  PrintSendResult(result);
  if (result.status != VQ_S_OK) return ReportUnreachable(result.status);
  const bool alive = !result.reply.empty() && result.reply[0] == kReplyAlive;
  std::printf("%s\n", alive ? "alive" : "not alive");
  return alive ? kExitOk : kExitFailed;
}

int RunShutdown(const ParsedArgs&, Connection& connection) {
  const SendResult result = connection.Send(MSG_SHUTDOWN, {}, true);
  PrintSendResult(result);
  if (result.status != VQ_S_OK) return ReportUnreachable(result.status);
  const bool accepted = !result.reply.empty() && result.reply[0] == kReplyAlive;
  return accepted ? kExitOk : kExitFailed;
}

int RunExiting(const ParsedArgs&, Connection& connection) {
  const SendResult result = connection.Send(MSG_CLIENT_EXITING, {}, false);
  std::printf("status 0x%08X\n", static_cast<unsigned>(result.status));
  return ExitCodeFor(result);
}

int RunSend(const ParsedArgs& args, Connection& connection) {
  std::vector<uint8_t> payload;
  for (const Value& value : args.Values())
    if (std::string(value.spec->name) == "HEX") payload.insert(payload.end(), value.bytes.begin(), value.bytes.end());
  if (payload.size() > static_cast<size_t>(kMaxPayloadBytes))
    return UsageError(*FindCommand(ControlCommands(), "", "send"), "the payload is longer than the link carries");
  const SendResult result = connection.Send(static_cast<uint32_t>(args.Number("TYPE", 0)), payload,
                                            !args.Has("--no-reply"));
  PrintSendResult(result);
  return ExitCodeFor(result);
}

int RunListen(const ParsedArgs& args) {
  static const AliveAnswer kAnswers[] = {AliveAnswer::kAlive, AliveAnswer::kNotAlive, AliveAnswer::kEmpty,
                                         AliveAnswer::kNone, AliveAnswer::kHang};
  const AliveAnswer answer = kAnswers[args.Number("--answer", 0)];
  const uint32_t count = static_cast<uint32_t>(args.Number("--count", 0));
  const uint32_t seconds = static_cast<uint32_t>(args.Number("--seconds", 0));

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

int RunSetLogLevel(const ParsedArgs& args) {
  return SetServiceLogLevel(static_cast<uint32_t>(args.Number("LEVEL", 0)),
                            static_cast<uint32_t>(args.Number("--pid", 0)));
}

int RunCommand(const CommandSpec& spec, const ParsedArgs& args) {
  const std::string name = spec.name;
  if (name == "alive") return RunOnLink(RunAlive, args);
  if (name == "shutdown") return RunOnLink(RunShutdown, args);
  if (name == "exiting") return RunOnLink(RunExiting, args);
  if (name == "send") return RunOnLink(RunSend, args);
  if (name == "listen") return RunListen(args);
  return RunSetLogLevel(args);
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
  if (command == "--version") {
    std::printf("vqctl %s\n", VQCTL_VERSION);
    return kExitOk;
  }
  if (const CommandSpec* spec = FindCommand(ControlCommands(), "", command)) {
    ParsedArgs parsed;
    int exitCode = kExitOk;
    if (!ParseCommandArgs(*spec, args, &parsed, &exitCode)) return exitCode;
    return RunCommand(*spec, parsed);
  }
  if (const CommandGroup* group = FindGroup(command)) {
    if (group->offline) {
      NoConnection none;
      return group->run(args, none);
    }
    ClientConnection connection;
    if (!connection.Open()) return kExitNoService;
    return group->run(args, connection);
  }
  return UsageError("", "unknown command \"" + command + "\"");
}

}  // namespace
}  // namespace vqctl

int main(int argc, char** argv) {
  // Nothing a command line asks for should throw; this is the last line
  // of defence, so that no request ever ends in std::terminate.
  try {
    return vqctl::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vqctl: the request cannot be built: %s\n", e.what());
    return vqctl::kExitUsage;
  }
}
