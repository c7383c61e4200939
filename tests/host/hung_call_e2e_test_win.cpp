// A playback command whose engine call does not come back for 15 s, in the
// real service: one error line names it once it has run 10 s, the service
// writes one hang dump of itself (vqctl dump and Wine's debugger read it)
// and keeps the three newest, and it answers liveness queries all the while. A second service beside
// it, with hang dumps switched off, logs the same and writes no dump.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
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

bool LogHas(const vqtest::Deployment& d, const std::string& text) {
  for (const std::string& line : vqtest::ReadLines(d.logDir + "\\VqCoreService.log"))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// One service whose engine holds Request10 for 15 s, and what it is asked.
struct HeldService {
  explicit HeldService(const std::string& tag, const std::string& config) : d(tag) {
    if (!config.empty()) d.WriteConfig(config);
    d.Command("AudioEngine", "hold Request10 15000");
  }
  std::optional<vqtest::RunResult> Vqctl(const std::vector<std::string>& args) const {
    return vqtest::Run(d.Path("vqctl.exe"), args, d.Environment(), 30s);
  }
  bool EngineHolds() const {
    for (const std::string& line : d.Journal("AudioEngine"))
      if (line.compare(0, 9, "Request10") == 0) return true;
    return false;
  }
  std::vector<std::string> Dumps() const { return vqtest::FileNames(d.dir, "*.dmp"); }

  vqtest::Deployment d;
  vqtest::ChildProcess service;
  vqtest::ChildProcess command;
};

TEST(HungCallTest, IsLoggedOnceAndLeavesOneHangDumpWhileTheServiceAnswers) {
  HeldService on("host-hung-call", "");
  HeldService off("host-hung-call-no-dump", "[HangDump]\nenabled=false\n");
  // Three older hang dumps, of which the new one pushes out the oldest, and
  // a crash dump, which stays.
  const std::vector<std::string> older = {"20200101000000000_1_u_hang_VqCoreService.dmp",
                                          "20210101000000000_1_u_hang_VqCoreService.dmp",
                                          "20220101000000000_1_u_hang_VqCoreService.dmp"};
  const std::string crashDump = "20190101000000000_1_u_VqCoreService.exe.dmp";
  for (const std::string& name : {older[0], older[1], older[2], crashDump})
    ASSERT_TRUE(vqtest::WriteFileBytes(on.d.Path(name), "MDMP"));
  for (HeldService* s : {&on, &off}) {
    ASSERT_TRUE(s->service.Start(s->d.Path("VqCoreService.exe"), {}, s->d.Environment()));
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] {
          const auto alive = s->Vqctl({"alive"});
          return alive && alive->exitCode == 0;
        },
        20s));
    // vqctl gives up on the reply after the library's time-out; the engine
    // call goes on.
    ASSERT_TRUE(s->command.Start(s->d.Path("vqctl.exe"), {"play", "set-volume", "0.5"}, s->d.Environment()));
  }
  ASSERT_TRUE(vqtest::WaitUntil([&] { return on.EngineHolds() && off.EngineHolds(); }, 20s));
  const DWORD began = GetTickCount();
  const auto alive = on.Vqctl({"alive"});
  ASSERT_TRUE(alive.has_value());
  EXPECT_EQ(alive->exitCode, 0u) << alive->output;

  ASSERT_TRUE(vqtest::WaitUntil([&] { return !HungLines(on.d).empty() && !HungLines(off.d).empty(); }, 30s));
  const std::vector<std::string> first = HungLines(on.d);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("engine call hung"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("level=4"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("message type 2 command 10 on thread "), std::string::npos) << first[0];
  EXPECT_EQ(HungLines(off.d).size(), 1u);

  // The hang dump: written once its line is logged, named as a hang; the
  // three newest hang dumps are kept.
  ASSERT_TRUE(vqtest::WaitUntil([&] { return LogHas(on.d, "hang dump "); }, 30s));
  std::vector<std::string> dumps = on.Dumps();
  const auto isNew = [&](const std::string& name) {
    return name != crashDump && std::find(older.begin(), older.end(), name) == older.end();
  };
  const auto created = std::find_if(dumps.begin(), dumps.end(), isNew);
  ASSERT_NE(created, dumps.end()) << ::testing::PrintToString(dumps);
  const std::string hangDump = *created;
  EXPECT_TRUE(std::regex_match(hangDump, std::regex("\\d{17}_[^\\\\]*_hang_VqCoreService\\.dmp"))) << hangDump;
  EXPECT_TRUE(LogHas(on.d, "hang dump " + hangDump + " written for command #"));
  std::sort(dumps.begin(), dumps.end());
  EXPECT_EQ(dumps, (std::vector<std::string>{crashDump, older[1], older[2], hangDump}));
  const std::string dumpPath = on.d.Path(hangDump);

  const auto report = on.Vqctl({"dump", dumpPath});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->exitCode, 0u) << report->output;
  const std::string out = WithoutCarriageReturns(report->output);
  SCOPED_TRACE(out);
  EXPECT_EQ(out.find("exception 0x"), std::string::npos);
  // Marked hung, and, unless the dump was written after the hold ended (on
  // a loaded machine), still running, with the stack of its thread.
  std::smatch hung;
  ASSERT_TRUE(std::regex_search(out, hung,
                                std::regex("running and hung commands\n  #\\d+ [^\n]* thread (\\d+) type 2 "
                                           "code 10 set-volume length 8 (running|returned) hung\nmodules\n")));
  EXPECT_NE(first[0].find("on thread " + hung[1].str() + ","), std::string::npos) << first[0];
  if (hung[2].str() == "running") {
    EXPECT_NE(out.find("stack of thread " + hung[1].str() + " "), std::string::npos);
  }

  // Wine's debugger reads it: the dump's module list (it prints no backtrace
  // for a dump without an exception).
  const std::string commands = on.d.dir + "\\winedbg-commands.txt";
  ASSERT_TRUE(vqtest::WriteFileBytes(commands, "info share\nquit\n"));
  char system[MAX_PATH] = "";
  GetSystemDirectoryA(system, MAX_PATH);
  const auto winedbg = vqtest::Run(std::string(system) + "\\winedbg.exe", {"--file", commands, dumpPath}, {}, 60s);
  ASSERT_TRUE(winedbg.has_value());
  EXPECT_NE(winedbg->output.find("starting on minidump"), std::string::npos) << winedbg->output;
  for (const char* module : {"vqcoreservice", "audioengine", "relayhub"})
    EXPECT_TRUE(std::regex_search(winedbg->output,
                                  std::regex(std::string("PE\\s+[0-9a-f]+-[0-9a-f]+\\s+\\S+\\s+") + module + "\\b")))
        << module << " in\n"
        << winedbg->output;

  // Past the end of the hold and two more checks: still the one line and the
  // one dump; none beside the service that has them switched off, and no
  // uploader started by either.
  const DWORD waited = GetTickCount() - began;
  if (waited < 22000) Sleep(22000 - waited);
  EXPECT_EQ(HungLines(on.d), first);
  std::vector<std::string> dumpsAfter = on.Dumps();
  std::sort(dumpsAfter.begin(), dumpsAfter.end());
  EXPECT_EQ(dumpsAfter, dumps);
  EXPECT_EQ(off.Dumps(), std::vector<std::string>{});
  EXPECT_FALSE(LogHas(off.d, "hang dump "));
  for (HeldService* s : {&on, &off}) {
    EXPECT_EQ(s->d.Journal("FaultSender"), std::vector<std::string>{});
    const auto stillAlive = s->Vqctl({"alive"});
    ASSERT_TRUE(stillAlive.has_value());
    EXPECT_EQ(stillAlive->exitCode, 0u) << stillAlive->output;
    const auto shutdown = s->Vqctl({"shutdown"});
    ASSERT_TRUE(shutdown.has_value());
    EXPECT_EQ(s->service.Wait(20s), std::optional<DWORD>(0u)) << s->service.Output();
  }
}

}  // namespace
