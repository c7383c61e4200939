/*
 * Defines the service's shared pointers and flags, constant-initialised to null and false.
 */
#include "service_globals.h"

std::atomic<CServiceMsgCenter*> g_pMsgCenter{nullptr};
std::atomic<CP2PStub*> g_pP2PStub{nullptr};
std::atomic<CPlayCoreStub*> g_pPlayCoreStub{nullptr};
std::atomic<bool> g_bShuttingDown{false};
std::atomic<bool> g_bCrashReportDisabled{false};
