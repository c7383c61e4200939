// The engine's callbacks: each becomes a playback event to the client, sent
// and forgotten. They run on the engine's threads, possibly several at once,
// and keep no state.
#include "common/service_globals.h"
#include "media_record.h"
#include "msgcenter/client_event.h"
#include "msgcenter/message_payload.h"
#include "msgcenter/service_msg_center.h"
#include "play_core_stub.h"

namespace {

template <typename Fields>
void SendEvent(uint32_t code, Fields fields) {
  ForwardEvent(MSG_PLAYBACK, code, fields);
}

void SendEvent(uint32_t code) {
  ForwardEvent(MSG_PLAYBACK, code, [](MessageWriter&) {});
}

}  // namespace

void CPlayCoreStub::OnEvent1() { SendEvent(1); }
void CPlayCoreStub::OnEvent2(uint8_t value) {
  SendEvent(2, [value](MessageWriter& w) { w.WriteByte(value); });
}
void CPlayCoreStub::OnEvent3() { SendEvent(3); }
void CPlayCoreStub::OnEvent4() { SendEvent(4); }
void CPlayCoreStub::OnEvent5() { SendEvent(5); }
void CPlayCoreStub::OnEvent6(uint32_t value) {
  SendEvent(6, [value](MessageWriter& w) { w.WriteUInt32(value); });
}
void CPlayCoreStub::OnEvent7(IMediaInfo* info) {
  // Nothing at all, not even the record, without an object or a center.
  if (!info || !g_pMsgCenter.load()) return;
  SendEvent(7, [info](MessageWriter& w) { WriteMediaInfo(w, info); });
}
void CPlayCoreStub::OnEvent8() { SendEvent(8); }
void CPlayCoreStub::OnEvent9() { SendEvent(9); }
void CPlayCoreStub::OnEvent10(uint32_t first, uint32_t second) {
  SendEvent(10, [first, second](MessageWriter& w) {
    w.WriteUInt32(first);
    w.WriteUInt32(second);
  });
}
void CPlayCoreStub::OnEvent11(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, const char* text) {
  SendEvent(11, [=](MessageWriter& w) {
    w.WriteUInt32(v1);
    w.WriteUInt32(v2);
    w.WriteUInt32(v3);
    w.WriteUInt32(v4);
    // The engine always passes a text; a null one is sent as empty.
    w.WriteString(text ? text : "");
  });
}
void CPlayCoreStub::OnEvent12() { SendEvent(12); }
void CPlayCoreStub::OnEvent13() { SendEvent(13); }
void CPlayCoreStub::OnEvent14() { SendEvent(14); }
void CPlayCoreStub::OnEvent15() { SendEvent(15); }
void CPlayCoreStub::OnEvent16(uint32_t value) {
  SendEvent(16, [value](MessageWriter& w) { w.WriteUInt32(value); });
}
void CPlayCoreStub::OnEvent17() { SendEvent(17); }
void CPlayCoreStub::OnEvent18() { SendEvent(18); }
void CPlayCoreStub::OnEvent19() { SendEvent(19); }
void CPlayCoreStub::OnEvent21() { SendEvent(21); }
