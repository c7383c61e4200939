// Events from the service, decoded and handed to their callbacks.
#include "client_internal.h"

namespace vq {

void DeliverEvent(ClientEvents& events, uint32_t type, const uint8_t* payload, uint32_t length) {
  events.OnRawEvent(type, payload, length);
}

}  // namespace vq
