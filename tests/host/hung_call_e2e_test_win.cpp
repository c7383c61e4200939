// A playback command whose engine call does not come back for 15 s, in the
// real service: one error line names it once it has run 10 s, and the
// service answers liveness queries all the while.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

// The log lines that name playback command 10.
std::vector<std::string> HungLines(const vqtest::Deployment& d) {
  std::vector<std::string> lines;
  for (const std::string& line : vqtest::ReadLines(d.logDir + "\\VqCoreService.log"))
    if (line.find("command 10") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST(HungCallTest, IsLoggedOnceWhileTheServiceAnswers) {
  vqtest::Deployment d("host-hung-call");
  d.Command("AudioEngine", "hold Request10 15000");
  vqtest::ChildProcess service;
  ASSERT_TRUE(service.Start(d.Path("VqCoreService.exe"), {}, d.Environment()));
  const auto vqctl = [&](const std::vector<std::string>& args) {
    return vqtest::Run(d.Path("vqctl.exe"), args, d.Environment(), 30s);
  };
  ASSERT_TRUE(vqtest::WaitUntil([&] {
    const auto alive = vqctl({"alive"});
    return alive && alive->exitCode == 0;
  }, 20s));

  // vqctl gives up on the reply after the library's time-out; the engine
  // call goes on.
  vqtest::ChildProcess command;
  ASSERT_TRUE(command.Start(d.Path("vqctl.exe"), {"play", "set-volume", "0.5"}, d.Environment()));
  ASSERT_TRUE(vqtest::WaitUntil([&] {
    for (const std::string& line : d.Journal("AudioEngine"))
      if (line.compare(0, 9, "Request10") == 0) return true;
    return false;
  }, 20s));
  const DWORD began = GetTickCount();
  const auto alive = vqctl({"alive"});
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->exitCode, 0u) << alive->output;

  ASSERT_TRUE(vqtest::WaitUntil([&] { return !HungLines(d).empty(); }, 30s));
  const std::vector<std::string> first = HungLines(d);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("engine call hung"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("level=4"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("message type 2 command 10 on thread "), std::string::npos) << first[0];
  // Past the end of the hold and two more watchdog ticks: still the one line.
  const DWORD waited = GetTickCount() - began;
  if (waited < 22000) Sleep(22000 - waited);
  EXPECT_EQ(HungLines(d), first);
  const auto stillAlive = vqctl({"alive"});
  ASSERT_TRUE(stillAlive.has_value());
  EXPECT_EQ(stillAlive->exitCode, 0u) << stillAlive->output;

  const auto shutdown = vqctl({"shutdown"});
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_EQ(service.Wait(20s), std::optional<DWORD>(0u)) << service.Output();
}

}  // namespace
