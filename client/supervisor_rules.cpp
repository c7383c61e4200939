// The supervisor's decisions (supervisor_rules.h).
#include "supervisor_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vq {

// Sorts the end of a service process into a kind, decides whether to start it again, and matches a
// crash to its dump file. ShutdownAsk.EndOf tells whether the end was asked for, ClassifyEnd
// combines that with the exit code, and SupervisorRules.OnEnd turns the kind into a restart, a
// wait or giving up. SupervisorRules and ShutdownAsk keep state between calls and take no lock, so
// the caller must serialize access.
bool IsExceptionCode(uint32_t exitCode) { return (exitCode & 0xC0000000u) == 0xC0000000u; }

EndKind ClassifyEnd(uint32_t exitCode, bool asked) {
  // An ask outranks the exit code, so even an exception code during a requested shutdown counts as
  // asked and causes no restart.
  if (asked) return EndKind::kAsked;
  if (exitCode == 0) return EndKind::kNormalExit;
  if (exitCode == kReplacedExitCode) return EndKind::kReplaced;
  if (IsExceptionCode(exitCode)) return EndKind::kCrash;
  return EndKind::kUnexpectedExit;
}

std::string DescribeEnd(EndKind kind, uint32_t exitCode) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(exitCode));
  switch (kind) {
    case EndKind::kAsked: return "the service shut down as this client asked";
    case EndKind::kNormalExit: return "the service shut down (exit code 0)";
    case EndKind::kReplaced: return "a newer instance of the service replaced it (exit code 1)";
    case EndKind::kCrash: return std::string("the service crashed with exception ") + code;
    case EndKind::kUnexpectedExit: return "the service ended with exit code " + std::to_string(exitCode);
    case EndKind::kStartFailed: return "the service could not be started";
  }
  return "the service ended";
}

// The cap is raised to at least the first wait, so it never shortens that one. A crash limit of 0
// acts as 1: the first unexpected end gives up.
SupervisorRules::SupervisorRules(const LaunchPolicy& policy)
    : launching_(!policy.servicePath.empty()),
      firstBackoffMs_(policy.firstBackoffMs),
      maxBackoffMs_(std::max(policy.maxBackoffMs, policy.firstBackoffMs)),
      crashLimit_(std::max<uint32_t>(policy.crashLimit, 1)),
      crashWindowMs_(policy.crashWindowMs) {}

SupervisorDecision SupervisorRules::OnEnd(EndKind kind, uint64_t nowMs) {
  SupervisorDecision decision;
  const bool unexpected = kind == EndKind::kCrash || kind == EndKind::kUnexpectedExit ||
                          kind == EndKind::kStartFailed;
  // Giving up is final for this object, as nothing resets gaveUp_. Expected ends neither count nor
  // clear the window.
  if (!launching_ || gaveUp_ || !unexpected) return decision;
  while (!unexpected_.empty() && nowMs - unexpected_.front() >= crashWindowMs_) unexpected_.pop_front();
  unexpected_.push_back(nowMs);
  // The current end is already counted: with a limit of 3, two ends are answered by restarts and
  // the third within the window gives up.
  if (unexpected_.size() >= crashLimit_) {
    gaveUp_ = true;
    decision.action = SupervisorDecision::Action::kGiveUp;
    return decision;
  }
  // The first unexpected end in the window starts the service again at once:
  // a single crash is no loop, and every waiting client is without a service
  // until the new one is up. The next waits firstBackoffMs, doubled for every
  // further end in the window.
  decision.action = SupervisorDecision::Action::kRestart;
  if (unexpected_.size() == 1) return decision;
  uint64_t delay = firstBackoffMs_;
  // With a first wait of 1000 and a cap of 3000, the second end waits 1000, the third 2000, the
  // fourth 3000 (4000 capped).
  for (size_t i = 2; i < unexpected_.size() && delay < maxBackoffMs_; ++i) delay *= 2;
  decision.delayMs = static_cast<uint32_t>(std::min<uint64_t>(delay, maxBackoffMs_));
  return decision;
}

namespace {

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  if (tail.size() > text.size()) return false;
  return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

constexpr size_t kStampDigits = 17;

}  // namespace

std::string PickDumpFile(const std::vector<std::string>& names, const std::string& exeFileName,
                         const std::string& notBefore) {
  const std::string tail = "_" + exeFileName + ".dmp";
  std::string best;
  for (const std::string& name : names) {
    // The length test comes first, which keeps the index behind the stamp in range.
    if (name.size() < kStampDigits + tail.size() || name[kStampDigits] != '_' || !EndsWithNoCase(name, tail))
      continue;
    if (!std::all_of(name.begin(), name.begin() + kStampDigits,
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
      continue;
    // Fixed-width digits: text order is time order.
    const std::string stamp = name.substr(0, kStampDigits);
    // An empty notBefore sorts before every stamp and so excludes none.
    if (stamp < notBefore) continue;
    if (best.empty() || stamp > best.substr(0, kStampDigits)) best = name;
  }
  return best;
}

void ShutdownAsk::Settled(bool mayHaveBeenTaken, uint32_t seenPid) {
  if (!mayHaveBeenTaken) {
    pid_ = 0;
  } else if (seenPid != 0) {
    // If the process ended before its Send returned, EndOf has already used up the ask, and
    // setting it again would leave a stale one.
    pid_ = seenPid == ended_ ? 0 : seenPid;
  }
}

bool ShutdownAsk::EndOf(uint32_t pid) {
  if (pid_ == 0 || pid_ != pid) return false;
  ended_ = pid;
  pid_ = 0;
  return true;
}

}  // namespace vq
