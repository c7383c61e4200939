// The supervisor's decisions about the service process: how an end is to be
// taken, whether to start the service again and after how long, when to give
// up, and which dump file a crash left. Pure functions of their inputs and a
// clock value; the Win32 watcher gathers the inputs and applies the answer.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "vq/client.h"

namespace vq {

// The exit code a newer instance gives the one it ends (README: the service
// ends other instances at its start).
constexpr uint32_t kReplacedExitCode = 1;

enum class EndKind : uint8_t {
  kAsked,           // this client's Shutdown ended it
  kNormalExit,      // exit code 0: a shutdown asked by someone else, a WM_CLOSE
  kReplaced,        // exit code 1: a newer instance ended it
  kCrash,           // an exception code
  kUnexpectedExit,  // any other code: a kill, a failed start-up (14)
  kStartFailed,     // the library could not start the process
};

// Exception codes have both top bits set (0xC0000005, 0xC00000FD).
bool IsExceptionCode(uint32_t exitCode);
EndKind ClassifyEnd(uint32_t exitCode, bool asked);
// "the service crashed with exception 0xC0000005", ... one phrase per kind.
std::string DescribeEnd(EndKind kind, uint32_t exitCode);

struct SupervisorDecision {
  enum class Action : uint8_t { kNone, kRestart, kGiveUp };
  Action action = Action::kNone;
  uint32_t delayMs = 0;  // kRestart: the wait before the start
};

// Counts the unexpected ends in the policy's window and answers each end.
class SupervisorRules {
 public:
  explicit SupervisorRules(const LaunchPolicy& policy);
  // The service ended (or could not be started) at nowMs, a steady clock.
  SupervisorDecision OnEnd(EndKind kind, uint64_t nowMs);
  bool GaveUp() const { return gaveUp_; }

 private:
  bool launching_;
  uint32_t firstBackoffMs_, maxBackoffMs_, crashLimit_, crashWindowMs_;
  std::deque<uint64_t> unexpected_;  // times of the unexpected ends in the window
  bool gaveUp_ = false;
};

// Which service process this client asked to shut down. The shutdown goes
// to the service linked when it is sent: the process the last message came
// from (seenPid), or, when none came yet, the one its reply comes from. It
// stays asked of that process whichever process the watcher takes on
// meanwhile: a newly linked service may be taken on only after the
// shutdown was sent to it.
class ShutdownAsk {
 public:
  void Asked(uint32_t seenPid) { pid_ = seenPid; }
  // The shutdown's Send returned; mayHaveBeenTaken false: it was not taken,
  // and nothing is asked.
  void Settled(bool mayHaveBeenTaken, uint32_t seenPid);
  // The process ended: whether this client had asked it to. The ask ends
  // with it, and a late Settled does not give it back.
  bool EndOf(uint32_t pid);

 private:
  uint32_t pid_ = 0;
  uint32_t ended_ = 0;  // the last process that ended while asked
};

// The dump a crash of the executable exeFileName ("VqCoreService.exe") left,
// among the file names of its folder: named
// "<yyyymmddhhmmssmmm>_<version>_<user id>_<exe file name>.dmp", stamped no
// earlier than notBefore (the process's start, 17 digits of local time), the
// newest of them. Empty when there is none.
std::string PickDumpFile(const std::vector<std::string>& names, const std::string& exeFileName,
                         const std::string& notBefore);

}  // namespace vq
