// The client library's launch policy against the real service: the library
// starts the service, and starts it again after a crash in the middle of a
// session, with the loss told in words and numbers and the new service
// taking the next calls; a burst of crashes makes it give up; an end the
// client asked for, or a replacement by a newer instance, starts nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/client/recording_events.h"
#include "vq/client.h"
#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr uint32_t kAccessViolation = 0xC0000005u;

// RecordingEvents, with the supervisor's reports kept whole.
class SupervisedEvents : public RecordingEvents {
 public:
  void OnServiceLost(const vq::ServiceLoss& loss) override {
    std::lock_guard<std::mutex> guard(mutex_);
    losses_.push_back(loss);
  }
  void OnServiceRestarted(uint32_t pid) override {
    std::lock_guard<std::mutex> guard(mutex_);
    restarts_.push_back(pid);
  }
  void OnServiceGaveUp(const std::string& reason) override {
    std::lock_guard<std::mutex> guard(mutex_);
    gaveUp_.push_back(reason);
  }
  std::vector<vq::ServiceLoss> Losses() {
    std::lock_guard<std::mutex> guard(mutex_);
    return losses_;
  }
  std::vector<uint32_t> Restarts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return restarts_;
  }
  std::vector<std::string> GaveUp() {
    std::lock_guard<std::mutex> guard(mutex_);
    return gaveUp_;
  }
  size_t Started() {
    const std::vector<std::string> lines = Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), "started"));
  }

 private:
  std::mutex mutex_;
  std::vector<vq::ServiceLoss> losses_;
  std::vector<uint32_t> restarts_;
  std::vector<std::string> gaveUp_;
};

class ClientRelaunchTest : public testing::Test {
 protected:
  ClientRelaunchTest() : deployment_("client-relaunch") {}

  void TearDown() override {
    // The services the library started are no children of the test: end
    // whichever still runs.
    if (client_ && client_->QueryAlive().ok()) client_->Shutdown();
    client_.reset();
    for (uint32_t pid : Pids()) {
      HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
      if (!process) continue;
      if (WaitForSingleObject(process, 30000) != WAIT_OBJECT_0) TerminateProcess(process, 9);
      CloseHandle(process);
    }
  }

  void Open(uint32_t linkWaitMs = 10000, uint32_t replyTimeoutMs = 0) {
    vq::ClientSettings settings;
    settings.directory = deployment_.dataDir;
    settings.linkWaitMs = linkWaitMs;
    settings.replyTimeoutMs = replyTimeoutMs;
    settings.launch.servicePath = deployment_.Path("VqCoreService.exe");
    for (const auto& entry : deployment_.Environment())
      settings.launch.environment.push_back(entry.first + "=" + entry.second);
    client_ = std::make_unique<vq::Client>(settings);
    ASSERT_TRUE(client_->Open(&events_));
  }

  // The process ids of the services that opened the channel, in order.
  std::vector<uint32_t> Pids() const {
    std::vector<uint32_t> pids;
    const std::string head = "service pid ";
    for (const std::string& line : deployment_.Journal("relayhub")) {
      if (line.rfind(head, 0) != 0) continue;
      const uint32_t pid = static_cast<uint32_t>(std::stoul(line.substr(head.size())));
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    return pids;
  }
  // How many times a service started (each start ends other instances first).
  size_t Starts() const {
    const Lines lines = deployment_.Journal("VqLib");
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), "KillOtherInstance"));
  }
  bool WaitForLosses(size_t count) {
    return vqtest::WaitUntil([&] { return events_.Losses().size() >= count; }, 60s);
  }

  vqtest::Deployment deployment_;
  SupervisedEvents events_;
  std::unique_ptr<vq::Client> client_;
};

TEST_F(ClientRelaunchTest, ACrashMidSessionRestartsTheServiceAndTheNextCallsReachTheNewOne) {
  // A reply time-out longer than writing the crash's dump takes under Wine,
  // so that the call is still under way when the process ends.
  Open(10000, 30000);
  ASSERT_TRUE(vqtest::WaitUntil([&] { return events_.Started() == 1; }, 60s));
  ASSERT_TRUE(client_->SetVolume(0.25f));
  const std::vector<uint32_t> first = Pids();
  ASSERT_EQ(first.size(), 1u);

  // The engine crashes the service inside the next set-volume call.
  deployment_.Command("AudioEngine", "fault Request10");
  const vq::Result<uint32_t> underWay = client_->SetVolume(0.5f);
  EXPECT_EQ(underWay.error, vq::ClientError::kPeerGone) << underWay.Describe();

  ASSERT_TRUE(WaitForLosses(1));
  const vq::ServiceLoss loss = events_.Losses()[0];
  EXPECT_EQ(loss.processId, first[0]);
  EXPECT_EQ(loss.exitCode, kAccessViolation);
  EXPECT_TRUE(loss.crashed);
  EXPECT_EQ(loss.exceptionCode, kAccessViolation);
  EXPECT_TRUE(loss.restarting);
  EXPECT_FALSE(loss.asked || loss.replaced);
  EXPECT_TRUE(vqtest::FileExists(loss.dumpPath)) << loss.dumpPath;
  EXPECT_EQ(loss.dumpPath.rfind(deployment_.dir + "\\", 0), 0u) << loss.dumpPath;
  EXPECT_NE(loss.reason.find("the service crashed with exception 0xC0000005, dump " + loss.dumpPath),
            std::string::npos)
      << loss.reason;

  // The new service links, says event 21, and takes the next call.
  ASSERT_TRUE(vqtest::WaitUntil([&] { return !events_.Restarts().empty(); }, 60s));
  const std::vector<uint32_t> pids = Pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(events_.Restarts(), std::vector<uint32_t>{pids[1]});
  EXPECT_TRUE(vqtest::WaitUntil([&] { return events_.Started() == 2; }, 60s));
  const vq::Result<uint32_t> next = client_->SetVolume(0.75f);
  EXPECT_TRUE(next) << next.Describe();
  // In the order of all journals: the new service's channel, then its engine's call.
  const Lines sequence = vqtest::ReadLines(deployment_.standinDir + "\\sequence.journal");
  const auto opened = std::find_if(sequence.begin(), sequence.end(), [&](const std::string& line) {
    return line.find(" relayhub service pid " + std::to_string(pids[1]) + ":") != std::string::npos;
  });
  ASSERT_NE(opened, sequence.end()) << testing::PrintToString(sequence);
  EXPECT_NE(std::find_if(opened, sequence.end(),
                         [](const std::string& line) {
                           return line.find(" AudioEngine Request10 0.75") != std::string::npos;
                         }),
            sequence.end())
      << testing::PrintToString(sequence);

  // Asked to shut down, it is not started again.
  ASSERT_TRUE(client_->Shutdown().value);
  ASSERT_TRUE(WaitForLosses(2));
  const vq::ServiceLoss asked = events_.Losses()[1];
  EXPECT_EQ(asked.processId, pids[1]);
  EXPECT_TRUE(asked.asked);
  EXPECT_EQ(asked.exitCode, 0u);
  EXPECT_FALSE(asked.restarting);
  EXPECT_EQ(asked.reason, "the service shut down as this client asked");
}

TEST_F(ClientRelaunchTest, ThreeCrashesWithinTheWindowGiveUp) {
  Open(2000);
  for (size_t crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return events_.Started() == crash; }, 60s));
    deployment_.Command("AudioEngine", "fault-callback");
    ASSERT_TRUE(WaitForLosses(crash));
    EXPECT_EQ(events_.Losses()[crash - 1].exceptionCode, kAccessViolation);
    EXPECT_EQ(events_.Losses()[crash - 1].restarting, crash < 3);
  }
  ASSERT_TRUE(vqtest::WaitUntil([&] { return !events_.GaveUp().empty(); }, 60s));
  EXPECT_EQ(events_.GaveUp()[0],
            "the service ended unexpectedly or did not start 3 times within 60000 ms: not starting it again");
  EXPECT_EQ(events_.Restarts().size(), 2u);
  EXPECT_EQ(Starts(), 3u);
  // Nothing is linked and nothing comes back.
  EXPECT_EQ(client_->QueryAlive().error, vq::ClientError::kNotLinked);
  EXPECT_EQ(Starts(), 3u);
}

// An end the client asked for, and a replacement by a newer instance, are
// no losses to repair.
TEST_F(ClientRelaunchTest, AnAskedShutdownAndAReplacementStartNothing) {
  Open(2000);
  ASSERT_TRUE(vqtest::WaitUntil([&] { return events_.Started() == 1; }, 60s));

  // A second instance ends the first (exit code 1) and takes its place.
  vqtest::ChildProcess second;
  ASSERT_TRUE(second.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
  ASSERT_TRUE(WaitForLosses(1));
  const vq::ServiceLoss replaced = events_.Losses()[0];
  EXPECT_EQ(replaced.exitCode, 1u);
  EXPECT_TRUE(replaced.replaced);
  EXPECT_FALSE(replaced.restarting);
  EXPECT_EQ(replaced.reason, "a newer instance of the service replaced it (exit code 1)");
  ASSERT_TRUE(vqtest::WaitUntil([&] { return events_.Started() == 2; }, 60s));
  EXPECT_TRUE(client_->QueryAlive().value);

  // The library now watches the newer instance; its shutdown ends the session.
  ASSERT_TRUE(client_->Shutdown().value);
  EXPECT_EQ(second.Wait(30s), std::optional<DWORD>(0));
  ASSERT_TRUE(WaitForLosses(2));
  const vq::ServiceLoss asked = events_.Losses()[1];
  EXPECT_EQ(asked.processId, second.Pid());
  EXPECT_TRUE(asked.asked);
  EXPECT_FALSE(asked.restarting);
  EXPECT_EQ(client_->QueryAlive().error, vq::ClientError::kNotLinked);
  EXPECT_EQ(Starts(), 2u);
  EXPECT_TRUE(events_.Restarts().empty());
}

}  // namespace

// A service that cannot be started counts as an unexpected end each time.
TEST_F(ClientRelaunchTest, AServiceThatCannotStartIsGivenUp) {
  vq::ClientSettings settings;
  settings.directory = deployment_.dataDir;
  settings.linkWaitMs = 100;
  settings.launch.servicePath = deployment_.Path("NoSuchService.exe");
  settings.launch.startWaitMs = 0;
  client_ = std::make_unique<vq::Client>(settings);
  ASSERT_TRUE(client_->Open(&events_));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return !events_.GaveUp().empty(); }, 60s));
  EXPECT_EQ(events_.GaveUp()[0].rfind("the service ended unexpectedly or did not start 3 times within 60000 ms: "
                                      "not starting it again (last: CreateProcess failed on " +
                                          settings.launch.servicePath + ": error 2",
                                      0),
            0u)
      << events_.GaveUp()[0];
  EXPECT_TRUE(events_.Losses().empty());
  EXPECT_EQ(client_->QueryAlive().error, vq::ClientError::kNotLinked);
}

// Without a launch policy the library reports the loss as well, and starts nothing.
TEST_F(ClientRelaunchTest, WithoutAPolicyALossIsToldAndNothingStarts) {
  vq::ClientSettings settings;
  settings.directory = deployment_.dataDir;
  settings.linkWaitMs = 1000;
  client_ = std::make_unique<vq::Client>(settings);
  ASSERT_TRUE(client_->Open(&events_));
  vqtest::ChildProcess service;
  ASSERT_TRUE(service.Start(deployment_.Path("VqCoreService.exe"), {}, deployment_.Environment()));
  ASSERT_TRUE(vqtest::WaitUntil([&] { return events_.Started() == 1; }, 60s));
  deployment_.Command("AudioEngine", "fault-callback");
  EXPECT_EQ(service.Wait(60s), std::optional<DWORD>(kAccessViolation));
  ASSERT_TRUE(WaitForLosses(1));
  const vq::ServiceLoss loss = events_.Losses()[0];
  EXPECT_EQ(loss.processId, service.Pid());
  EXPECT_EQ(loss.exceptionCode, kAccessViolation);
  EXPECT_TRUE(vqtest::FileExists(loss.dumpPath)) << loss.dumpPath;
  EXPECT_FALSE(loss.restarting);
  EXPECT_EQ(client_->QueryAlive().error, vq::ClientError::kNotLinked);
  EXPECT_EQ(Starts(), 1u);
  EXPECT_TRUE(events_.Restarts().empty() && events_.GaveUp().empty());
}

// The example client with the launch policy on: it starts the service beside
// it, says when the link goes and comes back, and applies its state again.
TEST_F(ClientRelaunchTest, TheExampleKeepsTheServiceAlive) {
  vqtest::ChildProcess example;
  ASSERT_TRUE(example.Start(deployment_.Path("vqexample.exe"), {"--keep-alive", "300"}, deployment_.Environment()));
  auto said = [&](const std::string& line) { return example.Output().find(line) != std::string::npos; };
  ASSERT_TRUE(vqtest::WaitUntil([&] { return said("set the volume to 0.5: the engine answered 0"); }, 60s))
      << example.Output();
  deployment_.Command("AudioEngine", "fault-callback");
  EXPECT_TRUE(vqtest::WaitUntil([&] { return said("the link is back: the service runs again as process "); }, 60s))
      << example.Output();
  const std::string output = example.Output();
  const size_t lost =
      output.find("the link to the service went: the service crashed with exception 0xC0000005, dump ");
  ASSERT_NE(lost, std::string::npos) << output;
  EXPECT_NE(output.find("; starting it again", lost), std::string::npos) << output;
  EXPECT_TRUE(vqtest::WaitUntil(
      [&] {
        return example.Output().find("set the volume to 0.5: the engine answered 0", lost) != std::string::npos;
      },
      60s))
      << example.Output();
  example.Kill();
  const Lines journal = deployment_.Journal("AudioEngine");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "Request10 0.5"), 2);
  vq::ClientSettings settings;
  settings.directory = deployment_.dataDir;
  vq::Client client(settings);
  ASSERT_TRUE(client.Open());
  EXPECT_TRUE(client.Shutdown().value);
}
