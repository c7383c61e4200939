// The service's message center: routes each incoming message by type. Final,
// so deleting it through its own type (it has no virtual destructor) is exact.
#pragma once

#include <cstdint>

#include "msg_center.h"

enum MessageType : uint32_t {
  MSG_DOWNLOAD = 1,
  MSG_PLAYBACK = 2,
  MSG_QUERY_ALIVE = 3,
  MSG_SHUTDOWN = 4,
  MSG_CLIENT_EXITING = 8,
};

class CServiceMsgCenter final : public CMsgCenter {
 public:
  ~CServiceMsgCenter() = default;
  VqResult VQ_STDCALL OnMessage(IMessage* message) override;

 private:
  // Hands the message to its dispatcher, answers it, or posts it on.
  void Route(IMessage* message, const MessageDescriptor& descriptor);
};
