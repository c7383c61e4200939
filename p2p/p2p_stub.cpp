// The six observer events, each forwarded to the client as a download event:
// the event code, then the event's fields in parameter order. The sixth
// observer event travels with code 5, like the fifth; no event uses code 6.
#include "p2p_stub.h"

#include "download_events.h"
#include "msgcenter/client_event.h"

namespace {

template <typename Fill>
void Forward(uint32_t code, Fill fill) {
  ForwardEvent(MSG_DOWNLOAD, code, fill);
}

}  // namespace

void CP2PStub::OnDownloadEvent1(Sign& sign, const char* text, uint32_t value) {
  Forward(1, [&](MessageWriter& w) {
    WriteSign(w, sign);
    w.WriteString(text ? text : "");
    w.WriteUInt32(value);
  });
}

void CP2PStub::OnDownloadEvent2(Sign& sign) {
  Forward(2, [&](MessageWriter& w) { WriteSign(w, sign); });
}

void CP2PStub::OnDownloadEvent3(Sign& sign, uint32_t value) {
  Forward(3, [&](MessageWriter& w) {
    WriteSign(w, sign);
    w.WriteUInt32(value);
  });
}

void CP2PStub::OnDownloadEvent4(Sign& sign, uint32_t first, uint32_t second, uint32_t third) {
  Forward(4, [&](MessageWriter& w) {
    WriteSign(w, sign);
    w.WriteUInt32(first);
    w.WriteUInt32(second);
    w.WriteUInt32(third);
  });
}

void CP2PStub::OnDownloadEvent5(Sign& sign) {
  Forward(5, [&](MessageWriter& w) { WriteSign(w, sign); });
}

void CP2PStub::OnDownloadEvent6(Sign& first, Sign& second, const char* text) {
  Forward(5, [&](MessageWriter& w) {
    WriteSign(w, first);
    WriteSign(w, second);
    w.WriteString(text ? text : "");
  });
}
