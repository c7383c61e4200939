// vqctl: a console client of the service, for people and for tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "code_page_text_win.h"
#include "command_group.h"
#include "link_watch_win.h"
#include "log_level_win.h"
#include "options.h"
#include "vq/client.h"
#include "vq/service_protocol.h"

namespace vqctl {
namespace {

const char kIntro[] =
    "usage: vqctl COMMAND [ARGS] (-h after a command: its usage)\n"
    "Talks to the running service over the call-center channel \"vqtu\" in the\n"
    "call-center folder (VQ_DATA_DIR, else \"data\" beside vqctl, as the service\n"
    "beside it names it; vqctl never creates it).\n"
    "\n"
    "  -h, --help, help [COMMAND]                this text, or one command's usage\n"
    "  -V, --version                             vqctl's version\n"
    "Options of the commands that take them (\"--opt value\" or \"--opt=value\";\n"
    "\"--\" ends the options):\n"
    "  --timeout MS                              wait up to MS for the link (3000)\n"
    "  --code-page N                             payload texts are in code page N\n"
    "                                            (default: the system's ANSI one)\n"
    "  --json                                    one JSON object per line\n"
    "Commands:\n";

const char kExitCodes[] =
    "\nexit codes: 0 done, 1 the service answered but not as asked (or with a\n"
    "            reply that cannot be decoded), or a file that cannot be read,\n"
    "            2 usage error or a request that cannot be built, 3 the service\n"
    "            is not there, did not answer or went away\n";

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

// A client of the library with vqctl's settings: the channel "vqtu" in the
// call-center folder (link_watch_win.h), through a LinkWatch that knows the
// service's process. The client closes before the watch goes.
struct Link {
  explicit Link(LinkWatch::Report report = nullptr) : watch(std::move(report)) {}
  LinkWatch watch;
  std::unique_ptr<vq::Client> client;
};

constexpr char kChannel[] = "vqtu";

// Opens the link; null after saying why it could not be had. A folder that
// does not exist is no service's: it is named, and not created.
std::unique_ptr<Link> OpenLink(vq::ClientEvents* events = nullptr, LinkWatch::Report report = nullptr) {
  const Target target = ServiceTarget(kChannel);
  TheSettings().target = "the call-center folder " + target.folder + ", pipe " + target.pipe;
  if (!FolderExists(target.folder)) {
    std::fprintf(stderr,
                 "vqctl: the service is not there: no service has used the folder %s "
                 "(pipe %s); vqctl does not create it\n",
                 target.folder.c_str(), target.pipe.c_str());
    TheSettings().linkFailureSaid = true;
    return nullptr;
  }
  auto link = std::make_unique<Link>(std::move(report));
  vq::ClientSettings settings;
  settings.channel = kChannel;
  settings.directory = target.folder;
  settings.linkWaitMs = TheSettings().linkWaitMs;
  std::string detail;
  settings.callCenter = link->watch.Start(kChannel, target.folder, &detail);
  if (!settings.callCenter) {
    ReportFailure(vq::ClientError::kNotOpen, 0, detail);
    TheSettings().linkFailureSaid = true;
    return nullptr;
  }
  link->client = std::make_unique<vq::Client>(settings);
  const vq::Result<vq::Done> opened = link->client->Open(events);
  if (!opened) {
    ReportFailure(opened);
    TheSettings().linkFailureSaid = true;
    return nullptr;
  }
  return link;
}

// The service that answered: the one the link heard from, else the one
// deployed beside vqctl.
uint32_t AnsweringPid(const Link& link) {
  const uint32_t pid = link.watch.ServicePid();
  return pid ? pid : ServicePidBeside();
}

std::string PidText(uint32_t pid) { return pid ? " (service pid " + std::to_string(pid) + ")" : std::string(); }

int RunOnLink(int (*run)(const ParsedArgs&, Link&), const ParsedArgs& args) {
  std::unique_ptr<Link> link = OpenLink();
  return link ? run(args, *link) : kExitNoService;
}

// A group's link, opened when the group first calls the service: a usage
// error never starts the call-center library.
class LazyConnection : public Connection {
 public:
  SendResult Send(uint32_t type, const std::vector<uint8_t>& payload, bool wantReply) override {
    vq::Client* client = Client();
    if (!client) return SendResult();
    return LibraryConnection(*client).Send(type, payload, wantReply);
  }
  vq::Client* Client() override {
    // The reason a link cannot be had is said once, here; the calls then
    // fail as not open.
    if (!tried_) link_ = OpenLink();
    tried_ = true;
    return link_ ? link_->client.get() : nullptr;
  }

 private:
  bool tried_ = false;
  std::unique_ptr<Link> link_;
};

// What an offline command gets instead of the link: every send fails.
class NoConnection : public Connection {
 public:
  SendResult Send(uint32_t, const std::vector<uint8_t>&, bool) override { return SendResult(); }
};

int RunAlive(const ParsedArgs&, Link& link) {
  const vq::Result<bool> alive = link.client->QueryAlive();
  if (!alive) return ReportFailure(alive);
  if (TheSettings().json) PrintJson(Json{{"alive", alive.value}});
  else std::printf("%s\n", alive.value ? "alive" : "not alive");
  return alive.value ? kExitOk : kExitFailed;
}

int RunShutdown(const ParsedArgs&, Link& link) {
  const uint32_t pid = AnsweringPid(link);  // before it goes
  const vq::Result<bool> accepted = link.client->Shutdown();
  if (!accepted) return ReportFailure(accepted);
  if (TheSettings().json) {
    Json object{{"shutdown", accepted.value ? "accepted" : "refused"}};
    if (pid) object["service_pid"] = pid;
    PrintJson(object);
  } else {
    std::printf("shutdown %s%s\n", accepted.value ? "accepted" : "refused", PidText(pid).c_str());
  }
  return accepted.value ? kExitOk : kExitFailed;
}

int RunExiting(const ParsedArgs&, Link& link) {
  const vq::Result<vq::Done> sent = link.client->AnnounceExiting();
  if (!sent) return ReportFailure(sent);
  if (TheSettings().json) PrintJson(Json{{"exiting", "announced"}});
  else std::printf("exiting announced\n");
  return kExitOk;
}

int RunSend(const ParsedArgs& args, Link& link) {
  vq::Client& client = *link.client;
  std::vector<uint8_t> payload;
  for (const Value& value : args.Values())
    if (std::string(value.desc->name) == "HEX")
      payload.insert(payload.end(), value.bytes.begin(), value.bytes.end());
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
    if (TheSettings().json) PrintJson(Json{{"query", "alive"}, {"answered", kSaid[answer_]}});
    else std::printf("query alive answered %s\n", kSaid[answer_]);
    std::fflush(stdout);
    return kAnswers[answer_];
  }
  void OnRawEvent(uint32_t type, const uint8_t* payload, uint32_t length) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (TheSettings().json) PrintJson(EventJson(type, payload, length));
    else std::printf("%s\n", FormatEvent(type, payload, length).c_str());
    std::fflush(stdout);
    ++events_;
    changed_.notify_all();
  }

  void Say(const std::string& line, const Json& object) {
    std::lock_guard<std::mutex> guard(lock_);
    if (TheSettings().json) PrintJson(object);
    else std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  // The link to a service came up (again, on a new connection), or the
  // service's process ended.
  void OnLink(bool up, uint32_t pid) {
    const std::string service = "the service (pid " + std::to_string(pid) + ")";
    std::string line;
    if (up) line = (linkedBefore_ ? "linked again to " : "linked to ") + service;
    else line = "link gone: " + service + " ended";
    if (up) linkedBefore_ = true;
    Say(line,
        Json{{"link", up ? (line.rfind("linked again", 0) == 0 ? "again" : "up") : "gone"}, {"service_pid", pid}});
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
  std::atomic<bool> linkedBefore_{false};
};

int RunListen(const ParsedArgs& args) {
  ListenEvents events(static_cast<ListenEvents::Answer>(args.Number("--answer", 0)));
  std::unique_ptr<Link> link = OpenLink(&events, [&events](bool up, uint32_t pid) { events.OnLink(up, pid); });
  if (!link) return kExitNoService;
  const Target target = ServiceTarget(kChannel);
  events.Say("listening on " + TheSettings().target,
             Json{{"listening", {{"folder", target.folder}, {"pipe", target.pipe}}}});
  events.Wait(static_cast<uint32_t>(args.Number("--count", 0)), static_cast<uint32_t>(args.Number("--seconds", 0)));
  events.Stop();
  link->client->Close();
  return kExitOk;
}

int RunSetLogLevel(const ParsedArgs& args) {
  TheSettings().target = "the service's control window";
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

std::unique_ptr<vq::protocol::TextDecoder> MakeCodePageText(uint32_t codePage) {
  if (!IsUsableCodePage(codePage)) return nullptr;
  return std::make_unique<CodePageText>(codePage);
}

// Every command and group name, for "did you mean".
std::vector<std::string> CommandWords() {
  std::vector<std::string> words = {"help"};
  for (const CommandDesc& desc : ControlCommands()) words.push_back(desc.name);
  for (const CommandGroup& group : RegisteredGroups()) words.push_back(group.name);
  return words;
}

int Main(int argc, char** argv) {
  SetTextDecoderMaker(MakeCodePageText);
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  ResolveAliases(&command, &args);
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
  const std::string near = Closest(command, CommandWords());
  return UsageError("",
                    "unknown command \"" + command + "\"" + (near.empty() ? "" : " (did you mean " + near + "?)"));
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
