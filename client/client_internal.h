// What the parts of the client library share inside it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol.h"
#include "vq/client.h"

struct ICallCenter;

namespace vq {

// Starts the call-center library for the channel, in directory (empty: the
// call-center folder the utility library names). Null, with the reason in
// *detail, when it cannot be had.
ICallCenter* StartCallCenter(const std::string& channel, const std::string& directory, std::string* detail);

// The error for a status of the library's Send.
ClientError ErrorForStatus(VqResult status);

// The media information record from its decoded members.
MediaInfo MediaInfoFrom(const std::vector<protocol::Field>& members);

// Decodes one message from the service and calls its callback.
void DeliverEvent(ClientEvents& events, uint32_t type, const uint8_t* payload, uint32_t length);

}  // namespace vq
