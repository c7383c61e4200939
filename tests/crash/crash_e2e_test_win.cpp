// Real crashes under Wine. Each case crashes a child process with the crash
// handler in force (a copy of the service, or crash_probe.exe), then reads
// what the crash left: the exit code, the dump file in the program's folder,
// the dump's first backtrace as Wine's debugger prints it, and the uploader
// stand-in's journal.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/breadcrumbs.h"
#include "crash/minidump_reader.h"
#include "vq/callcenter.h"
#include "vq/service_protocol.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;
using vqtest::Deployment;

constexpr DWORD kAccessViolation = 0xC0000005;
constexpr DWORD kStackOverflow = 0xC00000FD;
constexpr DWORD kBreakpoint = 0x80000003;

const char kVersion[] = "9.8.7";
const char kUserId[] = "u5";

std::string TimeStampNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return text;
}

std::vector<std::string> DumpFiles(const std::string& dir) { return vqtest::FileNames(dir, "*.dmp"); }

long long FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The first backtrace Wine's debugger prints for a minidump: the lines after
// "Backtrace:" that name frames.
std::string FirstBacktrace(const std::string& dumpPath) {
  char system[MAX_PATH] = "";
  GetSystemDirectoryA(system, MAX_PATH);
  const auto run = vqtest::Run(std::string(system) + "\\winedbg.exe", {dumpPath}, {}, 60s);
  if (!run) return "winedbg did not end";
  const std::string& out = run->output;
  const size_t start = out.find("Backtrace:");
  if (start == std::string::npos) return "no backtrace in: " + out;
  std::string frames;
  size_t line = out.find('\n', start);
  while (line != std::string::npos && line + 1 < out.size()) {
    const size_t next = out.find('\n', line + 1);
    const std::string text = out.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
    if (text.size() < 3 || (text.compare(0, 2, "=>") != 0 && text.compare(0, 2, "  ") != 0)) break;
    frames += text + "\n";
    line = next;
  }
  return frames;
}

// What a crashed child left behind.
struct CrashResult {
  std::string dumpDir;  // where the dumps are looked for
  std::optional<DWORD> exitCode;
  std::string before;  // local time stamps around the run
  std::string after;
  std::vector<std::string> dumps;
  std::vector<std::string> uploader;  // FaultSender's journal
  std::string output;
};

std::map<std::string, std::string> CrashEnvironment(const Deployment& d,
                                                    std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> environment = d.Environment();
  environment["VQ_USER_ID"] = kUserId;
  for (const auto& entry : extra) environment[entry.first] = entry.second;
  return environment;
}

// Starts program in the deployment, lets it crash, waits for it, and for the
// uploader stand-in when one is expected.
CrashResult Crash(const Deployment& d, const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& environment, bool expectUploader,
                  const std::function<void(vqtest::ChildProcess&)>& provoke = nullptr,
                  const std::string& dumpDir = "") {
  CrashResult result;
  result.dumpDir = dumpDir.empty() ? d.dir : dumpDir;
  result.before = TimeStampNow();
  vqtest::ChildProcess child;
  if (!child.Start(d.Path(program), args, environment)) {
    result.output = "could not start " + program;
    return result;
  }
  if (provoke) provoke(child);
  result.exitCode = child.Wait(60s);
  result.after = TimeStampNow();
  result.output = child.Output();
  if (expectUploader) {
    vqtest::WaitUntil(
        [&] {
          for (const std::string& line : d.Journal("FaultSender"))
            if (line.compare(0, 5, "Dump ") == 0) return true;
          return false;
        },
        20s);
    // Room for a second, wrongful start to show.
    std::this_thread::sleep_for(1s);
  } else {
    // Long enough for an uploader that was wrongly started to have written.
    std::this_thread::sleep_for(2s);
  }
  result.dumps = DumpFiles(result.dumpDir);
  result.uploader = d.Journal("FaultSender");
  return result;
}

std::string Hex(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

// One dump named after the crash, in the dump folder; a backtrace that names
// the faulting function (or an empty dump); the uploader started from the
// program's folder with the argument cut from the dump's path. The uploader
// stand-in looks for the dump in its own folder only.
void ExpectReportedCrash(const Deployment& d, const CrashResult& r, DWORD exitCode,
                         const std::string& executableBase, const std::string& faultingFunction,
                         bool emptyDump = false) {
  SCOPED_TRACE("output: " + r.output);
  ASSERT_TRUE(r.exitCode.has_value()) << "the process did not end";
  EXPECT_EQ(Hex(*r.exitCode), Hex(exitCode));
  ASSERT_EQ(r.dumps.size(), 1u) << "dumps: " << ::testing::PrintToString(r.dumps);

  const std::string& name = r.dumps[0];
  std::smatch match;
  const std::regex form("(\\d{17})_" + std::regex_replace(std::string(kVersion), std::regex("\\."), "\\.") + "_" +
                        kUserId + "_" + executableBase + "\\.exe\\.dmp");
  ASSERT_TRUE(std::regex_match(name, match, form)) << name;
  EXPECT_LE(r.before, match[1].str());
  EXPECT_GE(r.after, match[1].str());

  const std::string path = r.dumpDir + "\\" + name;
  const long long size = FileSize(path);
  if (emptyDump) {
    EXPECT_EQ(size, 0);
  } else {
    EXPECT_GT(size, 0);
    const std::string backtrace = FirstBacktrace(path);
    EXPECT_NE(backtrace.find(faultingFunction), std::string::npos) << backtrace;
  }

  const std::string argument = path.substr(path.size() - 33, 25);
  const std::vector<std::string> expected = {
      "Program " + d.Path("FaultSender.exe"),
      "CommandLine FaultSender.exe " + argument + " /hideui /logname SVCRASH /logarg1 VQSERVICE",
      r.dumpDir == d.dir ? "Dump " + name + " " + std::to_string(size) : "Dump none",
  };
  EXPECT_EQ(r.uploader, expected);
}

void ExpectUnreportedCrash(const CrashResult& r, DWORD exitCode) {
  SCOPED_TRACE("output: " + r.output);
  ASSERT_TRUE(r.exitCode.has_value()) << "the process did not end";
  EXPECT_EQ(Hex(*r.exitCode), Hex(exitCode));
  EXPECT_EQ(r.dumps, std::vector<std::string>{});
  EXPECT_EQ(r.uploader, std::vector<std::string>{});
}

// --- crash_probe.exe: the handler object linked into a small program ---

struct ProbeCase {
  const char* name;
  std::vector<std::string> args;
  const char* config;  // config.ini text
  DWORD exitCode;
  const char* faultingFunction;  // null: no report expected
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class ProbeCrashTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeCrashTest, LeavesWhatTheCrashCalledFor) {
  const ProbeCase& c = GetParam();
  Deployment d(std::string("crash-probe-") + c.name);
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n" + c.config);
  const bool reported = c.faultingFunction != nullptr;
  const CrashResult r = Crash(d, "crash_probe.exe", c.args, CrashEnvironment(d), reported);
  if (reported) ExpectReportedCrash(d, r, c.exitCode, "crash_probe", c.faultingFunction);
  else ExpectUnreportedCrash(r, c.exitCode);
}

const char kReportsOff[] = "[ErrorReportNew]\nenabled=false\n";

INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeCrashTest,
    ::testing::Values(
        ProbeCase{"MainThreadAccessViolation", {"fault"}, "", kAccessViolation, "ProbeFaultOnMainThread"},
        ProbeCase{"MainThreadStackOverflow", {"overflow"}, "", kStackOverflow, "ProbeOverflowStack"},
        // msvcrt makes no report of its own: the installed handler is called
        // as the runtime calls it, and must end the process like any crash.
        ProbeCase{"InvalidParameterReport", {"invalid-parameter"}, "", kAccessViolation, "InvalidParameterHandler"},
        // Four threads fault at once: one dump, one uploader start.
        ProbeCase{"ConcurrentThreads", {"threads", "4"}, "", kAccessViolation, "ProbeFaultOnThread"},
        // Reports are off in the configuration, but it has not been read yet.
        ProbeCase{
            "FaultBeforeConfigurationIsRead", {"fault"}, kReportsOff, kAccessViolation, "ProbeFaultOnMainThread"},
        // Exit handlers registered after the handler's construction run
        // before its removal: the handler is still in force there.
        ProbeCase{"FaultInALaterExitHandler", {"fault-at-exit"}, "", kAccessViolation, "ProbeFaultAtExit"},
        ProbeCase{"Breakpoint", {"breakpoint"}, "", kBreakpoint, nullptr},
        ProbeCase{"ReportsSwitchedOff", {"config-then-fault"}, kReportsOff, kAccessViolation, nullptr},
        ProbeCase{"ReportsSwitchedOnExplicitly",
                  {"config-then-fault"},
                  "[ErrorReportNew]\nenabled=true\n",
                  kAccessViolation,
                  "ProbeFaultOnMainThread"}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// A process that has loaded a module named ERRTRAP writes its dumps into
// that module's folder. crash_probe_errtrap.exe imports ERRTRAP.dll, found
// through PATH in a folder of its own, so the module is there before the
// handler is constructed.
TEST(ErrtrapModuleTest, DumpGoesIntoTheModulesFolder) {
  Deployment d("crash-errtrap");
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n");
  const std::string errtrapDir = vqtest::MakeTempDirectory("crash-errtrap-module");
  ASSERT_TRUE(CopyFileA((vqtest::BinDirectory() + "\\..\\errtrap\\ERRTRAP.dll").c_str(),
                        (errtrapDir + "\\ERRTRAP.dll").c_str(), FALSE));
  char path[32767] = "";
  GetEnvironmentVariableA("PATH", path, sizeof path);
  const CrashResult r = Crash(d, "crash_probe_errtrap.exe", {"fault"},
                              CrashEnvironment(d, {{"PATH", errtrapDir + ";" + path}}), true, nullptr, errtrapDir);
  ExpectReportedCrash(d, r, kAccessViolation, "crash_probe_errtrap", "ProbeFaultOnMainThread");
  EXPECT_EQ(DumpFiles(d.dir), std::vector<std::string>{});
  for (const std::string& name : DumpFiles(errtrapDir)) DeleteFileA((errtrapDir + "\\" + name).c_str());
  DeleteFileA((errtrapDir + "\\ERRTRAP.dll").c_str());
  RemoveDirectoryA(errtrapDir.c_str());
}

// In a folder so deep that the full dump name would pass 259 characters,
// the name is shortened after its time stamp and the dump is still written.
TEST(LongDumpPathTest, ShortensTheNameAndStillWritesTheDump) {
  Deployment d("crash-long-path");
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n");
  // A folder of 230 characters leaves 28 for the name: the time stamp, "_",
  // two characters of the base name, ".exe" and ".dmp".
  std::string deep = d.dir;
  while (deep.size() < 230) {
    deep += "\\" + std::string(std::min<size_t>(100, 230 - deep.size() - 1), 'd');
    ASSERT_TRUE(CreateDirectoryA(deep.c_str(), nullptr)) << deep;
  }
  ASSERT_EQ(deep.size(), 230u);
  for (const char* file : {"crash_probe.exe", "FaultSender.exe", "VqModConfig.dll", "VqLib.dll", "VqLog.dll"})
    ASSERT_TRUE(CopyFileA(d.Path(file).c_str(), (deep + "\\" + file).c_str(), FALSE)) << file;

  vqtest::ChildProcess child;
  ASSERT_TRUE(child.Start(deep + "\\crash_probe.exe", {"fault"}, CrashEnvironment(d)));
  const std::optional<DWORD> exitCode = child.Wait(60s);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(Hex(*exitCode), Hex(kAccessViolation));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return d.Journal("FaultSender").size() >= 3; }, 20s));

  const std::vector<std::string> dumps = DumpFiles(deep);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(std::regex_match(dumps[0], std::regex("\\d{17}_cr\\.exe\\.dmp"))) << dumps[0];
  const std::string path = deep + "\\" + dumps[0];
  EXPECT_EQ(path.size(), 259u);
  EXPECT_GT(FileSize(path), 0);
  EXPECT_EQ(d.Journal("FaultSender")[1], "CommandLine FaultSender.exe " + path.substr(path.size() - 33, 25) +
                                             " /hideui /logname SVCRASH /logarg1 VQSERVICE");
}

// The uploader is started from the program's own folder only: a
// FaultSender.exe in the current directory is never run, even when the
// program's folder has none.
TEST(UploaderPlacementTest, NeverRunsAnUploaderFromTheCurrentDirectory) {
  Deployment d("crash-uploader-elsewhere", {"FaultSender.exe"});
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n");
  const std::string elsewhere = vqtest::MakeTempDirectory("crash-uploader-cwd");
  const std::string planted = elsewhere + "\\FaultSender.exe";
  ASSERT_TRUE(CopyFileA((vqtest::BinDirectory() + "\\FaultSender.exe").c_str(), planted.c_str(), FALSE));

  vqtest::ChildProcess child;
  ASSERT_TRUE(child.Start(d.Path("crash_probe.exe"), {"fault"}, CrashEnvironment(d), elsewhere));
  const std::optional<DWORD> exitCode = child.Wait(60s);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(Hex(*exitCode), Hex(kAccessViolation));
  EXPECT_EQ(DumpFiles(d.dir).size(), 1u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(d.Journal("FaultSender"), std::vector<std::string>{});
  DeleteFileA(planted.c_str());
  RemoveDirectoryA(elsewhere.c_str());
}

// --- the service: crashes where real crashes happen ---

// A client on the call-center's client endpoint that sends one playback
// command (4, which runs the engine's Request4 and nothing else does) and
// lets the service crash while it dispatches it.
class TinyClient : public IMessageCallBack {
 public:
  ~TinyClient() {
    if (center_ && channel_) center_->CloseChannel(channel_);
  }
  VqResult VQ_STDCALL QueryInterface(const VqGuid&, void** out) override {
    *out = this;
    return VQ_S_OK;
  }
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL OnMessage(IMessage*) override { return VQ_S_OK; }

  // The library connects in the background: a send fails until it has.
  bool SendPlaybackCommand4(const std::string& dataDir) {
    center_ = RS_InitializeCallCenter(kServiceChannel, dataDir.c_str(), kCallCenterVersion);
    if (!center_) return false;
    channel_ = center_->OpenChannel(kEndpointClient, 0, this, 0);
    if (!channel_) return false;
    const uint8_t command4[4] = {4, 0, 0, 0};
    return vqtest::WaitUntil(
        [&] {
          return channel_->Send(kEndpointService, 0, 2, command4, sizeof command4, nullptr, nullptr, 0) == VQ_S_OK;
        },
        20s);
  }

 private:
  ICallCenter* center_ = nullptr;
  IChannel* channel_ = nullptr;
};

// The service's log has one crash line at the error level: the exception,
// the faulting module+offset, a thread, and the dump's name.
void ExpectCrashLine(const Deployment& d, DWORD code, const std::string& module, const std::string& dumpName) {
  std::vector<std::string> crashLines;
  for (const std::string& line : vqtest::ReadLines(d.logDir + "\\VqCoreService.log"))
    if (line.find("crash: exception") != std::string::npos) crashLines.push_back(line);
  ASSERT_EQ(crashLines.size(), 1u) << ::testing::PrintToString(vqtest::ReadLines(d.logDir + "\\VqCoreService.log"));
  const std::regex form(".*level=4.*crash: exception " + Hex(code) + " EXCEPTION_[A-Z_]+ at " + module +
                            "\\+0x[0-9a-f]+ on thread \\d+, dump " +
                            std::regex_replace(dumpName, std::regex("\\."), "\\.") + "$",
                        std::regex::icase);
  EXPECT_TRUE(std::regex_match(crashLines[0], form)) << crashLines[0];
}

// A dump file read whole and opened: the reader points into bytes.
struct DumpFile {
  std::string bytes;
  crash::Minidump reader;
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
};

::testing::AssertionResult OpenDump(const std::string& path, DumpFile* dump) {
  std::optional<std::string> bytes = vqtest::ReadFileBytes(path);
  if (!bytes) return ::testing::AssertionFailure() << "cannot read " << path;
  dump->bytes = std::move(*bytes);
  std::string error;
  if (!dump->reader.Open(dump->Data(), dump->bytes.size(), &error))
    return ::testing::AssertionFailure() << path << ": " << error;
  return ::testing::AssertionSuccess();
}

// Each thread's stack in the dump holds that thread's stack pointer: none is
// a range taken with another thread's context, such as the whole unused
// reservation of the thread that writes the dump.
void ExpectStacksHoldTheirStackPointers(const std::string& dumpPath) {
  DumpFile dump;
  ASSERT_TRUE(OpenDump(dumpPath, &dump));
  const crash::Minidump& reader = dump.reader;
  uint32_t size = 0;
  const uint8_t* list = reader.Stream(crash::kThreadListStream, &size);
  ASSERT_NE(list, nullptr);
  uint32_t count = 0;
  ASSERT_GE(size, sizeof count);
  std::memcpy(&count, list, sizeof count);
  // The format's thread entry: id, suspend count, priority class, priority,
  // TEB address (8 bytes), the stack (start 8 bytes, size, offset) and the
  // context (size, offset).
  constexpr size_t kEntrySize = 48;
  ASSERT_GE(size, sizeof count + count * kEntrySize);
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = list + sizeof count + i * kEntrySize;
    uint32_t id = 0, stackSize = 0, stackRva = 0, contextSize = 0, contextRva = 0;
    uint64_t stackStart = 0;
    std::memcpy(&id, entry, 4);
    std::memcpy(&stackStart, entry + 24, 8);
    std::memcpy(&stackSize, entry + 32, 4);
    std::memcpy(&stackRva, entry + 36, 4);
    std::memcpy(&contextSize, entry + 40, 4);
    std::memcpy(&contextRva, entry + 44, 4);
    if (stackRva == 0 || stackSize == 0) continue;  // left out
    SCOPED_TRACE("thread " + std::to_string(id));
    ++written;
    ASSERT_NE(reader.At(stackRva, stackSize), nullptr);
    ASSERT_GE(contextSize, sizeof(CONTEXT));
    const uint8_t* context = reader.At(contextRva, sizeof(CONTEXT));
    ASSERT_NE(context, nullptr);
    CONTEXT registers;
    std::memcpy(&registers, context, sizeof registers);
    EXPECT_GE(registers.Esp, stackStart);
    EXPECT_LE(registers.Esp, stackStart + stackSize);
  }
  EXPECT_GT(written, 1u);
}

struct ServiceCase {
  const char* name;
  const char* component;      // the engine stand-in that faults
  const char* engineCommand;  // its command, written before the service starts
  bool sendCommand4;          // from a client
  const char* config;
  DWORD exitCode;
  std::vector<std::string> frames;  // each named in the backtrace, the faulting one first
};

void PrintTo(const ServiceCase& c, std::ostream* out) { *out << c.name; }

class ServiceCrashTest : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceCrashTest, LeavesWhatTheCrashCalledFor) {
  const ServiceCase& c = GetParam();
  Deployment d(std::string("crash-service-") + c.name);
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n" + c.config);
  d.Command(c.component, c.engineCommand);
  const CrashResult r = Crash(d, "VqCoreService.exe", {}, CrashEnvironment(d), true,
                              [&](vqtest::ChildProcess& service) {
                                if (!c.sendCommand4) return;
                                ASSERT_NE(vqtest::WaitForServiceWindow(service.Pid(), 20s), nullptr);
                                TinyClient client;
                                EXPECT_TRUE(client.SendPlaybackCommand4(d.dataDir));
                                service.Wait(30s);
                              });
  ExpectReportedCrash(d, r, c.exitCode, "VqCoreService", c.frames[0]);
  if (r.dumps.size() == 1) {
    const std::string backtrace = FirstBacktrace(r.dumpDir + "\\" + r.dumps[0]);
    for (const std::string& frame : c.frames)
      EXPECT_NE(backtrace.find(frame), std::string::npos) << frame << " in\n" << backtrace;
    ExpectCrashLine(d, c.exitCode, std::string(c.component) + ".dll", r.dumps[0]);
    ExpectStacksHoldTheirStackPointers(r.dumpDir + "\\" + r.dumps[0]);
  }
}

struct DialogSearch {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK MatchDialog(HWND window, LPARAM param) {
  DialogSearch& search = *reinterpret_cast<DialogSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  char name[16] = "";
  if (owner != search.pid || !GetClassNameA(window, name, sizeof name) || std::strcmp(name, "#32770") != 0)
    return TRUE;
  search.found = window;
  return FALSE;
}

// The dialog box (class "#32770") a process shows, or null.
HWND CrashDialogOf(DWORD pid) {
  DialogSearch search = {pid, nullptr};
  EnumWindows(MatchDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// With reports switched off the fault is left to the system. Under Wine a
// window-owning process then waits in the system's crash dialog, which
// nobody can answer here; on Windows it ends. Either way: no dump and no
// uploader.
TEST(ServiceReportsOffTest, LeavesNoDumpAndStartsNoUploader) {
  Deployment d("crash-service-reports-off");
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n" + kReportsOff);
  d.Command("AudioEngine", "fault Request6");
  vqtest::ChildProcess service;
  ASSERT_TRUE(service.Start(d.Path("VqCoreService.exe"), {}, CrashEnvironment(d)));
  // The first watchdog tick calls the faulting Request6.
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] {
        for (const std::string& line : d.Journal("AudioEngine"))
          if (line.compare(0, 8, "Request6") == 0) return true;
        return false;
      },
      30s))
      << ::testing::PrintToString(d.Journal("AudioEngine"));
  // The process ends, or shows the system's crash dialog and waits in it.
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] { return service.Wait(0ms).has_value() || CrashDialogOf(service.Pid()) != nullptr; }, 30s));
  const std::optional<DWORD> exitCode = service.Wait(0ms);
  if (exitCode) EXPECT_EQ(Hex(*exitCode), Hex(kAccessViolation));
  else service.Kill();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(DumpFiles(d.dir), std::vector<std::string>{});
  EXPECT_EQ(d.Journal("FaultSender"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceCrashTest,
                         ::testing::Values(
                             // With no client, the first watchdog tick (3 s after start) calls
                             // Request6(1) on the main thread.
                             ServiceCase{"MainThreadAccessViolation",
                                         "AudioEngine",
                                         "fault Request6",
                                         false,
                                         "",
                                         kAccessViolation,
                                         {"StandinFaultInOperation", "WatchdogTick"}},
                             // Playback command 4 runs Request4 on the library's delivery thread.
                             ServiceCase{"DeliveryThreadAccessViolation",
                                         "AudioEngine",
                                         "fault Request4",
                                         true,
                                         "",
                                         kAccessViolation,
                                         {"StandinFaultInOperation", "PlaybackDispatch"}},
                             ServiceCase{"EngineCallbackThreadAccessViolation",
                                         "AudioEngine",
                                         "fault-callback",
                                         false,
                                         "",
                                         kAccessViolation,
                                         {"StandinFaultOnCallbackThread"}},
                             ServiceCase{"MainThreadStackOverflow",
                                         "AudioEngine",
                                         "overflow Request6",
                                         false,
                                         "",
                                         kStackOverflow,
                                         {"StandinOverflowStack"}},
                             ServiceCase{"EngineCallbackThreadStackOverflow",
                                         "AudioEngine",
                                         "overflow-callback",
                                         false,
                                         "",
                                         kStackOverflow,
                                         {"StandinOverflowStack"}},
                             ServiceCase{"DownloadEngineThreadAccessViolation",
                                         "netfetch",
                                         "fault-callback",
                                         false,
                                         "",
                                         kAccessViolation,
                                         {"NetfetchWriteThroughNull"}},
                             ServiceCase{"PeerToPeerThreadAccessViolation",
                                         "VqMV",
                                         "fault-callback",
                                         false,
                                         "",
                                         kAccessViolation,
                                         {"VqMVWriteThroughNull"}}),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) {
                           return std::string(info.param.name);
                         });

std::string Lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Copies the service under the name Vq<name>.exe beside the DBGHELP.DLL
// that the build puts in folder, and returns the copy's file name. Wine
// prefers its built-in library to one on disk; the copy gets a name of its
// own so that only it is told otherwise.
std::string PlantDebugHelp(const Deployment& d, const std::string& name, const char* folder) {
  const std::string program = "Vq" + name + ".exe";
  if (vqtest::RunningUnderWine()) {
    HKEY key = nullptr;
    const std::string path = "Software\\Wine\\AppDefaults\\" + program + "\\DllOverrides";
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char order[] = "native,builtin";
    RegSetValueExA(key, "dbghelp", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
    RegCloseKey(key);
  }
  EXPECT_TRUE(CopyFileA(d.Path("VqCoreService.exe").c_str(), d.Path(program).c_str(), FALSE));
  EXPECT_TRUE(CopyFileA((vqtest::BinDirectory() + "\\..\\" + folder + "\\DBGHELP.dll").c_str(),
                        d.Path("DBGHELP.dll").c_str(), FALSE));
  return program;
}

// A DBGHELP.DLL beside a copy of the service that fails the handler: it
// writes an empty dump and still starts the uploader.
struct DebugHelpCase {
  const char* name;
  const char* folder;  // where the build puts this DBGHELP.DLL
  bool releasedAtStart;
};

void PrintTo(const DebugHelpCase& c, std::ostream* out) { *out << c.name; }

class DebugHelpTest : public ::testing::TestWithParam<DebugHelpCase> {};

TEST_P(DebugHelpTest, GivesAnEmptyDumpAndStillStartsTheUploader) {
  const DebugHelpCase& c = GetParam();
  Deployment d(std::string("crash-dbghelp-") + c.name);
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n");
  const std::string program = PlantDebugHelp(d, std::string("DbgHelp") + c.name, c.folder);
  ASSERT_FALSE(HasFailure());
  d.Command("AudioEngine", "fault Request6");

  const CrashResult r = Crash(d, program, {}, CrashEnvironment(d), true);
  ExpectReportedCrash(d, r, kAccessViolation, program.substr(0, program.size() - 4), "", /*emptyDump=*/true);
  // Loaded from beside the service; released at once when it fails the
  // check, kept otherwise (the crash then ends the process with it loaded).
  std::vector<std::string> journal = d.Journal("dbghelp");
  ASSERT_FALSE(journal.empty());
  journal[0] = Lower(journal[0]);
  std::vector<std::string> expected = {Lower("Loaded " + d.Path("DBGHELP.dll"))};
  if (c.releasedAtStart) expected.push_back("Unloaded");
  EXPECT_EQ(journal, expected);

  // The handler is set up before the entry point's first call.
  const std::vector<std::string> sequence = d.Journal("sequence");
  const auto position = [&](const std::string& what) {
    return std::find_if(sequence.begin(), sequence.end(),
                        [&](const std::string& line) { return line.find(what) != std::string::npos; });
  };
  ASSERT_NE(position(" VqLib KillOtherInstance"), sequence.end()) << ::testing::PrintToString(sequence);
  EXPECT_LT(position(" dbghelp Loaded"), position(" VqLib KillOtherInstance"));
}

INSTANTIATE_TEST_SUITE_P(
    Service, DebugHelpTest,
    ::testing::Values(DebugHelpCase{"WithoutSymEnumSymbols", "dbghelp_incomplete", true},
                      DebugHelpCase{"WithoutMiniDumpWriteDump", "dbghelp_without_minidump", false}),
    [](const ::testing::TestParamInfo<DebugHelpCase>& info) { return std::string(info.param.name); });

// Waits for the service to end with exit code 0 and gives the planted
// library's journal after its "Loaded <path>" line.
std::vector<std::string> JournalOnceEnded(const Deployment& d, vqtest::ChildProcess& service) {
  const std::optional<DWORD> exitCode = service.Wait(90s);
  EXPECT_TRUE(exitCode.has_value()) << service.Output();
  if (exitCode) {
    EXPECT_EQ(Hex(*exitCode), Hex(0)) << service.Output();
  }
  std::vector<std::string> journal = d.Journal("dbghelp");
  if (!journal.empty()) journal.erase(journal.begin());
  return journal;
}

// A service that ends right after it starts (its window cannot be created)
// ends while the dump writer may still be preparing the library: the library
// is released only once the writer has left it, and the process ends with
// its own exit code instead of faulting in code that is gone.
TEST(DebugHelpReleaseTest, WaitsUntilTheWriterHasLeftTheLibrary) {
  Deployment d("crash-dbghelp-slow-start");
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n");
  const std::string program = PlantDebugHelp(d, "DbgHelpSlowStart", "dbghelp_slow_start");
  ASSERT_FALSE(HasFailure());
  vqtest::ChildProcess service;
  ASSERT_TRUE(service.Start(d.Path(program), {},
                            CrashEnvironment(d, {{"VQ_FAIL_SYSTEM_CALLS", "RegisterClassExA"}})));
  EXPECT_EQ(JournalOnceEnded(d, service),
            (std::vector<std::string>{"SymSetOptions", "SymInitialize", "SymInitialize returns", "Unloaded"}));
}

// A service told to end while a hang dump is being written (a call held past
// the 10 s after which it counts as hung) ends with its own exit code. The
// library's dump function here never returns in time, so the library must
// still be loaded when the process ends: released, it would be gone under
// the thread writing the dump.
TEST(DebugHelpReleaseTest, KeepsTheLibraryWhileAHangDumpIsWritten) {
  Deployment d("crash-dbghelp-hang-dump");
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n");
  const std::string program = PlantDebugHelp(d, "DbgHelpHangDump", "dbghelp_slow_start");
  ASSERT_FALSE(HasFailure());
  // The client links only to a service of the name it is told.
  const std::map<std::string, std::string> environment = CrashEnvironment(d, {{"VQ_RELAY_SERVER_IMAGE", program}});
  d.Command("AudioEngine", "hold Request10 15000");
  vqtest::ChildProcess service;
  ASSERT_TRUE(service.Start(d.Path(program), {}, environment));
  const HWND window = vqtest::WaitForServiceWindow(service.Pid(), 30s);
  ASSERT_NE(window, nullptr);
  std::string said;
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] {
        const auto alive = vqtest::Run(d.Path("vqctl.exe"), {"alive"}, environment, 30s);
        said = alive ? alive->output : "vqctl did not run";
        return alive && alive->exitCode == 0;
      },
      30s))
      << said;
  // vqctl gives up on the reply after the library's time-out; the engine
  // call goes on.
  vqtest::ChildProcess command;
  ASSERT_TRUE(command.Start(d.Path("vqctl.exe"), {"play", "set-volume", "0.5"}, environment));
  const auto journalHas = [&](const std::string& entry) {
    const std::vector<std::string> journal = d.Journal("dbghelp");
    return std::find(journal.begin(), journal.end(), entry) != journal.end();
  };
  ASSERT_TRUE(vqtest::WaitUntil([&] { return journalHas("MiniDumpWriteDump"); }, 60s))
      << ::testing::PrintToString(d.Journal("dbghelp"));
  EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
  EXPECT_EQ(JournalOnceEnded(d, service),
            (std::vector<std::string>{"SymSetOptions", "SymInitialize", "SymInitialize returns", "MiniDumpWriteDump",
                                      "Unloaded at exit"}));
}

// --- vqctl dump: what the dump says, against what Wine's debugger reads ---

// The logging library writes after the crash has been handled: wait for it.
bool WaitUntilLogHas(const Deployment& d, const std::string& text) {
  return vqtest::WaitUntil(
      [&] {
        for (const std::string& line : vqtest::ReadLines(d.logDir + "\\VqCoreService.log"))
          if (line.find(text) != std::string::npos) return true;
        return false;
      },
      20s);
}

std::string WinedbgReport(const std::string& dumpPath, const std::string& scratch) {
  const std::string commands = scratch + "\\winedbg-commands.txt";
  if (!vqtest::WriteFileBytes(commands, "info share\ninfo exception\nquit\n")) return "cannot write " + commands;
  char system[MAX_PATH] = "";
  GetSystemDirectoryA(system, MAX_PATH);
  const auto run = vqtest::Run(std::string(system) + "\\winedbg.exe", {"--file", commands, dumpPath}, {}, 60s);
  return run ? run->output : "winedbg did not end";
}

// A program's output as lines, without the console's carriage returns.
std::vector<std::string> OutputLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines under a heading of vqctl dump's text, without their indent.
std::vector<std::string> SectionOf(const std::vector<std::string>& lines, const std::string& heading) {
  std::vector<std::string> section;
  auto line = std::find(lines.begin(), lines.end(), heading);
  if (line == lines.end()) return section;
  for (++line; line != lines.end() && line->compare(0, 2, "  ") == 0; ++line) section.push_back(line->substr(2));
  return section;
}

// A playback command whose engine call faults: the dump's breadcrumbs name
// it as running on the faulting thread, after the commands that returned
// before it; exception and faulting module+offset are what winedbg reads.
TEST(DumpToolTest, NamesTheRunningCommandAndAgreesWithWinedbg) {
  Deployment d("crash-dump-tool");
  d.WriteConfig(std::string("[config]\nversion=") + kVersion + "\n");
  d.Command("AudioEngine", "fault Request4");
  const auto vqctl = [&](const std::vector<std::string>& args) {
    return vqtest::Run(d.Path("vqctl.exe"), args, CrashEnvironment(d), 30s);
  };
  const CrashResult r = Crash(d, "VqCoreService.exe", {}, CrashEnvironment(d), true,
                              [&](vqtest::ChildProcess& service) {
                                ASSERT_NE(vqtest::WaitForServiceWindow(service.Pid(), 20s), nullptr);
                                for (const std::vector<std::string>& command :
                                     {std::vector<std::string>{"play", "set-volume", "0.5"},
                                      std::vector<std::string>{"play", "cmd", "5"},
                                      std::vector<std::string>{"download", "stop-all"}}) {
                                  const auto result = vqctl(command);
                                  ASSERT_TRUE(result.has_value());
                                  EXPECT_EQ(result->exitCode, 0u) << result->output;
                                }
                                vqctl({"play", "cmd", "4"});  // the engine faults in Request4
                                service.Wait(30s);
                              });
  ASSERT_EQ(r.dumps.size(), 1u) << r.output;
  const std::string dumpPath = r.dumpDir + "\\" + r.dumps[0];

  const auto dump = vqctl({"dump", dumpPath});
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ(dump->exitCode, 0u) << dump->output;
  std::string out = dump->output;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());  // the console's line ends
  SCOPED_TRACE(out);
  EXPECT_NE(out.find("exception 0xC0000005 EXCEPTION_ACCESS_VIOLATION\n"), std::string::npos);

  // Newest first: command 4 running on the faulting thread, then the three
  // before it, returned. On a loaded machine the hung-call check may pass
  // 10 s before the dump is written and mark the running command hung too.
  std::smatch thread;
  ASSERT_TRUE(std::regex_search(out, thread, std::regex("\nthread (\\d+)\n")));
  const std::string crumb = "#(\\d+) \\d{4}-\\d\\d-\\d\\d [0-9:.]+ UTC thread (\\d+) type ";
  std::smatch m;
  const std::regex crumbs(
      "breadcrumbs \\(newest first\\)\n"
      "  " +
      crumb +
      "2 code 4 request4 length 4 running \\(faulting thread\\)( hung)?\n"
      "  " +
      crumb +
      "1 code 10 stop-all length \\d+ returned\n"
      "  " +
      crumb +
      "2 code 5 request5 length 4 returned\n"
      "  " +
      crumb + "2 code 10 set-volume length 8 returned\n");
  ASSERT_TRUE(std::regex_search(out, m, crumbs));
  EXPECT_EQ(m[2].str(), thread[1].str());
  // The command under way stands first, before the module list; the crash
  // line of the log names the same thread.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nrunning and hung commands\n  #\\d+ [^\n]* code 4 request4 "
                                                "[^\n]*running \\(faulting thread\\)[^\n]*\nmodules\n")));
  EXPECT_TRUE(WaitUntilLogHas(d, "on thread " + thread[1].str() + ", dump " + r.dumps[0]));

  // The faulting frame as module+offset, and the stack with the function names.
  std::smatch address;
  ASSERT_TRUE(std::regex_search(out, address,
                                std::regex("\naddress ([A-Za-z0-9_]+)\\.(dll|exe)\\+0x([0-9a-f]+)\n")));
  EXPECT_NE(out.find("StandinFaultInOperation"), std::string::npos);
  EXPECT_NE(out.find("PlaybackDispatch"), std::string::npos);

  const std::string winedbg = WinedbgReport(dumpPath, d.dir);
  SCOPED_TRACE(winedbg);
  EXPECT_NE(winedbg.find("Unhandled exception: page fault"), std::string::npos);  // an access violation
  std::smatch faulting, module;
  ASSERT_TRUE(std::regex_search(winedbg, faulting, std::regex("=>0 0x([0-9a-f]+) .* in ([a-z0-9_]+) ")));
  EXPECT_EQ(faulting[2].str(), Lower(address[1].str()));
  ASSERT_TRUE(std::regex_search(winedbg, module,
                                std::regex("PE\\s+([0-9a-f]+)-[0-9a-f]+\\s+\\S+\\s+" + faulting[2].str() + "\\b")));
  const unsigned long long offset = std::stoull(faulting[1].str(), nullptr, 16) -
                                    std::stoull(module[1].str(), nullptr, 16);
  EXPECT_EQ(offset, std::stoull(address[3].str(), nullptr, 16));

  // The same dump as JSON: one object per line, saying what the text says.
  const auto json = vqctl({"dump", dumpPath, "--json"});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->exitCode, 0u) << json->output;
  SCOPED_TRACE(json->output);
  std::map<std::string, std::vector<nlohmann::json>> kinds;
  std::vector<std::string> order;
  for (const std::string& line : OutputLines(json->output)) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(object.is_object() && object.contains("kind")) << line;
    kinds[object["kind"]].push_back(object);
    if (order.empty() || order.back() != object["kind"]) order.push_back(object["kind"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"exception", "address", "thread", "command", "module", "frame",
                                             "breadcrumb"}));
  ASSERT_EQ(kinds["exception"].size(), 1u);
  EXPECT_EQ(kinds["exception"][0]["code"], "0xC0000005");
  EXPECT_EQ(kinds["exception"][0]["name"], "EXCEPTION_ACCESS_VIOLATION");
  ASSERT_EQ(kinds["address"].size(), 1u);
  std::smatch place;
  ASSERT_TRUE(std::regex_search(out, place, std::regex("\naddress ([^\n]+)\n")));
  EXPECT_EQ(kinds["address"][0]["place"], place[1].str());
  EXPECT_EQ(kinds["address"][0]["module"], address[1].str() + "." + address[2].str());
  ASSERT_EQ(kinds["thread"].size(), 1u);
  EXPECT_EQ(kinds["thread"][0]["thread"], std::stoul(thread[1].str()));
  // Each command and breadcrumb: the text line with its sequence, thread,
  // type, code, name, length and state.
  const std::vector<std::string> lines = OutputLines(dump->output);
  for (const auto& [kind, heading] : {std::pair<std::string, std::string>{"command", "running and hung commands"},
                                      {"breadcrumb", "breadcrumbs (newest first)"}}) {
    SCOPED_TRACE(kind);
    const std::vector<std::string> text = SectionOf(lines, heading);
    const std::vector<nlohmann::json>& objects = kinds[kind];
    ASSERT_EQ(objects.size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const nlohmann::json& o = objects[i];
      EXPECT_EQ(text[i], "#" + std::to_string(o["sequence"].get<unsigned>()) + " " + o["time"].get<std::string>() +
                             " thread " + std::to_string(o["thread"].get<unsigned>()) + " type " +
                             std::to_string(o["type"].get<unsigned>()) + " code " +
                             std::to_string(o["code"].get<unsigned>()) + " " + o["name"].get<std::string>() +
                             " length " + std::to_string(o["length"].get<unsigned>()) + " " +
                             o["state"].get<std::string>() + (o["faulting_thread"] ? " (faulting thread)" : "") +
                             (o["hung"] ? " hung" : ""))
          << o.dump();
    }
  }
  EXPECT_EQ(kinds["breadcrumb"][0]["name"], "request4");
  EXPECT_EQ(kinds["breadcrumb"][0]["faulting_thread"], true);
  // Every module with its path, and the stack's frames as the text has them.
  const std::vector<std::string> modules = SectionOf(lines, "modules");
  ASSERT_EQ(kinds["module"].size(), modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string path = kinds["module"][i]["path"];
    EXPECT_EQ(modules[i].substr(modules[i].size() - std::min(path.size(), modules[i].size())), path);
  }
  std::vector<nlohmann::json> frames;  // the faulting thread's (a late hang check may add a hung one's)
  std::copy_if(kinds["frame"].begin(), kinds["frame"].end(), std::back_inserter(frames),
               [](const nlohmann::json& frame) { return frame["stack"] == "faulting"; });
  const std::vector<std::string> stack = SectionOf(lines, "stack");
  ASSERT_EQ(frames.size(), stack.size());
  for (size_t i = 0; i < stack.size(); ++i) {
    const nlohmann::json& frame = frames[i];
    EXPECT_EQ(frame["index"], i);
    EXPECT_EQ(frame["thread"], std::stoul(thread[1].str()));
    std::string expected = "#" + std::to_string(i) + " " + frame["place"].get<std::string>();
    if (!frame["function"].is_null()) expected += " " + frame["function"].get<std::string>() + "+0x";
    EXPECT_EQ(stack[i].rfind(expected, 0), 0u) << frame.dump();
  }

  // Damaged copies of the dump: vqctl says what is wrong and exits 1, in
  // either form.
  DumpFile file;
  ASSERT_TRUE(OpenDump(dumpPath, &file));
  const uint8_t* start = file.Data();
  const crash::Minidump& reader = file.reader;
  uint32_t streamSize = 0;
  const uint8_t* stream = reader.Stream(breadcrumbs::kStreamType, &streamSize);
  ASSERT_NE(stream, nullptr);
  const size_t streamAt = static_cast<size_t>(stream - start);
  // The slot after the four commands: empty until a bit comes up.
  const size_t emptySlot = streamAt + breadcrumbs::kHeaderSize + 40 * breadcrumbs::kSlotSize;
  static const struct {
    const char* what;
    bool cut;  // else flip a bit
    const char* says;
  } kDamage[] = {
      {"cut inside the breadcrumb stream", true, "truncated: stream 0x56510001"},
      {"a bit up in an empty slot", false, "damaged breadcrumbs: breadcrumb #"},
  };
  for (const auto& c : kDamage) {
    SCOPED_TRACE(c.what);
    std::string damaged(file.bytes);
    if (c.cut) damaged.resize(streamAt + streamSize / 2);
    else damaged[emptySlot + 1] ^= 0x10;  // sequence 4096 in slot 40
    const std::string copy = d.dir + "\\damaged.dmp";
    ASSERT_TRUE(vqtest::WriteFileBytes(copy, damaged));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump", copy}, std::vector<std::string>{"dump", copy, "--json"}}) {
      const auto run = vqctl(args);
      ASSERT_TRUE(run.has_value());
      EXPECT_EQ(run->exitCode, 1u) << run->output;
      EXPECT_NE(run->output.find(c.says), std::string::npos) << run->output;
    }
  }
}

}  // namespace
