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

// Watches the service process the link talks to, tells the program when it
// ends and, with a launch policy, starts it (again). Its callbacks run on a
// thread of its own; destroying it joins that thread, and no callback comes
// after.
class ServiceSupervisor {
 public:
  virtual ~ServiceSupervisor() = default;
  // A message came from the service process pid (from a delivery thread).
  virtual void PeerSeen(uint32_t pid) = 0;
  // This client is about to ask the linked service to shut down; settled
  // says afterwards whether the request may have been taken (false: it was
  // not sent, or the service said no).
  virtual void ShutdownAsked() = 0;
  virtual void ShutdownSettled(bool mayHaveBeenTaken) = 0;
};

// The supervisor of this build (none without processes to watch: null).
ServiceSupervisor* StartSupervisor(const ClientSettings& settings, ClientEvents* events);

// Decodes one message from the service and calls its callback.
void DeliverEvent(ClientEvents& events, uint32_t type, const uint8_t* payload, uint32_t length);

}  // namespace vq
