#include "service_msg_center.h"

#include "command_message.h"
#include "common/breadcrumbs.h"
#include "common/control_window.h"
#include "common/service_globals.h"
#include "message_capture.h"

namespace {

// Stores a 4-byte reply whose first byte is status. Without a buffer (no
// call-center object, or AllocBuffer failed) no reply is sent.
void ReplyWithStatus(CMsgCenter& center, const MessageDescriptor& descriptor, uint8_t status) {
  const uint8_t bytes[4] = {status, 0, 0, 0};
  StoreReply(center, descriptor, bytes, sizeof bytes);
}

}  // namespace

VqResult VQ_STDCALL CServiceMsgCenter::OnMessage(IMessage* message) {
  if (!message) return VQ_E_FAIL;
  MessageDescriptor* descriptor = nullptr;
  message->GetDescriptor(&descriptor);
  if (!descriptor) return VQ_S_OK;

  capture::Recorder* recorder = capture::g_pCapture.load(std::memory_order_relaxed);
  if (!recorder) {
    Route(message, *descriptor);
    return VQ_S_OK;
  }
  capture::Recorder::Pending pending;
  recorder->Received(*descriptor, &pending);
  Route(message, *descriptor);
  recorder->Replied(pending, *descriptor, VQ_S_OK);
  return VQ_S_OK;
}

void CServiceMsgCenter::Route(IMessage* message, const MessageDescriptor& descriptor) {
  switch (descriptor.type) {
    case MSG_DOWNLOAD:
    case MSG_PLAYBACK: {
      const auto dispatch = descriptor.type == MSG_DOWNLOAD ? dispatchers_.download : dispatchers_.playback;
      if (!dispatch) break;
      // The breadcrumb stays "running" until the dispatcher (and with it the
      // engine call) returns: a crash or a hang in the engine names it.
      const uint32_t crumb = breadcrumbs::BeginCommand(descriptor.type, descriptor.payload,
                                                       descriptor.payload ? descriptor.payloadLength : 0);
      dispatch(message);
      breadcrumbs::CommandReturned(crumb);
      break;
    }
    case MSG_QUERY_ALIVE: ReplyWithStatus(*this, descriptor, g_bShuttingDown.load() ? 0 : 1); break;
    case MSG_SHUTDOWN:
      ReplyWithStatus(*this, descriptor, 1);
      // Only posted: the control window changes state on the main thread.
      PostToControlWindow(VQ_WM_DESTROY, 0, 0);
      break;
    case MSG_CLIENT_EXITING: PostToControlWindow(WM_CLIENT_EXITING, 0, 0); break;
    default:  // 5, 6, 7 and every unknown type: no action, no reply
      break;
  }
}
