// The service's message center: routes each incoming message by type. Final,
// so deleting it through its own type (it has no virtual destructor) is exact.
#pragma once

#include "msg_center.h"
#include "vq/service_protocol.h"

class CServiceMsgCenter final : public CMsgCenter {
 public:
  ~CServiceMsgCenter() = default;
  VqResult VQ_STDCALL OnMessage(IMessage* message) override;

 private:
  // Hands the message to its dispatcher, answers it, or posts it on.
  void Route(IMessage* message, const MessageDescriptor& descriptor);
};
