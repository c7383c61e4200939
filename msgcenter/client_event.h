// Events to the client: built, sent without a reply, and forgotten. The
// engines' callbacks send them from the engines' own threads.
#pragma once

#include <cstdint>
#include <new>

#include "common/service_globals.h"
#include "message_payload.h"
#include "service_msg_center.h"

// Builds one event (its code, then what fill appends) and sends it as a
// message of type when the message center exists; the send's status is not
// looked at. An event that cannot be built for want of memory is dropped:
// nothing may be thrown back into the engine. Shutdown waits for a send in
// flight (MsgCenterUse) before it destroys the message center.
constexpr uint32_t kEventReserve = 64;

template <typename Fill>
void ForwardEvent(uint32_t type, uint32_t code, Fill fill) {
  try {
    // The usual event is built here, without an allocation (the engine's
    // callbacks may come by the thousand); a larger one grows onto the heap.
    uint8_t storage[kEventReserve];
    MessageWriter event(storage, sizeof storage);
    event.WriteUInt32(code);
    fill(event);
    MsgCenterUse use;
    if (CServiceMsgCenter* center = use.Get())
      center->SendToClient(type, event.Data(), event.Length(), nullptr, nullptr);
  } catch (const std::bad_alloc&) {
  }
}
