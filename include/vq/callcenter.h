// Interfaces of the call-center library relayhub.dll, which carries messages
// between the service and the main client. Both sides use the same library:
// the service opens the service endpoint, the client the client endpoint.
//
// Values the library gives meaning to:
//   RS_InitializeCallCenter(channel, directory, 3): 3 is the interface version
//     the caller was built against; any other version is refused (null).
//   OpenChannel(4097, ...): open as the service endpoint (creates the pipe).
//   OpenChannel(4098, ...): open as the client endpoint (connects to it).
//   Send(4098, ...) from the service goes to the client; Send(4097, ...) from
//     the client goes to the service.
//   Send's last argument is a reply time-out in ms; 0xFFFFFFFF means the
//     library default (kCallCenterDefaultReplyTimeoutMs).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vq/basic_types.h"

constexpr uint32_t kCallCenterVersion = 3;
constexpr uint32_t kEndpointService = 4097;
constexpr uint32_t kEndpointClient = 4098;
constexpr uint32_t kReplyTimeoutDefault = 0xFFFFFFFFu;
constexpr uint32_t kCallCenterDefaultReplyTimeoutMs = 1500;

// Statuses of IChannel::Send besides 0 (success).
constexpr VqResult kStatusInvalidArgument = static_cast<VqResult>(0x80070057u);  // bad arguments
constexpr VqResult kStatusNotConnected = static_cast<VqResult>(0x800700E9u);     // no peer: not sent
constexpr VqResult kStatusPeerGone = static_cast<VqResult>(0x8007006Du);         // gone before replying
constexpr VqResult kStatusTimeout = static_cast<VqResult>(0x80070079u);          // no reply in time
constexpr VqResult kStatusQueueFull = static_cast<VqResult>(0x8007000Eu);        // peer not reading
constexpr VqResult kStatusClosed = VQ_E_FAIL;                                    // channel closed

// One incoming message. Fields 0 to 9 are the library's own.
struct MessageDescriptor {
  uint32_t libraryFields[10];
  uint32_t type;           // field 10
  uint8_t* payload;        // field 11: owned by the library
  uint32_t payloadLength;  // field 12
  uint8_t** replyBuffer;   // field 13: where a handler stores its reply buffer
  uint32_t* replyLength;   // field 14: where a handler stores the reply length
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(MessageDescriptor, type) == 40, "field 10 at byte 40");
static_assert(offsetof(MessageDescriptor, payload) == 44, "field 11 at byte 44");
static_assert(offsetof(MessageDescriptor, payloadLength) == 48, "field 12 at byte 48");
static_assert(offsetof(MessageDescriptor, replyBuffer) == 52, "field 13 at byte 52");
static_assert(offsetof(MessageDescriptor, replyLength) == 56, "field 14 at byte 56");
#endif

struct IMessage : IUnknown {
  virtual VqResult VQ_STDCALL Reserved3() = 0;
  virtual VqResult VQ_STDCALL Reserved4() = 0;
  virtual VqResult VQ_STDCALL Reserved5() = 0;
  virtual VqResult VQ_STDCALL Reserved6() = 0;
  virtual VqResult VQ_STDCALL Reserved7() = 0;
  virtual VqResult VQ_STDCALL Reserved8() = 0;
  virtual VqResult VQ_STDCALL Reserved9() = 0;
  virtual VqResult VQ_STDCALL Reserved10() = 0;
  virtual VqResult VQ_STDCALL Reserved11() = 0;
  virtual VqResult VQ_STDCALL Reserved12() = 0;
  virtual VqResult VQ_STDCALL Reserved13() = 0;
  virtual VqResult VQ_STDCALL Reserved14() = 0;
  // Slot 15. The descriptor stays valid while OnMessage runs.
  virtual VqResult VQ_STDCALL GetDescriptor(MessageDescriptor** out) = 0;
};

// {45A31EDA-8B75-4621-9B49-8C2F134E166D}
constexpr VqGuid kIID_IMessageCallBack = {
    0x45A31EDA, 0x8B75, 0x4621, {0x9B, 0x49, 0x8C, 0x2F, 0x13, 0x4E, 0x16, 0x6D}};

struct IMessageCallBack : IUnknown {
  // Called on a library thread for every incoming message.
  virtual VqResult VQ_STDCALL OnMessage(IMessage* message) = 0;
};

struct IChannel : IUnknown {
  virtual VqResult VQ_STDCALL Reserved3() = 0;
  virtual VqResult VQ_STDCALL Reserved4() = 0;
  virtual VqResult VQ_STDCALL Reserved5() = 0;
  virtual VqResult VQ_STDCALL Reserved6() = 0;
  virtual VqResult VQ_STDCALL Reserved7() = 0;
  // Slot 8. Safe from many threads at once; the payload is copied before it
  // returns. With reply and replyLength set, waits up to the time-out for the
  // peer's reply, which arrives in a library buffer to give back with FreeBuffer.
  virtual VqResult VQ_STDCALL Send(uint32_t destination, uint32_t reserved, uint32_t type, const uint8_t* payload,
                                   uint32_t payloadLength, uint8_t** reply, uint32_t* replyLength,
                                   uint32_t timeoutMs) = 0;
};

struct ICallCenter : IUnknown {
  virtual VqResult VQ_STDCALL Reserved3() = 0;
  virtual VqResult VQ_STDCALL Reserved4() = 0;
  virtual VqResult VQ_STDCALL Reserved5() = 0;
  virtual VqResult VQ_STDCALL Reserved6() = 0;
  virtual VqResult VQ_STDCALL Reserved7() = 0;
  virtual VqResult VQ_STDCALL Reserved8() = 0;
  virtual VqResult VQ_STDCALL Reserved9() = 0;
  // Slot 10. Returns the channel or null; from then on its messages go to
  // callback->OnMessage.
  virtual IChannel* VQ_STDCALL OpenChannel(uint32_t endpoint, uint32_t reserved, IMessageCallBack* callback,
                                           uint32_t flags) = 0;
  virtual VqResult VQ_STDCALL Reserved11() = 0;
  // Slot 12. Ends all deliveries; returns when no OnMessage runs for it any more.
  virtual VqResult VQ_STDCALL CloseChannel(IChannel* channel) = 0;
  virtual VqResult VQ_STDCALL Reserved13() = 0;
  virtual VqResult VQ_STDCALL Reserved14() = 0;
  virtual VqResult VQ_STDCALL Reserved15() = 0;
  virtual VqResult VQ_STDCALL Reserved16() = 0;
  virtual VqResult VQ_STDCALL Reserved17() = 0;
  // Slot 18. A library-owned buffer of that size, or null.
  virtual uint8_t* VQ_STDCALL AllocBuffer(uint32_t size) = 0;
  // Slot 19. Takes back a buffer that AllocBuffer or Send handed out.
  virtual void VQ_STDCALL FreeBuffer(uint8_t* buffer) = 0;
};

extern "C" {
#if defined(RELAYHUB_BUILD)
VQ_DLLEXPORT
#endif
ICallCenter* RS_InitializeCallCenter(const char* channel, const char* directory, uint32_t version);
}
