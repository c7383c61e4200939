/*
 * Asks the client over the message link whether it is alive and acts on silence. A missing link, a
 * failed send or an empty reply counts as silence. An announced exit suppresses only the report,
 * not the engine call.
 */
#include "watchdog.h"

#include "msgcenter/message_payload.h"
#include "msgcenter/service_msg_center.h"
#include "playcore/play_core_stub.h"
#include "common/service_globals.h"
#include "vq/vqlog.h"

bool g_bClientExiting = false;

bool IsClientAlive() {
  CServiceMsgCenter* center = g_pMsgCenter.load();
  if (!center) return false;
  uint8_t* reply = nullptr;
  uint32_t replyLength = 0;
  VqResult status = center->SendToClient(MSG_QUERY_ALIVE, nullptr, 0, &reply, &replyLength);
  if (status != VQ_S_OK || !reply) return false;
  // The signed cast also treats lengths above INT32_MAX as empty.
  if (static_cast<int32_t>(replyLength) <= 0) {
    center->FreeReply(reply);  // an empty reply is still the library's buffer
    return false;
  }
  uint8_t alive = 0;
  MessageReader reader(reply, replyLength);
  reader.ReadByte(alive);
  center->FreeReply(reply);
  return alive == 1;
}

void WatchdogTick() {
  if (IsClientAlive()) return;
  if (IAudioEngine* engine = CPlayCoreStub::GetEngine()) engine->Request6(1);
  if (g_bClientExiting) return;
  LogClientErrorMsg("vqservice", "PROCESSLOSE", "VQTUNE", "");
}
