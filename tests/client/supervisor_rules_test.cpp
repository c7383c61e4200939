// The supervisor's decisions: how each end is taken, the back-off between
// restarts, giving up after a burst of unexpected ends, and finding a
// crash's dump by its name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/supervisor_rules.h"

namespace {

using vq::EndKind;
using Action = vq::SupervisorDecision::Action;

// Whether the end was asked for comes before the exit code: even 0xC0000005 is kAsked when a
// shutdown was requested. Not every large code is a crash: 0x80000003 is an unexpected exit, and
// its text gives the code in decimal, 2147483651, while crashes are written in hexadecimal.
TEST(SupervisorRulesTest, ClassifiesEachEnd) {
  static constexpr struct {
    uint32_t exitCode;
    bool asked;
    EndKind kind;
    const char* words;
  } kCases[] = {
      {0, true, EndKind::kAsked, "the service shut down as this client asked"},
      {0xC0000005u, true, EndKind::kAsked, "the service shut down as this client asked"},
      {0, false, EndKind::kNormalExit, "the service shut down (exit code 0)"},
      {1, false, EndKind::kReplaced, "a newer instance of the service replaced it (exit code 1)"},
      {0xC0000005u, false, EndKind::kCrash, "the service crashed with exception 0xC0000005"},
      {0xC00000FDu, false, EndKind::kCrash, "the service crashed with exception 0xC00000FD"},
      {14, false, EndKind::kUnexpectedExit, "the service ended with exit code 14"},
      {0x80000003u, false, EndKind::kUnexpectedExit, "the service ended with exit code 2147483651"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(vq::ClassifyEnd(c.exitCode, c.asked), c.kind);
    EXPECT_EQ(vq::DescribeEnd(c.kind, c.exitCode), c.words);
  }
}

// The numbers are small enough to follow by hand, and the tables below depend on them: the third
// unexpected end within 60000 ms gives up, and delays start at 100 ms and stop at 300.
vq::LaunchPolicy Policy() {
  vq::LaunchPolicy policy;
  policy.servicePath = "C:\\app\\VqCoreService.exe";
  policy.firstBackoffMs = 100;
  policy.maxBackoffMs = 300;
  policy.crashLimit = 3;
  policy.crashWindowMs = 60000;
  return policy;
}

// One end in a sequence and the answer it gets.
struct Step {
  uint32_t exitCode;
  bool asked;
  // Time is handed to the rules as a plain number, so a sequence spanning minutes runs without
  // waiting.
  uint64_t atMs;
  Action action;
  // Zero for kNone and kGiveUp as well as for a restart at once.
  uint32_t delayMs;
};

// The rules come by reference because each decision depends on the ends before it; the steps must
// run in order on one object.
void Walk(vq::SupervisorRules& rules, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("end " + std::to_string(i) + " at " + std::to_string(s.atMs) + " ms, code " +
                 std::to_string(s.exitCode));
    const vq::SupervisorDecision d = rules.OnEnd(vq::ClassifyEnd(s.exitCode, s.asked), s.atMs);
    EXPECT_EQ(d.action, s.action);
    EXPECT_EQ(d.delayMs, s.delayMs);
  }
}

TEST(SupervisorRulesTest, DecidesEachSequenceOfEnds) {
  constexpr uint32_t kCrash = 0xC0000005u;
  // The window leaves out its far edge: an end at 0 still counts at 59999 but no longer at 60000.
  // In the last row the end at 60000 therefore counts as the second, after 1000, and waits 100 ms;
  // at 60500 the ends at 1000, 60000 and 60500 make three, and the rules give up. An exit with
  // code 14 counts just as a crash does.
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool gaveUp;
  } kCases[] = {
      {"expected ends never restart and never count",
       {{0, true, 0, Action::kNone, 0},
        {0, false, 10, Action::kNone, 0},
        {1, false, 20, Action::kNone, 0},
        {kCrash, true, 30, Action::kNone, 0},
        {kCrash, false, 40, Action::kRestart, 0}},
       false},
      {"the first restart is at once, the second waits the first back-off",
       {{kCrash, false, 0, Action::kRestart, 0}, {14, false, 1000, Action::kRestart, 100}},
       false},
      {"a crash after the window has emptied restarts at once again",
       {{kCrash, false, 0, Action::kRestart, 0}, {kCrash, false, 60000, Action::kRestart, 0}},
       false},
      {"the third unexpected end in the window gives up, and it stays given up",
       {{kCrash, false, 0, Action::kRestart, 0},
        {kCrash, false, 1000, Action::kRestart, 100},
        {kCrash, false, 59999, Action::kGiveUp, 0},
        {kCrash, false, 200000, Action::kNone, 0}},
       true},
      {"ends that left the window no longer count",
       {{kCrash, false, 0, Action::kRestart, 0},
        {kCrash, false, 1000, Action::kRestart, 100},
        {kCrash, false, 60000, Action::kRestart, 100},
        {kCrash, false, 60500, Action::kGiveUp, 0}},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Giving up is permanent for an object, as the kNone at 200000 shows, so each row needs new
    // rules.
    vq::SupervisorRules rules(Policy());
    Walk(rules, c.steps);
    EXPECT_EQ(rules.GaveUp(), c.gaveUp);
  }
}

TEST(SupervisorRulesTest, StartFailuresCountAndTheBackOffStopsAtItsBound) {
  vq::LaunchPolicy policy = Policy();
  // With the limit of 3 the rules would give up before the delay reached its bound. Five allows
  // four restarts, with delays of 0, 100, 200 and 300 ms, and the fifth failure gives up.
  policy.crashLimit = 5;
  vq::SupervisorRules rules(policy);
  const uint32_t kDelays[] = {0, 100, 200, 300};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const vq::SupervisorDecision d = rules.OnEnd(EndKind::kStartFailed, i * 10);
    EXPECT_EQ(d.action, Action::kRestart);
    EXPECT_EQ(d.delayMs, kDelays[i]);
  }
  EXPECT_EQ(rules.OnEnd(EndKind::kStartFailed, 50).action, Action::kGiveUp);
}

// Four crashes pass the limit of 3, yet the rules do not count as given up: with no path to start
// there was nothing to give up.
TEST(SupervisorRulesTest, WithoutAServicePathNothingIsStarted) {
  vq::LaunchPolicy policy = Policy();
  policy.servicePath.clear();
  vq::SupervisorRules rules(policy);
  for (uint64_t at : {0, 1, 2, 3}) EXPECT_EQ(rules.OnEnd(EndKind::kCrash, at).action, Action::kNone);
  EXPECT_FALSE(rules.GaveUp());
}

// A shutdown is asked of the process that was linked when it was sent,
// whenever the watcher takes that process on and whenever the Send returns.
TEST(SupervisorRulesTest, AShutdownIsAskedOfTheProcessItWentTo) {
  constexpr uint32_t kOld = 100, kNew = 200;
  // Local to this test, and hides the Step above, which describes exit codes and delays.
  struct Step {
    enum Kind { kAsked, kSettled, kNotTaken, kEnded } kind;
    uint32_t pid;        // the peer seen last (kAsked, kSettled), the process that ended (kEnded)
    bool asked = false;  // kEnded: whether the end was asked for
  };
  // An ask is used up by the end of its process, and a Settled that arrives later does not bring
  // it back. The end of another process leaves it standing: in the last row 200 ends unasked and
  // 100 still ends asked. When no peer was known at the ask (pid 0), the process named by Settled
  // takes its place.
  static const struct {
    const char* name;
    std::vector<Step> steps;
  } kCases[] = {
      {"asked, answered, ended", {{Step::kAsked, kOld}, {Step::kSettled, kOld}, {Step::kEnded, kOld, true}}},
      {"ended before the Send returned", {{Step::kAsked, kOld}, {Step::kEnded, kOld, true}, {Step::kSettled, kOld}}},
      {"a late Settled does not ask again",
       {{Step::kAsked, kOld}, {Step::kEnded, kOld, true}, {Step::kSettled, kOld}, {Step::kEnded, kOld, false}}},
      // A newer instance replaced the watched one and sent its first message;
      // the watcher has not taken it on when the shutdown goes to it.
      {"the replacement asked before it is watched",
       {{Step::kEnded, kOld, false}, {Step::kAsked, kNew}, {Step::kSettled, kNew}, {Step::kEnded, kNew, true}}},
      {"no message seen before the ask: the reply's process",
       {{Step::kAsked, 0}, {Step::kSettled, kNew}, {Step::kEnded, kNew, true}}},
      {"not taken: nothing asked", {{Step::kAsked, kOld}, {Step::kNotTaken, kOld}, {Step::kEnded, kOld, false}}},
      {"asked of another process",
       {{Step::kAsked, kOld}, {Step::kSettled, kOld}, {Step::kEnded, kNew, false}, {Step::kEnded, kOld, true}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One object for the whole row, since the ask has to survive from step to step.
    vq::ShutdownAsk ask;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::kAsked: ask.Asked(step.pid); break;
        case Step::kSettled: ask.Settled(true, step.pid); break;
        // The same call as for kSettled, with false: the shutdown was not taken, so the ask is
        // withdrawn and a later end of that process is unasked.
        case Step::kNotTaken: ask.Settled(false, step.pid); break;
        case Step::kEnded: EXPECT_EQ(ask.EndOf(step.pid), step.asked) << "step " << i; break;
      }
    }
  }
}

TEST(SupervisorRulesTest, PicksTheNewestDumpOfTheProcess) {
  // A name qualifies by its leading time stamp, its program name in any case, and its .dmp ending.
  // The later stamps in the list each fail one of these, so a pick by time alone would go wrong.
  const std::vector<std::string> names = {
      "20261225101010000_1.0_u_VqCoreService.exe.dmp",  // before the process started
      "20261225101011500_1.0_u_VqCoreService.exe.dmp",
      "20261225101012000_1.0_u_vqcoreservice.EXE.dmp",  // the newest, in other case
      "20261225101013000_1.0_u_OtherProgram.exe.dmp",   // another program's
      "2026122510101400x_1.0_u_VqCoreService.exe.dmp",  // no time stamp
      "20261225101015000_VqCoreService.exe.txt",
  };
  // The bound is inclusive: a dump stamped exactly at notBefore is picked, and a bound one higher
  // leaves none. In the first row two dumps qualify, those ending in 11500 and 12000, and the
  // later wins.
  static constexpr struct {
    const char* notBefore;
    const char* picked;
  } kCases[] = {
      {"20261225101011000", "20261225101012000_1.0_u_vqcoreservice.EXE.dmp"},
      {"20261225101012000", "20261225101012000_1.0_u_vqcoreservice.EXE.dmp"},
      {"20261225101012001", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.notBefore);
    EXPECT_EQ(vq::PickDumpFile(names, "VqCoreService.exe", c.notBefore), c.picked);
  }
  EXPECT_EQ(vq::PickDumpFile({}, "VqCoreService.exe", ""), "");
}

}  // namespace
