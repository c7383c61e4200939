// Engine calls that do not come back: each dispatched command still running
// breadcrumbs::kHungAfterMs after it began is logged once, at the error level,
// marked hung in the breadcrumbs and handed to the hang dump writer, if one
// is set. The call itself goes on undisturbed.
//
// The check runs on the main thread, on a timer of its own that is re-armed
// after every check for NextHungCheckMs: the moment the first watched call
// reaches kHungAfterMs, and never later than kHungCheckPeriodMs, so that a
// call begun since is seen in time. A call is so logged when it reaches
// kHungAfterMs, not up to a period later.
#pragma once

#include <cstdint>
#include <string>

#include "common/breadcrumbs.h"

constexpr uint32_t kHungCheckTimerId = 1002;
constexpr uint32_t kHungCheckPeriodMs = 1000;

// The log line for one hung call.
std::string HungCallText(const breadcrumbs::HungCall& call);

// What is done with each newly hung call after its line is logged (a dump of
// the process). Called on the main thread; must not wait for the call.
using HangDumpWriter = void (*)(const breadcrumbs::HungCall& call);
// Null (the default) writes nothing. Set once at start-up.
void SetHangDumpWriter(HangDumpWriter writer);

// Logs the calls newly found hung at nowTick in the service's ring and hands
// each to the hang dump writer.
void ReportHungCalls(uint32_t nowTick);

// Milliseconds from nowTick until the next check of ring is due: when its
// first watched call reaches kHungAfterMs, at most kHungCheckPeriodMs, at
// least 1.
uint32_t NextHungCheckMs(const breadcrumbs::Ring& ring, uint32_t nowTick);

// One check on the service's ring at the monotonic clock's reading; returns
// the delay until the next (NextHungCheckMs). Main thread.
uint32_t HungCheckTick();
