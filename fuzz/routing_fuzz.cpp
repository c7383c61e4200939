// CServiceMsgCenter::OnMessage over arbitrary messages, with the dispatchers
// and the control window replaced by the recording seams of the message
// center tests and a scripted call-center library. Byte 0 sets the
// conditions (bit 0 shutting down, bit 1 reply slots, bit 2 no reply
// buffer, bit 3 no descriptor), bytes 1-4 are the type, the rest the payload.
// Each message reaches exactly its own destination, and only the two
// control types get a reply, of four bytes.
#include "fuzz_check.h"
#include "common/control_window.h"
#include "common/service_globals.h"
#include "msgcenter/service_msg_center.h"
#include "tests/msgcenter/scripted_call_center.h"
#include "tests/msgcenter/service_seams.h"

namespace {

struct Center {
  ScriptedCallCenter library;
  CServiceMsgCenter center{kRecordingDispatchers};
  Center() {
    g_callCenterScript.result = &library;
    if (!center.InitMsgCenter("vqtu")) FuzzCheckFailed(__FILE__, __LINE__, "InitMsgCenter", "set-up");
  }
  // The worker thread must end before the worker model's statics go.
  ~Center() { center.UninitMsgCenter(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Center center;
  Center* const c = &center;
  if (size < 5) return 0;
  const uint8_t conditions = data[0];
  const uint32_t type = vq::LoadLE32(data + 1);
  const ExactCopy payload(data + 5, size - 5);

  g_seams.Reset();
  g_bShuttingDown = (conditions & 1) != 0;
  const bool replySlots = (conditions & 2) != 0;
  c->library.allocFails = (conditions & 4) != 0;
  ScriptedMessage message(type, replySlots);
  message.giveDescriptor = (conditions & 8) == 0;
  message.descriptor.payload = payload.Data();
  message.descriptor.payloadLength = payload.Size();

  FUZZ_CHECK(static_cast<IMessageCallBack&>(c->center).OnMessage(&message) == VQ_S_OK, "a message is always taken");
  const bool routed = message.giveDescriptor;

  const std::vector<IMessage*> none, thisOne{&message};
  FUZZ_CHECK(g_seams.downloadDispatched == (routed && type == MSG_DOWNLOAD ? thisOne : none),
             "only a download message reaches the download dispatcher");
  FUZZ_CHECK(g_seams.playbackDispatched == (routed && type == MSG_PLAYBACK ? thisOne : none),
             "only a playback message reaches the playback dispatcher");

  uint32_t expectedPost = 0;
  if (routed && type == MSG_SHUTDOWN) expectedPost = VQ_WM_DESTROY;
  if (routed && type == MSG_CLIENT_EXITING) expectedPost = WM_CLIENT_EXITING;
  FUZZ_CHECK(g_seams.posted.size() == (expectedPost ? 1u : 0u), "at most the one post");
  if (expectedPost)
    FUZZ_CHECK(g_seams.posted[0].message == expectedPost && g_seams.posted[0].wParam == 0 &&
                   g_seams.posted[0].lParam == 0,
               "the control window gets its own message");

  const bool answered = routed && replySlots && !c->library.allocFails &&
                        (type == MSG_QUERY_ALIVE || type == MSG_SHUTDOWN);
  FUZZ_CHECK((message.replyBuffer != nullptr) == answered, "only the control types are answered");
  if (answered) {
    const uint8_t status = type == MSG_QUERY_ALIVE && g_bShuttingDown.load() ? 0 : 1;
    FUZZ_CHECK(message.replyLength == 4 && message.replyBuffer[0] == status && message.replyBuffer[1] == 0 &&
                   message.replyBuffer[2] == 0 && message.replyBuffer[3] == 0,
               "the reply is the status in four bytes");
    c->library.FreeBuffer(message.replyBuffer);
  }
  FUZZ_CHECK(c->library.OutstandingBuffers() == 0, "no reply buffer is left behind");
  FUZZ_CHECK(c->library.badFrees == 0, "no foreign buffer is freed");
  return 0;
}
