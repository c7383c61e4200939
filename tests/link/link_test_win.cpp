// The service and the client tool as two real processes on one channel: the
// control messages and their answers, and the watchdog's reaction to clients
// that answer, answer wrongly, stay silent, are absent, or have announced
// their exit. The watchdog cases wait for real 3000 ms ticks; each is its own
// test so ctest can run them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_client.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
// Far from a tick on either side: a report lands a few ms (or, with no
// client, one reply time-out of 1500 ms) after its tick.
constexpr auto kSettle = 1000ms;

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  }));
}

size_t CountContaining(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class LinkTest : public testing::Test {
 protected:
  explicit LinkTest(const std::string& tag = "link") : deployment_(tag) {}

  void StartService() {
    ASSERT_TRUE(service_.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
    ASSERT_NE(vqtest::WaitForServiceWindow(service_.Pid(), kStartTimeout), nullptr)
        << "no control window; output: " << service_.Output();
  }

  // vqctl's run with its output's line ends made "\n".
  std::optional<vqtest::RunResult> Vqctl(const std::vector<std::string>& args) {
    auto result = vqtest::Run(deployment_.Path("vqctl.exe"), args, deployment_.Environment(), 30s);
    if (result)
      result->output.erase(std::remove(result->output.begin(), result->output.end(), '\r'), result->output.end());
    return result;
  }

  // The watchdog's two traces: client-loss reports and the engine call.
  size_t Reports() { return vqtest::ReadLines(deployment_.logDir + "\\client_errors.log").size(); }
  size_t EngineCalls() { return CountStartingWith(deployment_.Journal("AudioEngine"), "Request6 1"); }
  bool ReportsContainOnlyClientLoss() {
    for (const std::string& line : vqtest::ReadLines(deployment_.logDir + "\\client_errors.log"))
      if (line.find("\tvqservice\tPROCESSLOSE\tVQTUNE\t") == std::string::npos) return false;
    return true;
  }

  vqtest::Deployment deployment_;
  vqtest::ChildProcess service_;
};

TEST_F(LinkTest, ControlMessagesAndTheirAnswers) {
  StartService();
  // The link comes up during start-up; the first answer may need a moment.
  std::optional<vqtest::RunResult> alive;
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] {
        alive = Vqctl({"alive"});
        return alive && alive->exitCode == 0;
      },
      kStartTimeout))
      << (alive ? alive->output : "vqctl did not end");
  // The client library says alive only for the exact reply 01 00 00 00.
  EXPECT_NE(alive->output.find("alive\n"), std::string::npos) << alive->output;
  EXPECT_EQ(alive->output.find("not alive"), std::string::npos) << alive->output;

  static const struct { const char* type; } kSilentTypes[] = {{"0"}, {"5"}, {"6"}, {"7"}, {"9"}};
  for (const auto& c : kSilentTypes) {
    SCOPED_TRACE(std::string("type ") + c.type);
    auto result = Vqctl({"send", c.type, "01020304"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0u) << result->output;
    EXPECT_NE(result->output.find("status 0x00000000\nno reply\n"), std::string::npos) << result->output;
  }

  auto level = Vqctl({"set-log-level", "5", "--pid", std::to_string(service_.Pid())});
  ASSERT_TRUE(level);
  EXPECT_EQ(level->exitCode, 0u) << level->output;
  EXPECT_TRUE(vqtest::WaitUntil(
      [&] { return CountStartingWith(deployment_.Journal("VqLog"), "ResetLogLevel 5") == 1; }, 5s));
  EXPECT_FALSE(service_.Wait(0ms)) << "the service ended";
}

TEST_F(LinkTest, ShutdownIsAnsweredAndEndsTheServiceWithZero) {
  StartService();
  // A client linked before the shutdown, so that it can ask again in the
  // second between the end of the loop and the disconnect.
  DownloadClient client;
  ASSERT_TRUE(client.ConnectAndWaitUntilAlive(deployment_.dataDir, kStartTimeout));
  std::optional<vqtest::RunResult> shutdown;
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] {
        shutdown = Vqctl({"shutdown"});
        return shutdown && shutdown->exitCode == 0;
      },
      kStartTimeout))
      << (shutdown ? shutdown->output : "vqctl did not end");
  EXPECT_NE(shutdown->output.find("shutdown accepted (service pid " + std::to_string(service_.Pid()) + ")\n"),
            std::string::npos)
      << shutdown->output;
  // Once the loop has ended the service still answers, now with 0.
  ClientReply alive;
  EXPECT_TRUE(vqtest::WaitUntil(
      [&] {
        alive = client.Send(MSG_QUERY_ALIVE, {});
        return alive.hasReply && alive.bytes == std::vector<uint8_t>{0, 0, 0, 0};
      },
      5s))
      << "status " << alive.status << ", reply of " << alive.bytes.size() << " bytes";
  EXPECT_EQ(service_.Wait(20s), std::optional<DWORD>(0));
}

TEST_F(LinkTest, VqctlWithoutAServiceOrWithBadArguments) {
  static const struct {
    std::vector<std::string> args;
    DWORD exitCode;
  } kCases[] = {
      {{"alive"}, 3},
      // This test's own process, which has no control window (a service of a
      // test running beside it may have one).
      {{"set-log-level", "5", "--pid", std::to_string(GetCurrentProcessId())}, 3},
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"send"}, 2},
      {{"send", "3", "0g"}, 2},
      {{"listen", "--answer", "maybe"}, 2},
      {{"set-log-level", "five"}, 2},
      {{"--help"}, 0},
  };
  for (const auto& c : kCases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE("vqctl " + line);
    auto result = Vqctl(c.args);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, c.exitCode) << result->output;
    EXPECT_FALSE(result->output.empty());
  }
}

// A client that keeps the link up and answers the liveness queries as told.
class WatchdogWithClientTest : public LinkTest, public testing::WithParamInterface<const char*> {
 protected:
  WatchdogWithClientTest() : LinkTest(std::string("watchdog-") + GetParam()) {}
};

TEST_P(WatchdogWithClientTest, OneReportAndOneEngineCallPerUnansweredTick) {
  const std::string answer = GetParam();
  StartService();
  vqtest::ChildProcess client;
  ASSERT_TRUE(client.Start(deployment_.Path("vqctl.exe"), {"listen", "--answer", answer, "--seconds", "60"},
                           deployment_.Environment()));
  auto queries = [&] { return CountContaining(client.Output(), "query alive answered"); };

  // Measured between the second and the fourth query the client has seen,
  // each time well after the tick's report and well before the next tick.
  ASSERT_TRUE(vqtest::WaitUntil([&] { return queries() >= 2; }, 20s)) << client.Output();
  std::this_thread::sleep_for(kSettle);
  const size_t reports = Reports(), engineCalls = EngineCalls();
  ASSERT_TRUE(vqtest::WaitUntil([&] { return queries() >= 4; }, 15s)) << client.Output();
  std::this_thread::sleep_for(kSettle);

  const size_t ticks = answer == "1" ? 0 : 2;
  EXPECT_EQ(Reports() - reports, ticks);
  EXPECT_EQ(EngineCalls() - engineCalls, ticks);
  EXPECT_TRUE(ReportsContainOnlyClientLoss());
  client.Kill();
}

INSTANTIATE_TEST_SUITE_P(Answers, WatchdogWithClientTest, testing::Values("1", "0", "empty", "none"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "1"   ? std::string("alive")
                                  : std::string(info.param) == "0" ? std::string("zero")
                                                                   : std::string(info.param);
                         });

// A program of the same session that links before the real client, reads
// everything and answers nothing: once the real client is settled, the
// watchdog's queries go to it and no client loss is reported.
TEST_F(LinkTest, AForeignClientLinkedFirstTakesNoQueriesFromTheRealOne) {
  vqtest::ChildProcess foreign;
  ASSERT_TRUE(foreign.Start(vqtest::BinDirectory() + "\\relayhub_peer.exe",
                            {"client", "silent", deployment_.dataDir, "60"}, deployment_.Environment()));
  StartService();
  ASSERT_TRUE(vqtest::WaitUntil([&] { return foreign.Output().find("linked") != std::string::npos; }, 20s))
      << foreign.Output();
  vqtest::ChildProcess client;
  ASSERT_TRUE(client.Start(deployment_.Path("vqctl.exe"), {"listen", "--seconds", "60"}, deployment_.Environment()));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return client.Output().find("listening") != std::string::npos; }, 20s));
  auto queries = [&] { return CountContaining(client.Output(), "query alive answered"); };
  // Ticks before the real client was there went to the foreign one; the
  // real client is preferred once linked for a second.
  std::this_thread::sleep_for(1500ms);
  const size_t reports = Reports(), seen = queries();
  ASSERT_TRUE(vqtest::WaitUntil([&] { return queries() >= seen + 3; }, 20s)) << client.Output();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(Reports(), reports) << "no client loss while the real client answers";
  client.Kill();
  foreign.Kill();
}

// Programs of the same session that open the pipe and never send the
// library's hello, more of them than the service takes at once, before and
// after the real client: each is dropped, and the watchdog's queries go to
// the real client, which links although they came first.
TEST_F(LinkTest, ConnectionsThatNeverSayHelloTakeNoQueries) {
  constexpr int kBefore = 10, kAfter = 10;
  std::vector<std::unique_ptr<vqtest::ChildProcess>> mute;
  auto startMute = [&] {
    mute.push_back(std::make_unique<vqtest::ChildProcess>());
    return mute.back()->Start(vqtest::BinDirectory() + "\\relayhub_peer.exe",
                              {"client", "silent", deployment_.dataDir, "60"}, deployment_.Environment());
  };
  for (int i = 0; i < kBefore; ++i) ASSERT_TRUE(startMute());
  StartService();
  vqtest::ChildProcess client;
  ASSERT_TRUE(client.Start(deployment_.Path("vqctl.exe"), {"listen", "--seconds", "60"}, deployment_.Environment()));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return client.Output().find("listening") != std::string::npos; }, 20s))
      << client.Output();
  const size_t reports = Reports();
  for (int i = 0; i < kAfter; ++i) ASSERT_TRUE(startMute());
  auto queries = [&] { return CountContaining(client.Output(), "query alive answered"); };
  // A silent peer ends once the service drops it.
  for (const auto& peer : mute) EXPECT_TRUE(peer->Wait(30s).has_value()) << peer->Output();
  const size_t seen = queries();
  ASSERT_TRUE(vqtest::WaitUntil([&] { return queries() >= seen + 2; }, 20s)) << client.Output();
  std::this_thread::sleep_for(kSettle);
  EXPECT_LE(Reports(), reports + 1) << "at most the tick before the client linked reports a loss";
  client.Kill();
}

// Two clients wait for the service before it starts: each hears its start-up
// event, after the first start and after a restart.
TEST_F(LinkTest, EveryWaitingClientHearsTheServiceStart) {
  vqtest::ChildProcess first, second;
  for (vqtest::ChildProcess* client : {&first, &second})
    ASSERT_TRUE(client->Start(vqtest::BinDirectory() + "\\relayhub_peer.exe",
                              {"client", "echo", deployment_.dataDir, "90"}, deployment_.Environment()));
  for (size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run == 1 ? "first start" : "restart");
    vqtest::ChildProcess service;
    ASSERT_TRUE(service.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
    const HWND window = vqtest::WaitForServiceWindow(service.Pid(), kStartTimeout);
    ASSERT_NE(window, nullptr) << service.Output();
    auto heard = [&](const vqtest::ChildProcess& client) { return CountContaining(client.Output(), "start event"); };
    EXPECT_TRUE(vqtest::WaitUntil([&] { return heard(first) == run && heard(second) == run; }, 20s))
        << "first:\n"
        << first.Output() << "second:\n"
        << second.Output();
    EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    EXPECT_EQ(service.Wait(20s), std::optional<DWORD>(0u)) << service.Output();
  }
  first.Kill();
  second.Kill();
}

class WatchdogWithoutClientTest : public LinkTest {
 protected:
  WatchdogWithoutClientTest() : LinkTest("watchdog-absent") {}
  // Waits for a report, then counts what a window of three ticks brings.
  void CountThreeTicks(size_t* reports, size_t* engineCalls) {
    const size_t first = EngineCalls();
    ASSERT_TRUE(vqtest::WaitUntil([&] { return EngineCalls() > first; }, 15s));
    std::this_thread::sleep_for(kSettle);
    const size_t reportsBefore = Reports(), callsBefore = EngineCalls();
    std::this_thread::sleep_for(3 * 3000ms);
    *reports = Reports() - reportsBefore;
    *engineCalls = EngineCalls() - callsBefore;
  }
};

TEST_F(WatchdogWithoutClientTest, AbsentClientIsReportedOnEveryTick) {
  StartService();
  size_t reports = 0, engineCalls = 0;
  CountThreeTicks(&reports, &engineCalls);
  EXPECT_EQ(reports, 3u);
  EXPECT_EQ(engineCalls, 3u);
  EXPECT_TRUE(ReportsContainOnlyClientLoss());
}

// A client that takes each query and never answers: every send runs into the
// reply time-out, and the ticks go on being reported one by one.
TEST_F(WatchdogWithoutClientTest, HungClientIsReportedOnEveryTick) {
  StartService();
  vqtest::ChildProcess client;
  ASSERT_TRUE(client.Start(deployment_.Path("vqctl.exe"), {"listen", "--answer", "hang", "--seconds", "60"},
                           deployment_.Environment()));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return client.Output().find("listening") != std::string::npos; }, 20s));
  size_t reports = 0, engineCalls = 0;
  CountThreeTicks(&reports, &engineCalls);
  EXPECT_EQ(reports, 3u);
  EXPECT_EQ(engineCalls, 3u);
  client.Kill();
}

TEST_F(WatchdogWithoutClientTest, ClientExitingStopsTheReportsButNotTheEngineCall) {
  StartService();
  ASSERT_TRUE(vqtest::WaitUntil([&] { return Reports() > 0; }, 15s));
  // The announcement (type 8) as a request: its empty answer comes once the
  // service has handled it. (`vqctl exiting` sends it one-way and ends at
  // once, and a one-way message still queued when the library closes the
  // channel is dropped.)
  std::optional<vqtest::RunResult> exiting;
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] {
        exiting = Vqctl({"send", "8"});
        return exiting && exiting->exitCode == 0;
      },
      15s))
      << (exiting ? exiting->output : "vqctl did not end");
  EXPECT_NE(exiting->output.find("status 0x00000000\nno reply\n"), std::string::npos) << exiting->output;
  // A tick already under way when the announcement came may still report.
  std::this_thread::sleep_for(2000ms);
  size_t reports = 0, engineCalls = 0;
  CountThreeTicks(&reports, &engineCalls);
  EXPECT_EQ(reports, 0u);
  EXPECT_EQ(engineCalls, 3u);
}

}  // namespace
