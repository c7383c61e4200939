// The client watchdog: every tick of the control window's timer asks the main
// client whether it is alive. Runs on the main thread only.
#pragma once

#include <cstdint>

#include "vq/service_protocol.h"  // kWatchdogPeriodMs

constexpr uint32_t kWatchdogTimerId = 1001;

// Set by WM_CLIENT_EXITING, never cleared. Main thread only.
extern bool g_bClientExiting;

// Whether the client answered the liveness query with the byte 1.
bool IsClientAlive();
// One tick: a silent client causes the engine call and, unless the client
// announced its exit, the client-loss report. (Hung engine calls have a
// timer of their own, hung_calls.h.)
void WatchdogTick();
