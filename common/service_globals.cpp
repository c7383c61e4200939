#include "common/service_globals.h"

#include <thread>

std::atomic<CServiceMsgCenter*> g_pMsgCenter{nullptr};
std::atomic<CP2PStub*> g_pP2PStub{nullptr};
std::atomic<CPlayCoreStub*> g_pPlayCoreStub{nullptr};
std::atomic<bool> g_bShuttingDown{false};
std::atomic<bool> g_bCrashReportDisabled{false};

namespace {
std::atomic<int> g_msgCenterUses{0};
}

// The count goes up before the pointer is read, so a use that saw the object
// is always counted by the time RetireMsgCenter, having cleared the pointer,
// reads the count.
MsgCenterUse::MsgCenterUse() {
  ++g_msgCenterUses;
  center_ = g_pMsgCenter.load();
}

MsgCenterUse::~MsgCenterUse() { --g_msgCenterUses; }

CServiceMsgCenter* RetireMsgCenter() {
  CServiceMsgCenter* center = g_pMsgCenter.exchange(nullptr);
  // The message center is disconnected by now: a use in flight ends quickly.
  while (g_msgCenterUses.load() != 0) std::this_thread::yield();
  return center;
}
