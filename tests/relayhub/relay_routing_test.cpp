// Which client gets the service's requests: every branch of the rule, with
// the clients in different orders of linking, at two clock values (one of
// them about to wrap).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "relay_rules.h"
#include "relayhub.h"

namespace relayhub {
namespace {

constexpr int32_t kNone = -1;

// A client described by how long ago things happened, so one row holds at
// any clock value.
struct Client {
  bool greeted;
  uint32_t linkedAgo;
  int32_t unfinishedAgo;  // kNone: nothing unfinished
  bool timedOut;
};

constexpr uint32_t kSettled = kSettledMs + 500;
constexpr uint32_t kShort = 100;
constexpr Client kReal = {true, kSettled, kNone, false};  // settled, answers
constexpr Client kTool = {true, kShort, kNone, false};    // short-lived, answers
constexpr Client kStalled = {true, kSettled, kStalledMs + 1, false};
constexpr Client kTimedOut = {true, kSettled, kNone, true};
constexpr Client kForeign = {false, kSettled, kNone, false};  // never sent the hello
constexpr size_t kNo = kNoCandidate;

TEST(RequestRouting, ChoosesAsTheRuleSays) {
  static constexpr struct {
    const char* name;
    Client clients[4];  // oldest first
    size_t count;
    size_t expected;
  } kCases[] = {
      {"nobody", {}, 0, kNo},
      {"only a foreign connection", {kForeign}, 1, kNo},
      {"one short-lived client", {kTool}, 1, 0},
      {"a tool linked after the real client", {kReal, kTool}, 2, 0},
      {"two settled: the later one", {kReal, kReal}, 2, 1},
      {"a settled later one that stalls", {kReal, kStalled}, 2, 0},
      {"a settled later one that timed out", {kReal, kTimedOut}, 2, 0},
      {"unfinished just at the stall bound", {kReal, {true, kSettled, kStalledMs, false}}, 2, 1},
      {"linked just the settling time", {kReal, {true, kSettledMs, kNone, false}}, 2, 1},
      {"linked just short of the settling time", {kReal, {true, kSettledMs - 1, kNone, false}}, 2, 0},
      {"no settled one answers: a short-lived one", {kStalled, kTimedOut, kTool, kStalled}, 4, 2},
      {"short-lived ones: the last", {kTool, kTool, kStalled}, 3, 1},
      {"none answers: the last not stalled", {kTimedOut, kTimedOut, kStalled}, 3, 1},
      {"all stalled: the last", {kStalled, kStalled, kStalled}, 3, 2},
      {"foreign connections before and after", {kForeign, kReal, kForeign, kForeign}, 4, 1},
      {"foreign after stalled ones: a stalled client", {kStalled, kForeign}, 2, 0},
      {"a foreign one linked first, a tool after", {kForeign, kTool}, 2, 1},
      {"stalled and timed out: the one not stalled", {kTimedOut, kStalled}, 2, 0},
  };
  for (const uint32_t now : {1000000u, 200u}) {  // at 200 every time lies before the wrap
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(now));
      std::vector<RequestCandidate> candidates;
      for (size_t i = 0; i < c.count; ++i) {
        const Client& client = c.clients[i];
        const uint32_t unfinished = client.unfinishedAgo == kNone
                                        ? 0
                                        : (now - static_cast<uint32_t>(client.unfinishedAgo)) | 1;
        candidates.push_back({client.greeted, now - client.linkedAgo, unfinished, client.timedOut});
      }
      EXPECT_EQ(c.expected, ChooseRequestTarget(candidates, now));
    }
  }
}

// A reading taken on another thread just after `now` counts as no time:
// such a client is neither settled nor stalled (wrapping, it would be both).
TEST(RequestRouting, ReadingsJustAheadOfTheClockCountAsNow) {
  const uint32_t now = 5000;
  const RequestCandidate settled = {true, now - kSettled, 0, false};
  EXPECT_EQ(0u, ChooseRequestTarget({settled, {true, now + 1, 0, false}}, now)) << "the later one is short-lived";
  EXPECT_EQ(1u, ChooseRequestTarget({settled, {true, now - kSettled, now + 1, false}}, now))
      << "the later one is not stalled";
}

}  // namespace
}  // namespace relayhub
