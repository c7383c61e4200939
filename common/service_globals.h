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

// Engine threads reach the message center through a MsgCenterUse, which keeps
// the object alive for as long as it is held: the playback engine keeps
// calling back until its bridge is destroyed, after the message center.
class MsgCenterUse {
 public:
  MsgCenterUse();
  ~MsgCenterUse();
  MsgCenterUse(const MsgCenterUse&) = delete;
  MsgCenterUse& operator=(const MsgCenterUse&) = delete;
  // The message center, or null once shutdown has cleared it.
  CServiceMsgCenter* Get() const { return center_; }

 private:
  CServiceMsgCenter* center_;
};

// Clears g_pMsgCenter and returns its object once no MsgCenterUse still
// holds it, so that shutdown may destroy it.
CServiceMsgCenter* RetireMsgCenter();

// Set once when the message loop has ended; read by the liveness answer.
extern std::atomic<bool> g_bShuttingDown;
// True when configuration switches crash reports off; read by the crash filter.
extern std::atomic<bool> g_bCrashReportDisabled;
