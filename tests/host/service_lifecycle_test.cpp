// The service as a real process with its stand-ins: the hidden control
// window, the start-up and shutdown order seen in the stand-ins' shared
// journal, the exit code after WM_CLOSE, single-instance start, and the log
// lines of a normal run and of failed start-ups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "relay_rules.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kExitTimeout = 15s;

// One line of the stand-ins' shared journal: "<ms> <component> <text>".
struct Call {
  long long ms;
  std::string component;
  std::string text;
};

std::vector<Call> Sequence(const vqtest::Deployment& deployment) {
  std::vector<Call> calls;
  for (const std::string& line : vqtest::ReadLines(deployment.standinDir + "\\sequence.journal")) {
    std::istringstream in(line);
    Call call;
    in >> call.ms >> call.component;
    std::getline(in >> std::ws, call.text);
    calls.push_back(call);
  }
  return calls;
}

// Index of the first call of component whose text begins with prefix, or -1.
int Find(const std::vector<Call>& calls, const std::string& component, const std::string& prefix) {
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].component == component && calls[i].text.compare(0, prefix.size(), prefix) == 0)
      return static_cast<int>(i);
  return -1;
}

std::string Describe(const std::vector<Call>& calls) {
  std::string text;
  for (const Call& c : calls) text += std::to_string(c.ms) + " " + c.component + " " + c.text + "\n";
  return text;
}

// One line of the service's log: its level and its text.
struct LogEntry {
  int level;
  std::string text;
};

// The log lines, from "<date> <time> tid=<n> level=<n> <module> [<tag>] <text>".
std::vector<LogEntry> ServiceLog(const vqtest::Deployment& deployment) {
  std::vector<LogEntry> entries;
  for (const std::string& line : vqtest::ReadLines(deployment.logDir + "\\VqCoreService.log")) {
    const size_t level = line.find(" level=");
    const size_t tag = line.find("] ", level);
    if (level == std::string::npos || tag == std::string::npos) continue;
    entries.push_back({std::atoi(line.c_str() + level + 7), line.substr(tag + 2)});
  }
  return entries;
}

std::vector<std::string> TextsAt(const std::vector<LogEntry>& entries, int level) {
  std::vector<std::string> texts;
  for (const LogEntry& e : entries)
    if (e.level == level) texts.push_back(e.text);
  return texts;
}

std::string StartLine(DWORD pid) {
  return std::string("VqCoreService ") + VQ_SERVICE_VERSION + " starting, pid " + std::to_string(pid);
}

class ServiceTest : public testing::Test {
 protected:
  // Starts the service of `deployment` and waits for its control window.
  HWND StartService(const vqtest::Deployment& deployment, vqtest::ChildProcess& service,
                    const std::vector<std::string>& arguments = {}) {
    if (!service.Start(deployment.Path("VqCoreService.exe"), arguments, deployment.Environment())) {
      ADD_FAILURE() << "VqCoreService.exe did not start";
      return nullptr;
    }
    HWND window = vqtest::WaitForServiceWindow(service.Pid(), kStartTimeout);
    EXPECT_NE(window, nullptr) << "no control window; output: " << service.Output();
    return window;
  }
  // The service is in its message loop once its first message to the
  // client has been sent, after the HTTP manager started.
  static bool Running(const vqtest::Deployment& deployment) {
    return Find(Sequence(deployment), "VqHttp", "InitVqHttpMgr") >= 0;
  }
};

TEST_F(ServiceTest, ControlWindowIsHiddenAndCarriesClassAndTitle) {
  vqtest::Deployment deployment("host-window");
  vqtest::ChildProcess service;
  // Neither the command line nor the show command has an effect.
  service.SetShowCommand(SW_SHOWMAXIMIZED);
  HWND window = StartService(deployment, service, {"/show", "--anything", "3"});
  ASSERT_NE(window, nullptr);
  char className[128] = "";
  char title[128] = "";
  GetClassNameA(window, className, sizeof className);
  GetWindowTextA(window, title, sizeof title);
  // The names the main client looks for, spelled out: a changed constant in
  // vq/service_protocol.h would still be found by our own tools.
  EXPECT_STREQ(className, "vqcoreserviceclass2013");
  EXPECT_STREQ(title, "vqcoreservice2013");
  ASSERT_TRUE(vqtest::WaitUntil([&] { return Running(deployment); }, kStartTimeout));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(service.Wait(0ms), std::nullopt);
}

// Whether WM_CLOSE is posted (as the peer-to-peer failure path does) or sent
// by another process, or the client asks for the shutdown, the service runs
// its whole shutdown and exits with 0.
TEST_F(ServiceTest, CloseRunsStartUpAndShutdownInOrderAndExitsWithZero) {
  enum class Ending { kPostClose, kSendClose, kClientShutdown };
  static const struct {
    const char* name;
    Ending ending;
  } kCases[] = {
      {"posted", Ending::kPostClose},
      {"sent", Ending::kSendClose},
      {"client", Ending::kClientShutdown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    vqtest::Deployment deployment(std::string("host-close-") + c.name);
    vqtest::ChildProcess service;
    HWND window = StartService(deployment, service);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return Running(deployment); }, kStartTimeout))
        << Describe(Sequence(deployment));

    switch (c.ending) {
      case Ending::kPostClose: EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0)); break;
      case Ending::kSendClose: {
        DWORD_PTR result = 0;
        EXPECT_TRUE(SendMessageTimeoutA(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 10000, &result));
        break;
      }
      case Ending::kClientShutdown: {
        const auto client = vqtest::Run(deployment.Path("vqctl.exe"), {"shutdown"}, deployment.Environment());
        ASSERT_TRUE(client.has_value());
        EXPECT_EQ(client->exitCode, 0u) << client->output;
        break;
      }
    }
    EXPECT_EQ(service.Wait(kExitTimeout), std::optional<DWORD>(0u)) << service.Output();

    const std::vector<Call> calls = Sequence(deployment);
    SCOPED_TRACE(Describe(calls));
    const int kill = Find(calls, "VqLib", "KillOtherInstance");
    const int crashSwitch = Find(calls, "VqModConfig", "GetConfigBool ErrorReportNew enabled");
    const int startP2P = Find(calls, "VqMV", "StartP2P_V1");
    const int initHttp = Find(calls, "VqHttp", "InitVqHttpMgr");
    const int engineLoaded = Find(calls, "AudioEngine", "GetAudioEngine");
    const int stopP2P = Find(calls, "VqMV", "StopP2P");
    const int uninitHttp = Find(calls, "VqHttp", "UninitVqHttpMgr");
    const int channelClosed = Find(calls, "relayhub", "service pid " + std::to_string(service.Pid()) + ": closed");
    const int uninitEngine = Find(calls, "AudioEngine", "Uninitialize");
    ASSERT_GE(kill, 0);
    EXPECT_LT(kill, crashSwitch);
    EXPECT_LT(crashSwitch, startP2P);
    EXPECT_LT(startP2P, initHttp);
    EXPECT_LT(initHttp, engineLoaded);
    EXPECT_LT(engineLoaded, stopP2P);
    EXPECT_LT(stopP2P, uninitHttp);
    ASSERT_LT(uninitHttp, channelClosed);
    EXPECT_LT(channelClosed, uninitEngine);
    // The second between stopping the engines and disconnecting.
    EXPECT_GE(calls[channelClosed].ms - calls[uninitHttp].ms, 990);
    EXPECT_EQ(Find(calls, "VqLib", "KillOtherInstance ended"), -1);

    // The trail of a normal run, at the default level, and no failure.
    const std::vector<LogEntry> log = ServiceLog(deployment);
    EXPECT_EQ(TextsAt(log, 2), (std::vector<std::string>{StartLine(service.Pid()), "channel \"vqtu\" open",
                                                         "shutting down", "exiting with code 0"}));
    EXPECT_EQ(TextsAt(log, 4), std::vector<std::string>{});
  }
}

// A start-up that fails leaves its log line, with the failed call, the
// object, the error code and the system's text; the exit code and the rest
// of the run stay as they were. Window creation fails for real once the
// class registration has been made to fail (VQ_FAIL_SYSTEM_CALLS); the
// channel fails for real when another process holds its pipe name.
TEST_F(ServiceTest, FailedStartUpLeavesItsLogLineAndKeepsItsExitCode) {
  static const struct {
    const char* name;
    const char* failCalls;  // VQ_FAIL_SYSTEM_CALLS
    bool squatPipe;
    bool runs;                        // reaches its message loop
    std::vector<std::string> errors;  // the level-4 lines in order, as regular expressions
    std::vector<std::string> trail;   // the level-2 lines after the start line
  } kCases[] = {
      {"window",
       "RegisterClassExA",
       false,
       false,
       // The system's own error for the missing class (1407 on Windows, 1411 under Wine).
       {"RegisterClassEx failed on vqcoreserviceclass2013: error 8: \\S.*",
        "CreateWindowEx failed on vqcoreserviceclass2013: error 14\\d\\d: \\S.*"},
       {"exiting with code 0"}},
      {"channel",
       "",
       true,
       true,
       {"InitMsgCenter failed on channel \"vqtu\": OpenChannel gave no channel; running without the client"},
       {"shutting down", "exiting with code 0"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    vqtest::Deployment deployment(std::string("host-fails-") + c.name);
    HANDLE squatter = INVALID_HANDLE_VALUE;
    if (c.squatPipe) {
      // One instance only: the service cannot create its own.
      const std::string pipe = relayhub::PipeNameFor("vqtu", deployment.dataDir.c_str());
      squatter = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
      ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << pipe;
    }
    std::map<std::string, std::string> environment = deployment.Environment();
    environment["VQ_FAIL_SYSTEM_CALLS"] = c.failCalls;
    vqtest::ChildProcess service;
    ASSERT_TRUE(service.Start(deployment.Path("VqCoreService.exe"), {}, environment));
    if (c.runs) {
      HWND window = vqtest::WaitForServiceWindow(service.Pid(), kStartTimeout);
      ASSERT_NE(window, nullptr);
      ASSERT_TRUE(vqtest::WaitUntil([&] { return Running(deployment); }, kStartTimeout));
      EXPECT_EQ(service.Wait(0ms), std::nullopt) << "runs on after the failure";
      EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    }
    EXPECT_EQ(service.Wait(kExitTimeout), std::optional<DWORD>(0u)) << service.Output();
    if (squatter != INVALID_HANDLE_VALUE) CloseHandle(squatter);

    const std::vector<LogEntry> log = ServiceLog(deployment);
    const std::vector<std::string> errors = TextsAt(log, 4);
    ASSERT_EQ(errors.size(), c.errors.size()) << testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i)
      EXPECT_TRUE(std::regex_match(errors[i], std::regex(c.errors[i]))) << errors[i];
    std::vector<std::string> trail = {StartLine(service.Pid())};
    trail.insert(trail.end(), c.trail.begin(), c.trail.end());
    EXPECT_EQ(TextsAt(log, 2), trail);
    // Without the window nothing else starts.
    if (!c.runs) {
      EXPECT_EQ(Find(Sequence(deployment), "VqMV", "StartP2P_V1"), -1);
    }
  }
}

// A second start ends the first instance of the same executable, and only
// that one: a service deployed elsewhere keeps running.
TEST_F(ServiceTest, SecondStartEndsTheFirstInstanceOnly) {
  vqtest::Deployment deployment("host-second");
  vqtest::Deployment elsewhere("host-elsewhere");
  vqtest::ChildProcess first, other, second;
  HWND firstWindow = StartService(deployment, first);
  HWND otherWindow = StartService(elsewhere, other);
  ASSERT_NE(firstWindow, nullptr);
  ASSERT_NE(otherWindow, nullptr);
  ASSERT_TRUE(vqtest::WaitUntil([&] { return Running(deployment); }, kStartTimeout));

  HWND secondWindow = StartService(deployment, second);
  ASSERT_NE(secondWindow, nullptr);
  EXPECT_NE(secondWindow, firstWindow);
  // Ended by the second start: KillOtherInstance gives exit code 1.
  EXPECT_EQ(first.Wait(kExitTimeout), std::optional<DWORD>(1u));
  EXPECT_THAT(deployment.Journal("VqLib"),
              testing::Contains("KillOtherInstance ended " + std::to_string(first.Pid())));
  EXPECT_EQ(other.Wait(0ms), std::nullopt);

  for (auto [service, window] : {std::pair{&second, secondWindow}, std::pair{&other, otherWindow}}) {
    PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(service->Wait(kExitTimeout), std::optional<DWORD>(0u));
  }
}

}  // namespace
