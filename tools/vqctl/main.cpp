// vqctl: a console client of the service, for people and for tests.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_group.h"
#include "log_level_win.h"
#include "options.h"
#include "vq/client.h"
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
    "\nexit codes: 0 done, 1 the service answered but not as asked (or with a\n"
    "            reply that cannot be decoded), 2 usage error or a request that\n"
    "            cannot be built, 3 the service is not there, did not answer or\n"
    "            went away\n";

void PrintUsage(FILE* out) {
  std::fputs(kIntro, out);
  for (const CommandDesc& desc : ControlCommands()) std::fputs(HelpEntry(desc).c_str(), out);
  for (const CommandGroup& group : RegisteredGroups()) {
    if (group.commands) {
      for (const CommandDesc& desc : *group.commands) std::fputs(HelpEntry(desc).c_str(), out);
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

// A client of the library with vqctl's settings (the channel "vqtu" in the
// call-center folder VQ_DATA_DIR names); null after saying why it could not
// be had.
std::unique_ptr<vq::Client> OpenClient(vq::ClientEvents* events = nullptr) {
  auto client = std::make_unique<vq::Client>();
  const vq::Result<vq::Done> opened = client->Open(events);
  if (!opened) {
    ReportFailure(opened);
    return nullptr;
  }
  return client;
}

int RunOnLink(int (*run)(const ParsedArgs&, vq::Client&), const ParsedArgs& args) {
  std::unique_ptr<vq::Client> client = OpenClient();
  return client ? run(args, *client) : kExitNoService;
}

// A group's link, opened when the group first calls the service: a usage
// error never starts the call-center library.
class LazyConnection : public Connection {
 public:
  SendResult Send(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply) override {
    return LibraryConnection(*Client()).Send(type, payload, wantReply);
  }
  vq::Client* Client() override {
    if (!client_) {
      client_ = std::make_unique<vq::Client>();
      const vq::Result<vq::Done> opened = client_->Open();
      // The calls then fail as not open; the reason is said once, here.
      if (!opened) ReportFailure(opened);
    }
    return client_.get();
  }

 private:
  std::unique_ptr<vq::Client> client_;
};

// What an offline command gets instead of the link: every send fails.
class NoConnection : public Connection {
 public:
  SendResult Send(uint32_t, const std::vector<uint8_t>&, bool) override { return SendResult(); }
};

int RunAlive(const ParsedArgs&, vq::Client& client) {
  const vq::Result<bool> alive = client.QueryAlive();
  if (!alive) return ReportFailure(alive);
  std::printf("%s\n", alive.value ? "alive" : "not alive");
  return alive.value ? kExitOk : kExitFailed;
}

int RunShutdown(const ParsedArgs&, vq::Client& client) {
  const vq::Result<bool> accepted = client.Shutdown();
  if (!accepted) return ReportFailure(accepted);
  std::printf("%s\n", accepted.value ? "shutdown accepted" : "shutdown refused");
  return accepted.value ? kExitOk : kExitFailed;
}

int RunExiting(const ParsedArgs&, vq::Client& client) {
  const vq::Result<vq::Done> sent = client.AnnounceExiting();
  if (!sent) return ReportFailure(sent);
  std::printf("exiting announced\n");
  return kExitOk;
}

int RunSend(const ParsedArgs& args, vq::Client& client) {
  std::vector<uint8_t> payload;
  for (const Value& value : args.Values())
    if (std::string(value.desc->name) == "HEX") payload.insert(payload.end(), value.bytes.begin(), value.bytes.end());
  if (payload.size() > static_cast<size_t>(kMaxPayloadBytes))
    return UsageError(*FindCommand(ControlCommands(), "", "send"), "the payload is longer than the link carries");
  LibraryConnection connection(client);
  const SendResult result = connection.Send(static_cast<uint32_t>(args.Number("TYPE", 0)), payload,
                                            !args.Has("--no-reply"));
  PrintSendResult(result);
  return ExitCodeFor(result);
}

// listen: every event on one line, the liveness queries answered as told.
class ListenEvents : public vq::ClientEvents {
 public:
  enum Answer { kAlive, kNotAlive, kEmpty, kNone, kHang };  // in --answer's order
  explicit ListenEvents(Answer answer) : answer_(answer) {}

  vq::AliveAnswer OnQueryAlive() override {
    static const vq::AliveAnswer kAnswers[] = {vq::AliveAnswer::kAlive, vq::AliveAnswer::kNotAlive,
                                               vq::AliveAnswer::kEmpty, vq::AliveAnswer::kNone,
                                               vq::AliveAnswer::kNone};
    static const char* const kSaid[] = {"01 00 00 00", "00 00 00 00", "empty", "none", "hung"};
    std::unique_lock<std::mutex> guard(lock_);
    // hang: hold the query until vqctl stops, then give no reply.
    if (answer_ == kHang) changed_.wait(guard, [this] { return stopping_; });
    std::printf("query alive answered %s\n", kSaid[answer_]);
    std::fflush(stdout);
    return kAnswers[answer_];
  }
  void OnRawEvent(uint32_t type, const uint8_t* payload, uint32_t length) override {
    std::lock_guard<std::mutex> guard(lock_);
    std::printf("%s\n", FormatEvent(type, payload, length).c_str());
    std::fflush(stdout);
    ++events_;
    changed_.notify_all();
  }

  void Say(const char* line) {
    std::lock_guard<std::mutex> guard(lock_);
    std::printf("%s\n", line);
    std::fflush(stdout);
  }
  // Until count events have come (0: never) or the time is up (0: never).
  void Wait(uint32_t count, uint32_t seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    auto done = [&] { return count != 0 && events_ >= count; };
    if (seconds) changed_.wait_for(guard, std::chrono::seconds(seconds), done);
    else changed_.wait(guard, done);
  }
  // Releases a held query, so that the client can close.
  void Stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  const Answer answer_;
  std::mutex lock_;
  std::condition_variable changed_;
  uint32_t events_ = 0;
  bool stopping_ = false;
};

int RunListen(const ParsedArgs& args) {
  ListenEvents events(static_cast<ListenEvents::Answer>(args.Number("--answer", 0)));
  std::unique_ptr<vq::Client> client = OpenClient(&events);
  if (!client) return kExitNoService;
  events.Say("listening");
  events.Wait(static_cast<uint32_t>(args.Number("--count", 0)), static_cast<uint32_t>(args.Number("--seconds", 0)));
  events.Stop();
  client->Close();
  return kExitOk;
}

int RunSetLogLevel(const ParsedArgs& args) {
  return SetServiceLogLevel(static_cast<uint32_t>(args.Number("LEVEL", 0)),
                            static_cast<uint32_t>(args.Number("--pid", 0)));
}

int RunCommand(const CommandDesc& desc, const ParsedArgs& args) {
  const std::string name = desc.name;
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
  if (const CommandDesc* desc = FindCommand(ControlCommands(), "", command)) {
    ParsedArgs parsed;
    int exitCode = kExitOk;
    if (!ParseCommandArgs(*desc, args, &parsed, &exitCode)) return exitCode;
    return RunCommand(*desc, parsed);
  }
  if (const CommandGroup* group = FindGroup(command)) {
    if (group->offline) {
      NoConnection none;
      return group->run(args, none);
    }
    LazyConnection connection;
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
