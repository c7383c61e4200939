/*
 * Logs engine calls that have run too long, passes each to an optional writer and works out the
 * delay to the next check. HungCheckTick reads the clock once, so the report and the delay rest on
 * the same instant.
 */
#include "hung_calls.h"

#include <cstdio>
#include <ctime>

#include "common/service_log.h"
#include "vq/vqlog.h"

std::string HungCallText(const breadcrumbs::HungCall& call) {
  const std::time_t seconds = static_cast<std::time_t>(call.beganMicros / 1000000);
  // Stays "?" when gmtime cannot convert the time and returns null.
  char began[32] = "?";
  if (const std::tm* utc = std::gmtime(&seconds)) std::strftime(began, sizeof began, "%Y-%m-%d %H:%M:%S", utc);
  char text[200];
  const std::string code = call.hasCode ? std::to_string(call.code) : std::string("none");
  // The fraction is the milliseconds within the second: 5250000 microseconds give second 5 and
  // .250.
  std::snprintf(text, sizeof text,
                "engine call hung: message type %u command %s on thread %u, begun %s.%03u UTC, "
                "not returned after %u ms",
                static_cast<unsigned>(call.type), code.c_str(), static_cast<unsigned>(call.threadId), began,
                static_cast<unsigned>(call.beganMicros / 1000 % 1000), static_cast<unsigned>(call.runningMs));
  return text;
}

namespace {
HangDumpWriter s_hangDumpWriter = nullptr;
}  // namespace

void SetHangDumpWriter(HangDumpWriter writer) { s_hangDumpWriter = writer; }

void ReportHungCalls(uint32_t nowTick) {
  for (const breadcrumbs::HungCall& call : breadcrumbs::g_ring.TakeNewlyHung(nowTick)) {
    YL_Log(kLogModule, kLogError, kLogModule, "%s", HungCallText(call).c_str());
    if (s_hangDumpWriter) s_hangDumpWriter(call);
  }
}

uint32_t NextHungCheckMs(const breadcrumbs::Ring& ring, uint32_t nowTick) {
  const uint32_t untilHung = ring.MillisUntilHung(nowTick);
  // A zero delay becomes 1 ms. Otherwise the period caps it: 300 stays 300, while 4000 becomes
  // 1000.
  if (untilHung == 0) return 1;
  return untilHung < kHungCheckPeriodMs ? untilHung : kHungCheckPeriodMs;
}

uint32_t HungCheckTick() {
  const uint32_t now = breadcrumbs::MonotonicMillis();
  ReportHungCalls(now);
  return NextHungCheckMs(breadcrumbs::g_ring, now);
}
