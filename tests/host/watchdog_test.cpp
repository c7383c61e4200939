// The watchdog tick against a scripted client: what the liveness query gets
// back decides the engine call and the client-loss report.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playcore/play_core_stub.h"
#include "tests/msgcenter/scripted_call_center.h"
#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "tests/msgcenter/service_seams.h"
#include "vq/vqlog.h"
#include "host/hung_calls.h"
#include "host/watchdog.h"
#include "common/breadcrumbs.h"

namespace {

// Records Request6; every other operation is a fault here.
struct ScriptedEngine : IAudioEngine {
  // Holds the values passed to Request6 in call order, so a test can check both how often the tick
  // called it and with what.
  std::vector<uint32_t> request6;
  // Counts calls of the other overrides through Other(). They still return 0, so a stray call does
  // not disturb the run and shows up only when a test compares this count with 0.
  int others = 0;
  uint32_t Other() {
    ++others;
    return 0;
  }
  uint32_t Initialize(IMediaCallback*, uint32_t, uint32_t, uint32_t) override { return Other(); }
  uint32_t Uninitialize() override { return Other(); }
  uint32_t SubmitItem(MediaItem*) override { return Other(); }
  uint32_t Request4() override { return Other(); }
  uint32_t Request5() override { return Other(); }
  uint32_t Request6(uint32_t value) override {
    request6.push_back(value);
    return 0;
  }
  uint32_t Request7(uint32_t, uint32_t) override { return Other(); }
  uint32_t Request8(uint32_t) override { return Other(); }
  uint32_t Request9(uint8_t) override { return Other(); }
  uint32_t Request10(float) override { return Other(); }
  uint32_t Request11(uint32_t) override { return Other(); }
  uint32_t Request12(uint32_t*) override { return Other(); }
  uint32_t Request13(uint32_t) override { return Other(); }
  uint32_t Request4096(uint32_t) override { return Other(); }
  uint32_t Request4097() override { return Other(); }
  uint32_t Request4098(uint32_t, uint8_t*, int32_t) override { return Other(); }
  uint32_t Request4099(uint32_t, uint32_t) override { return Other(); }
  uint32_t Request4100(uint32_t) override { return Other(); }
  uint32_t Request14(uint32_t) override { return Other(); }
  uint32_t Request15(uint8_t*) override { return Other(); }
  uint32_t Request16(uint32_t) override { return Other(); }
  uint32_t Request17(uint32_t) override { return Other(); }
  uint32_t Request18(uint32_t) override { return Other(); }
  uint32_t Request19() override { return Other(); }
  uint32_t QueryMediaInfo(IMediaInfo**) override { return Other(); }
  uint32_t Request21() override { return Other(); }
};

// Borrowed pointer to the engine of the running test; SetUp sets it and TearDown clears it. Null
// stands for a service without an engine.
IAudioEngine* g_engine = nullptr;
std::vector<std::vector<std::string>> g_reports;
// SetUp does not empty this one, unlike g_reports, so a test that reads it has to clear it first.
std::vector<std::string> g_logLines;  // "<level> <text>"

}  // namespace

// Link seams: the playback bridge's engine and the logging library's report.
IAudioEngine* CPlayCoreStub::GetEngine() { return g_engine; }
void LogClientErrorMsg(const std::string& product, const std::string& event, const std::string& client,
                       const std::string& detail) {
  g_reports.push_back({product, event, client, detail});
}
// Formats like printf and puts the level in front, so level 4 with "x" is stored as "4 x". Text
// beyond 511 characters is cut off by vsnprintf.
void YL_Log(const std::string&, int level, const std::string&, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_logLines.push_back(std::to_string(level) + " " + text);
}

namespace {

// Connects a real message center to a scripted library and publishes it, the engine and the
// exiting flag through the globals that the watchdog reads. Those globals outlive each test, so
// TearDown puts them back.
class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_callCenterScript = CallCenterScript();
    // The script has to name the library before InitMsgCenter runs, since that call makes the
    // connection.
    g_callCenterScript.result = &library;
    g_engine = &engine;
    g_reports.clear();
    g_bClientExiting = false;
    ASSERT_TRUE(center.InitMsgCenter("vqtu"));
    g_pMsgCenter = &center;
  }
  void TearDown() override {
    // Unpublished before it is shut down, so the global never refers to a center that is already
    // disconnected.
    g_pMsgCenter = nullptr;
    center.UninitMsgCenter();
    g_engine = nullptr;
    g_bClientExiting = false;
    g_callCenterScript = CallCenterScript();
  }
  // Declared before the center and therefore destroyed after it, so the center never outlives the
  // library it was connected to.
  ScriptedCallCenter library;
  CServiceMsgCenter center{CommandDispatchers{}};  // answers and sends; routes nothing
  ScriptedEngine engine;
};

// Runs ten scripted answers through one shared center and engine. Only a successful send whose
// reply reads as exactly 1 counts as alive; a single byte 1 is enough. In the failed send the
// reply bytes also say 1, which shows that the status is decisive.
TEST_F(WatchdogTest, AnswerDecidesEngineCallAndReport) {
  static const struct {
    const char* name;
    VqResult status;
    // nullopt means that no reply came at all, while an empty vector is a reply of zero bytes.
    // Both count as a silent client.
    std::optional<std::vector<uint8_t>> reply;
    bool clientExiting;
    bool alive;
  } kCases[] = {
      {"answers 1", 0, std::vector<uint8_t>{1, 0, 0, 0}, false, true},
      {"answers a lone 1", 0, std::vector<uint8_t>{1}, false, true},
      {"answers 0", 0, std::vector<uint8_t>{0, 0, 0, 0}, false, false},
      {"answers 2", 0, std::vector<uint8_t>{2, 0, 0, 0}, false, false},
      {"empty reply", 0, std::vector<uint8_t>{}, false, false},
      {"no reply", 0, std::nullopt, false, false},
      {"send fails", static_cast<VqResult>(0x80070102), std::vector<uint8_t>{1, 0, 0, 0}, false, false},
      {"exiting, answers 1", 0, std::vector<uint8_t>{1, 0, 0, 0}, true, true},
      {"exiting, answers 0", 0, std::vector<uint8_t>{0, 0, 0, 0}, true, false},
      {"exiting, no reply", 0, std::nullopt, true, false},
  };
  const std::vector<std::string> kReport{"vqservice", "PROCESSLOSE", "VQTUNE", ""};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    engine.request6.clear();
    g_reports.clear();
    library.channel.sendStatus = c.status;
    library.channel.replyBytes = c.reply;
    g_bClientExiting = c.clientExiting;
    // The channel keeps counting across the cases, so each case measures the difference from here.
    const size_t sendsBefore = library.channel.SendCount();

    EXPECT_EQ(IsClientAlive(), c.alive);
    WatchdogTick();
    WatchdogTick();

    // One query from IsClientAlive and one from each of the two ticks: a tick asks afresh and does
    // not reuse an earlier answer.
    ASSERT_EQ(library.channel.SendCount(), sendsBefore + 3);
    const SentMessage query = library.channel.Sent().back();
    EXPECT_EQ(query.type, 3u);
    EXPECT_TRUE(query.payloadPointerNull);
    EXPECT_TRUE(query.payload.empty());
    EXPECT_TRUE(query.wantsReply);
    // Once per tick while the client is silent.
    const std::vector<uint32_t> calls = c.alive ? std::vector<uint32_t>() : std::vector<uint32_t>{1, 1};
    EXPECT_EQ(engine.request6, calls);
    // An exiting client that falls silent is expected to go, so the report is dropped, yet the
    // engine still gets Request6(1) on both ticks. Otherwise a silent client gives two reports,
    // one per tick.
    const size_t reports = (c.alive || c.clientExiting) ? 0 : 2;
    EXPECT_EQ(g_reports, std::vector<std::vector<std::string>>(reports, kReport));
    // The reply buffer belongs to the library, so the query must return it whatever the answer
    // was, exactly once and to the right place.
    EXPECT_EQ(library.OutstandingBuffers(), 0u) << "reply not handed back";
    EXPECT_EQ(library.badFrees, 0);
    EXPECT_EQ(engine.others, 0);
  }
}

// The scripted reply says alive throughout, so a loss seen here comes from the missing center or
// channel. Nothing is cleared between the two ticks: the second raises the reports from 1 to 2
// while request6 stays at 1.
TEST_F(WatchdogTest, NoMessageCenterOrNoChannelOrNoEngine) {
  library.channel.replyBytes = std::vector<uint8_t>{1, 0, 0, 0};
  g_pMsgCenter = nullptr;
  WatchdogTick();
  EXPECT_EQ(engine.request6, std::vector<uint32_t>{1});
  EXPECT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(library.channel.SendCount(), 0u);

  g_pMsgCenter = &center;
  center.UninitMsgCenter();  // half-connected from here on: every send fails
  g_engine = nullptr;
  WatchdogTick();
  EXPECT_EQ(engine.request6.size(), 1u);  // no engine, no call
  EXPECT_EQ(g_reports.size(), 2u);
}

// A dispatched command that has not returned 10 s after it began is logged
// once, at the error level, marked hung and handed to the hang dump writer;
// one that returned, or has run for less, is not. The watchdog's tick has
// no part in it.
std::vector<uint32_t> g_hangDumps;
void RecordHangDump(const breadcrumbs::HungCall& call) { g_hangDumps.push_back(call.sequence); }

// Uses the process-wide ring and the real clock, so begin ticks are set back from now: 10.5 s is
// hung, 20 s has returned and 2 s is too recent.
TEST_F(WatchdogTest, LogsEachHungCommandOnce) {
  library.channel.replyBytes = std::vector<uint8_t>{1, 0, 0, 0};
  g_logLines.clear();
  g_hangDumps.clear();
  SetHangDumpWriter(RecordHangDump);
  const uint32_t now = breadcrumbs::MonotonicMillis();
  // The command number in the log line comes from the first four bytes, lowest byte first, so 10,
  // 0, 0, 0 is command 10.
  const uint8_t playback10[8] = {10, 0, 0, 0, 0, 0, 0, 0x3F};
  const uint8_t download5[4] = {5, 0, 0, 0};
  // 2026-12-24 10:00:00.250 UTC
  const uint64_t began = 1798106400ull * 1000000 + 250000;
  // The wall-clock time in microseconds only supplies the date in the log line; the last argument,
  // a tick in milliseconds, decides whether the call is hung.
  const uint32_t hung = breadcrumbs::g_ring.Begin(2, playback10, 8, 77, began, now - 10500);
  const uint32_t returned = breadcrumbs::g_ring.Begin(1, download5, 4, 78, began, now - 20000);
  breadcrumbs::g_ring.Returned(returned);
  const uint32_t recent = breadcrumbs::g_ring.Begin(1, download5, 4, 79, began, now - 2000);

  WatchdogTick();
  EXPECT_TRUE(g_logLines.empty());
  HungCheckTick();
  // The second check must stay silent, because the first one has already marked the call as
  // reported.
  HungCheckTick();
  ASSERT_EQ(g_logLines.size(), 1u);
  EXPECT_EQ(g_logLines[0].substr(0, g_logLines[0].find(", not returned")),
            "4 engine call hung: message type 2 command 10 on thread 77, begun 2026-12-24 "
            "10:00:00.250 UTC");
  EXPECT_EQ(g_hangDumps, std::vector<uint32_t>{hung});
  SetHangDumpWriter(nullptr);
  // The ring outlives this test, so the two calls still open are closed here; left open, they
  // would be seen by any later check.
  breadcrumbs::g_ring.Returned(hung);
  breadcrumbs::g_ring.Returned(recent);
}


// When the next hung-call check is due, from the ring and the clock alone.
TEST(HungCheckTest, IsDueWhenTheFirstWatchedCallReachesTenSeconds) {
  using breadcrumbs::Ring;
  const uint8_t code[4] = {10, 0, 0, 0};
  enum State { kRunning, kReturned, kReported };
  // The expected wait is the time left until 10 s, at least 1 ms and at most the regular period. A
  // call begun at 40500 has run 9500 ms at 50000, which leaves 500. Across the wrap, 0x500 -
  // 0xFFFFE000 is 9472, which leaves 528. A begin tick of 50020 lies 20 ms ahead and must not be
  // taken for a huge age.
  static constexpr struct {
    const char* what;
    uint32_t now;
    struct Call {
      uint32_t beganTick;
      State state;
    } calls[2];
    // Needed because an unused element is zero-filled, which would read as a call running since
    // tick 0.
    size_t callCount;
    uint32_t expected;
  } kCases[] = {
      {"nothing runs", 50000, {}, 0, kHungCheckPeriodMs},
      {"a call just begun", 50000, {{50000, kRunning}}, 1, kHungCheckPeriodMs},
      {"a call 0.5 s short", 50000, {{40500, kRunning}}, 1, 500},
      {"the sooner of two", 50000, {{45000, kRunning}, {40700, kRunning}}, 2, 700},
      {"a call due now", 50000, {{40000, kRunning}}, 1, 1},
      {"a call long overdue", 50000, {{10000, kRunning}}, 1, 1},
      {"returned calls are not watched", 50000, {{40500, kReturned}}, 1, kHungCheckPeriodMs},
      {"reported calls are not watched", 50000, {{39000, kReported}, {45000, kRunning}}, 2, kHungCheckPeriodMs},
      {"a call begun after the clock was read", 50000, {{50020, kRunning}}, 1, kHungCheckPeriodMs},
      {"across the clock's wrap", 0x500, {{0xFFFFE000u, kRunning}}, 1, 528},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto fresh = std::make_unique<Ring>();  // 2.5 KB: kept off the stack
    Ring& ring = *fresh;
    for (size_t i = 0; i < c.callCount; ++i) {
      const uint32_t sequence = ring.Begin(2, code, 4, 1, 0, c.calls[i].beganTick);
      if (c.calls[i].state == kReturned) ring.Returned(sequence);
      // Asking at exactly 10 s after the begin marks the call as reported. Without that mark, the
      // one begun at 39000 would be overdue and the wait would be 1.
      if (c.calls[i].state == kReported) ring.TakeNewlyHung(c.calls[i].beganTick + breadcrumbs::kHungAfterMs);
    }
    EXPECT_EQ(NextHungCheckMs(ring, c.now), c.expected);
  }
}

// On a simulated clock, checks run when NextHungCheckMs says: a call is
// found hung when it reaches 10 s, wherever it began between two checks.
TEST(HungCheckTest, FindsACallHungAtTenSecondsWhateverThePhase) {
  const uint8_t code[4] = {10, 0, 0, 0};
  // The values around 0 and 0xFFFFFF00 take the 32-bit clock through its wrap, before the call
  // begins or while it runs.
  static constexpr uint32_t kBegins[] = {0, 1, 499, 999, 1000, 2999, 7777, 0xFFFFFF00u};
  for (const uint32_t begin : kBegins) {
    SCOPED_TRACE(begin);
    const auto fresh = std::make_unique<breadcrumbs::Ring>();
    breadcrumbs::Ring& ring = *fresh;
    // The checks' phase: the first falls 0.3 s before the call begins.
    uint32_t now = begin - 300;
    bool begun = false;
    uint32_t foundAfter = 0;
    // The limit of 100 checks ends the loop if the call is never found; foundAfter then stays 0
    // and fails the lower bound below.
    for (int check = 0; check < 100 && !foundAfter; ++check) {
      // The wait is computed before the call enters the ring, so the check that follows the begin
      // was planned without knowing of it. Only later waits can be shortened to meet the 10 s.
      const uint32_t next = now + NextHungCheckMs(ring, now);
      // The call begins on another thread between two checks.
      if (!begun && static_cast<int32_t>(next - begin) >= 0) {
        ring.Begin(2, code, 4, 1, 0, begin);
        begun = true;
      }
      now = next;
      if (!ring.TakeNewlyHung(now).empty()) foundAfter = now - begin;
    }
    EXPECT_GE(foundAfter, breadcrumbs::kHungAfterMs);
    // Up to 10 ms late is accepted, far less than a whole check period.
    EXPECT_LE(foundAfter, breadcrumbs::kHungAfterMs + 10);
  }
}

}  // namespace
