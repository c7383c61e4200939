#include "p2p_start.h"

#include <atomic>

#include "common/control_window.h"
#include "common/service_log.h"
#include "vq/netfetch.h"
#include "vq/vqlog.h"
#include "vq/vqmv.h"

namespace {

// StopP2P runs once per start: on the failed start or after the message loop.
std::atomic<bool> g_p2pStopped{false};

void StopOnce() {
  if (!g_p2pStopped.exchange(true)) StopP2P();
}

}  // namespace

bool StartPeerToPeer() {
  g_p2pStopped = false;
  StartVQMV("", "");
  if (StartP2P_V1(&OnP2PStatus) != 0) return true;
  YL_Log(kLogModule, kLogError, kLogModule, "StartP2P failed");
  StopOnce();
  return false;
}

void StopPeerToPeer() { StopOnce(); }

// Any thread of the peer-to-peer library. It only logs and posts, so it never
// waits on the window's thread. The name is data, never the format.
void OnP2PStatus(const char* name, int32_t status) {
  if (status >= 0) return;
  YL_Log(kLogModule, kLogError, kLogModule, "%s status: %d", name ? name : "", static_cast<int>(status));
  PostToControlWindow(VQ_WM_CLOSE, 0, 0);
}
