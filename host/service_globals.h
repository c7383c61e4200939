// The process-wide objects and flags of the service. Start-up and shutdown are
// the only code that sets or clears them; everything else tests the pointers
// for null before each use.
#pragma once

#include <atomic>

class CServiceMsgCenter;
class CP2PStub;
class CPlayCoreStub;

// Owning pointers. Set before the link to the client exists, cleared during
// shutdown before each object goes. Atomic because engine threads read them
// while shutdown clears them.
extern std::atomic<CServiceMsgCenter*> g_pMsgCenter;
extern std::atomic<CP2PStub*> g_pP2PStub;
extern std::atomic<CPlayCoreStub*> g_pPlayCoreStub;

// Set once when the message loop has ended; read by the liveness answer.
extern std::atomic<bool> g_bShuttingDown;
// True when configuration switches crash reports off; read by the crash filter.
extern std::atomic<bool> g_bCrashReportDisabled;
