// The service's message center: routes each incoming message by type. Final,
// so deleting it through its own type (it has no virtual destructor) is exact.
#pragma once

#include "msg_center.h"
#include "vq/service_protocol.h"

// Where the command messages go: one dispatcher for each engine bridge. The
// bridges use the message center to answer and to send their events, so the
// message center does not name them; whoever builds it (the entry point, a
// test) hands them in. A missing dispatcher leaves its messages unanswered,
// as an unknown type is.
struct CommandDispatchers {
  VqResult (*playback)(IMessage* message);
  VqResult (*download)(IMessage* message);
};

class CServiceMsgCenter final : public CMsgCenter {
 public:
  explicit CServiceMsgCenter(const CommandDispatchers& dispatchers) : dispatchers_(dispatchers) {}
  ~CServiceMsgCenter() = default;
  VqResult VQ_STDCALL OnMessage(IMessage* message) override;

 private:
  // Hands the message to its dispatcher, answers it, or posts it on.
  void Route(IMessage* message, const MessageDescriptor& descriptor);

  const CommandDispatchers dispatchers_;
};
