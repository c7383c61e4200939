// The download bridge end to end: the real service with the netfetch and
// VqMV stand-ins in a private deployment, and a client in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "test_client.h"
#include "vq/hex_text.h"
#include "win_test_support.h"

namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;


Lines WithPrefix(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const std::string& line : lines)
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

// The component and line of each entry of the shared sequence journal
// ("<ms> <component> <line>"), in the order they were recorded.
Lines Sequence(const vqtest::Deployment& d) {
  Lines out;
  for (const std::string& entry : vqtest::ReadLines(d.standinDir + "\\sequence.journal")) {
    const size_t space = entry.find(' ');
    if (space != std::string::npos) out.push_back(entry.substr(space + 1));
  }
  return out;
}

// Position of the first sequence entry starting with prefix; -1 when none.
// The service's failure lines (level 4) in the logging stand-in's journal;
// the trail of a normal run is logged at level 2.
Lines Failures(const vqtest::Deployment& deployment) {
  return WithPrefix(deployment.Journal("VqLog"), "YL_Log CoreService 4 ");
}

long IndexOf(const Lines& sequence, const std::string& prefix) {
  for (size_t i = 0; i < sequence.size(); ++i)
    if (sequence[i].compare(0, prefix.size(), prefix) == 0) return static_cast<long>(i);
  return -1;
}

uint32_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint32_t hash = 2166136261u;
  for (uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  return hash;
}

// As the download stand-in journals bytes, at most limit of them.
std::string Hex(const std::vector<uint8_t>& bytes, size_t limit) {
  return vq::HexText(bytes.data(), std::min(bytes.size(), limit));
}

class DownloadServiceTest : public ::testing::Test {
 protected:
  DownloadServiceTest() : deployment_("download") {}

  void StartService() {
    ASSERT_TRUE(service_.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
  }
  void StartAndConnect() {
    StartService();
    ASSERT_TRUE(client_.ConnectAndWaitUntilAlive(deployment_.dataDir, seconds(30)))
        << "the service never answered; netfetch journal:\n"
        << testing::PrintToString(deployment_.Journal("netfetch"));
  }
  void ShutDownService() {
    client_.Send(MSG_SHUTDOWN, {});
    EXPECT_EQ(service_.Wait(seconds(30)), std::optional<DWORD>(0));
  }

  vqtest::Deployment deployment_;
  vqtest::ChildProcess service_;
  DownloadClient client_;
};

// Each download command reaches the engine with its arguments (the observer
// only where the engine takes one), and only 5 and 8 reply.
TEST_F(DownloadServiceTest, CommandsReachTheEngineAndReply) {
  deployment_.Command("netfetch", "result StartDown 0x1234");
  deployment_.Command("netfetch", "resinfo 7 abc");
  StartAndConnect();

  std::vector<uint8_t> large(200000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 131 + 17);
  char largeLine[160];
  std::snprintf(largeLine, sizeof largeLine, "CallEx length=%u block=set fnv=%08X data=%s",
                static_cast<unsigned>(large.size()), Fnv1a(large), Hex(large, 32).c_str());

  const std::string longText(300, 'L');
  const std::vector<uint8_t> longInfoReply = Payload().U32(9).Str(longText).bytes;

  const struct {
    const char* name;
    std::vector<uint8_t> payload;
    Lines engineCalls;
    bool replies;
    std::vector<uint8_t> reply;
  } kCases[] = {
      {"start with every field",
       Payload().U32(5).U32(1).U32(2).Str("a").U32(3).U32(40).U32(50).U32(60).Byte(1).Str("b").bytes,
       {"StartDown sign=1,2 text1=\"a\" number1=3 number2=40 number3=50 observer=set flag=1 text2=\"b\""},
       true,
       {0x34}},
      {"start with only a Sign",
       Payload().U32(5).U32(1).U32(2).bytes,
       {"StartDown sign=1,2 text1=\"\" number1=0 number2=0 number3=4 observer=set flag=0 text2=\"\""},
       true,
       {0x34}},
      {"stop",
       Payload().U32(6).U32(7).U32(8).Str("path").bytes,
       {"StopDown sign=7,8 observer=set text=\"path\""},
       false,
       {}},
      {"delete", Payload().U32(7).U32(9).U32(10).bytes, {"DelRes sign=9,10 observer=set"}, false, {}},
      {"info",
       Payload().U32(8).U32(3).U32(4).Str("q").bytes,
       {"GetResInfo sign=3,4 outNumber=0 outText=\"\" text=\"q\""},
       true,
       {0x07, 0, 0, 0, 'a', 'b', 'c', 0}},
      {"set window", Payload().U32(11).U32(0x1234).bytes, {"SetSysMsgWnd window=4660"}, false, {}},
      {"call-ex",
       Payload().U32(13).Str("ab").bytes,
       {"CallEx length=3 block=set fnv=3B481CFE data=616200"},
       false,
       {}},
      {"call-ex empty", Payload().U32(13).bytes, {"CallEx length=0 block=set fnv=811C9DC5 data="}, false, {}},
      {"call-ex large", Payload().U32(13).Raw(large).bytes, {largeLine}, false, {}},
      // A text too long for the string's inline buffer is allocated by the
      // engine and released by the service.
      {"info with a long text",
       Payload().U32(8).U32(3).U32(4).Str("q").bytes,
       {"GetResInfo sign=3,4 outNumber=0 outText=\"\" text=\"q\""},
       true,
       longInfoReply},
      {"code 12", Payload().U32(12).U32(1).bytes, {}, false, {}},
      {"code 14", Payload().U32(14).bytes, {}, false, {}},
      {"code 4", Payload().U32(4).bytes, {}, false, {}},
      {"three bytes", {5, 0, 0}, {}, false, {}},
      {"stop all", Payload().U32(10).bytes, {"StopAll"}, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.reply == longInfoReply) deployment_.Command("netfetch", "resinfo 9 " + longText);
    const size_t before = deployment_.Journal("netfetch").size();
    const ClientReply reply = client_.Send(MSG_DOWNLOAD, c.payload);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.hasReply, c.replies);
    EXPECT_EQ(reply.bytes, c.reply);
    const Lines journal = deployment_.Journal("netfetch");
    EXPECT_EQ(Lines(journal.begin() + static_cast<long>(before), journal.end()), c.engineCalls);
  }
  ShutDownService();
}

// Every observer event, fired from the engine's own thread, reaches the
// client as a download event with the exact bytes.
TEST_F(DownloadServiceTest, ObserverEventsReachTheClient) {
  StartAndConnect();
  // The engine learns the observer from StartDown.
  ASSERT_TRUE(client_.Send(MSG_DOWNLOAD, Payload().U32(5).U32(1).U32(2).bytes).hasReply);

  const struct {
    const char* fire;
    std::vector<uint8_t> event;
  } kCases[] = {
      {"fire 1 1,2 ab 3", {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 3, 0, 0, 0}},
      {"fire 1 1,2 \"\" 1", {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"fire 2 0x11223344,5", {2, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0}},
      {"fire 3 1,2 0xFFFFFFFF", {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"fire 4 1,2 10 256 65536", {4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
      {"fire 5 9,8", {5, 0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0}},
      {"fire 6 1,2 3,4 xyz", {5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 'x', 'y', 'z', 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fire);
    const size_t before = client_.Received(MSG_DOWNLOAD).size();
    deployment_.Command("netfetch", c.fire);
    ASSERT_TRUE(client_.WaitForReceived(MSG_DOWNLOAD, before + 1, seconds(10)))
        << testing::PrintToString(deployment_.Journal("netfetch"));
    const std::vector<ReceivedMessage> events = client_.Received(MSG_DOWNLOAD);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().payload, c.event);
  }
  ShutDownService();
}

// A failed peer-to-peer start: one log line, one StopP2P, exit code 14, and
// nothing else is created or called.
TEST_F(DownloadServiceTest, FailedStartExitsWith14) {
  deployment_.Command("VqMV", "start-result 0");
  StartService();
  EXPECT_EQ(service_.Wait(seconds(30)), std::optional<DWORD>(14));

  EXPECT_EQ(deployment_.Journal("VqMV"), (Lines{"StartP2P_V1 callback=set result=0", "StopP2P"}));
  EXPECT_EQ(deployment_.Journal("netfetch"), (Lines{"StartVQMV first=\"\" second=\"\"", "shutdown"}));
  EXPECT_EQ(Failures(deployment_), (Lines{"YL_Log CoreService 4 CoreService StartP2P failed"}));
  const Lines logFile = vqtest::ReadLines(deployment_.logDir + "\\VqCoreService.log");
  EXPECT_EQ(std::count_if(logFile.begin(), logFile.end(),
                          [](const std::string& l) { return l.find("StartP2P failed") != std::string::npos; }),
            1);
  // No HTTP manager, no playback engine, no channel.
  for (const char* component : {"VqHttp", "AudioEngine", "relayhub"}) {
    SCOPED_TRACE(component);
    EXPECT_TRUE(deployment_.Journal(component).empty());
    EXPECT_EQ(IndexOf(Sequence(deployment_), std::string(component) + " "), -1);
  }
}

// A command steers the run it was written for and no later one: the failed
// start does not repeat in the next start of the same deployment, and a
// command written between two runs steers the next.
TEST_F(DownloadServiceTest, ACommandSteersOneStartOnly) {
  const std::string failed = "StartP2P_V1 callback=set result=0";
  const std::string started = "StartP2P_V1 callback=set result=1";
  deployment_.Command("VqMV", "start-result 0");
  deployment_.Command("netfetch", "result StartDown 0x1234");
  StartService();
  ASSERT_EQ(service_.Wait(seconds(30)), std::optional<DWORD>(14));

  {
    vqtest::ChildProcess second;
    ASSERT_TRUE(second.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
    DownloadClient client;
    ASSERT_TRUE(client.ConnectAndWaitUntilAlive(deployment_.dataDir, seconds(30)))
        << testing::PrintToString(deployment_.Journal("VqMV"));
    // The first run never called StartDown, yet its command is spent with it.
    const ClientReply reply = client.Send(MSG_DOWNLOAD, Payload().U32(5).U32(1).U32(2).bytes);
    EXPECT_EQ(reply.bytes, std::vector<uint8_t>{0x00});
    client.Send(MSG_SHUTDOWN, {});
    EXPECT_EQ(second.Wait(seconds(30)), std::optional<DWORD>(0));
  }
  EXPECT_EQ(WithPrefix(deployment_.Journal("VqMV"), "StartP2P_V1"), (Lines{failed, started}));

  deployment_.Command("VqMV", "start-result 0");
  vqtest::ChildProcess third;
  ASSERT_TRUE(third.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
  EXPECT_EQ(third.Wait(seconds(30)), std::optional<DWORD>(14));
  EXPECT_EQ(WithPrefix(deployment_.Journal("VqMV"), "StartP2P_V1"), (Lines{failed, started, failed}));
}

// A negative status closes the service in order: the log line (the name is
// data, not a format), then the ordinary shutdown with one StopP2P first.
TEST_F(DownloadServiceTest, NegativeStatusClosesTheServiceInOrder) {
  StartAndConnect();
  deployment_.Command("VqMV", "status %s%n -1");
  EXPECT_EQ(service_.Wait(seconds(30)), std::optional<DWORD>(0));

  EXPECT_EQ(Failures(deployment_), (Lines{"YL_Log CoreService 4 CoreService %s%n status: -1"}));
  EXPECT_EQ(deployment_.Journal("VqMV"), (Lines{"StartP2P_V1 callback=set result=1", "status %s%n -1", "StopP2P"}));
  const Lines sequence = Sequence(deployment_);
  const long status = IndexOf(sequence, "VqMV status");
  const long stop = IndexOf(sequence, "VqMV StopP2P");
  const long http = IndexOf(sequence, "VqHttp UninitVqHttpMgr");
  const long engine = IndexOf(sequence, "AudioEngine Uninitialize");
  EXPECT_NE(status, -1);
  EXPECT_LT(status, stop);
  EXPECT_LT(stop, http);
  EXPECT_LT(http, engine);
}

// A failure status reported while StartP2P_V1 runs waits in the window's
// queue and closes the service as soon as the loop starts: start-up still
// completes, and the service is gone before the first watchdog tick.
TEST_F(DownloadServiceTest, StatusBeforeTheLoopClosesAtItsStart) {
  deployment_.Command("VqMV", "status-during-start boot -7");
  StartService();
  EXPECT_EQ(service_.Wait(seconds(30)), std::optional<DWORD>(0));

  EXPECT_EQ(Failures(deployment_), (Lines{"YL_Log CoreService 4 CoreService boot status: -7"}));
  EXPECT_EQ(WithPrefix(deployment_.Journal("VqMV"), "StopP2P"), (Lines{"StopP2P"}));
  const Lines sequence = Sequence(deployment_);
  const long logged = IndexOf(sequence, "VqLog YL_Log CoreService 4 ");
  const long httpUp = IndexOf(sequence, "VqHttp InitVqHttpMgr");
  const long stop = IndexOf(sequence, "VqMV StopP2P");
  EXPECT_NE(logged, -1);
  EXPECT_LT(logged, httpUp);
  EXPECT_LT(httpUp, stop);
  EXPECT_NE(IndexOf(sequence, "AudioEngine Uninitialize"), -1);
  // The silent client would have made the first tick call Request6.
  EXPECT_TRUE(WithPrefix(deployment_.Journal("AudioEngine"), "Request6").empty());
}

TEST_F(DownloadServiceTest, NonNegativeStatusesDoNothing) {
  StartAndConnect();
  deployment_.Command("VqMV", "status zero 0");
  deployment_.Command("VqMV", "status high 7");
  deployment_.Command("VqMV", "status top 2147483647");
  ASSERT_TRUE(vqtest::WaitUntil([&] { return WithPrefix(deployment_.Journal("VqMV"), "status ").size() == 3; },
                                seconds(10)));

  const ClientReply alive = client_.Send(MSG_QUERY_ALIVE, {});
  EXPECT_EQ(alive.bytes, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_FALSE(service_.Wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_TRUE(Failures(deployment_).empty());
  ShutDownService();
  EXPECT_EQ(WithPrefix(deployment_.Journal("VqMV"), "StopP2P"), (Lines{"StopP2P"}));
}

}  // namespace
