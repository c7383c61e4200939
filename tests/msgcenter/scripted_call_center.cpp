/*
 * Plays the library side of the message center's conversations from values a test sets beforehand,
 * and counts what it was asked to do. RS_InitializeCallCenter hands out the scripted library,
 * whose OpenChannel gives its one built-in channel; Send on that channel records the message and
 * takes reply buffers from the same library. Every buffer handed out stays in a set until it is
 * freed, which is how leaks and bad frees show. Counters are atomic and the containers sit behind
 * mutexes, so sends may run on several threads while another closes the channel.
 */
#include "scripted_call_center.h"

#include <chrono>
#include <cstring>
#include <thread>

CallCenterScript g_callCenterScript;

extern "C" ICallCenter* RS_InitializeCallCenter(const char* channel, const char* directory, uint32_t version) {
  ++g_callCenterScript.calls;
  // A null is stored as the text "(null)", which keeps it apart from an empty string and avoids
  // building a std::string from a null pointer.
  g_callCenterScript.channel = channel ? channel : "(null)";
  g_callCenterScript.directory = directory ? directory : "(null)";
  g_callCenterScript.version = version;
  return g_callCenterScript.result;
}

VqResult VQ_STDCALL ScriptedChannel::QueryInterface(const VqGuid&, void** out) {
  *out = nullptr;
  return Unexpected();
}

VqResult VQ_STDCALL ScriptedChannel::Send(uint32_t destination, uint32_t reserved, uint32_t type,
                                          const uint8_t* payload, uint32_t payloadLength, uint8_t** reply,
                                          uint32_t* replyLength, uint32_t timeoutMs) {
  // Raised on entry and lowered just before returning, so CloseChannel sees a send that is still
  // sleeping or filling in its reply.
  ++sendsInFlight;
  if (closed) ++sendsAfterClose;
  // The payload bytes are copied, as the caller's memory need not outlive the call. A null payload
  // and an empty one both give an empty vector; payloadPointerNull tells them apart.
  SentMessage message{destination,
                      reserved,
                      type,
                      payload ? std::vector<uint8_t>(payload, payload + payloadLength) : std::vector<uint8_t>(),
                      payload == nullptr,
                      reply != nullptr && replyLength != nullptr,
                      timeoutMs};
  {
    std::lock_guard<std::mutex> lock(lock_);
    sent_.push_back(message);
  }
  // Sleeps without holding lock_, so other sends and SendCount can go on. The closed flag is
  // tested again afterwards to catch a close that came during the wait; a send that starts on a
  // closed channel is therefore counted twice.
  if (int delay = sendDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (closed) ++sendsAfterClose;
  VqResult status = sendStatus.load();
  // With a nonzero status the reply pointers are left exactly as the caller set them.
  if (status == 0 && reply && replyLength) {
    std::lock_guard<std::mutex> lock(lock_);
    if (replyBytes) {
      uint32_t size = static_cast<uint32_t>(replyBytes->size());
      // An empty replyBytes still yields a real buffer with length 0, unlike an unset one, which
      // yields null. The owner locks its own mutex here, not this channel's.
      uint8_t* buffer = owner_.AllocBuffer(size);
      if (size) std::memcpy(buffer, replyBytes->data(), size);
      *reply = buffer;
      *replyLength = size;
    } else {
      *reply = nullptr;
      *replyLength = 0;
    }
  }
  --sendsInFlight;
  return status;
}

std::vector<SentMessage> ScriptedChannel::Sent() {
  std::lock_guard<std::mutex> lock(lock_);
  return sent_;
}

size_t ScriptedChannel::SendCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return sent_.size();
}

// Frees what a test left outstanding, so a missed release shows in OutstandingBuffers and not as a
// leak of the test itself.
ScriptedCallCenter::~ScriptedCallCenter() {
  for (uint8_t* buffer : buffers_) delete[] buffer;
}

VqResult VQ_STDCALL ScriptedCallCenter::QueryInterface(const VqGuid&, void** out) {
  *out = nullptr;
  return Unexpected();
}

IChannel* VQ_STDCALL ScriptedCallCenter::OpenChannel(uint32_t endpoint, uint32_t reserved,
                                                     IMessageCallBack* callback, uint32_t flags) {
  ++openCalls;
  openEndpoint = endpoint;
  openReserved = reserved;
  openCallback = callback;
  openFlags = flags;
  return openFails ? nullptr : &channel;
}

VqResult VQ_STDCALL ScriptedCallCenter::CloseChannel(IChannel* closing) {
  ++closeCalls;
  // A foreign pointer is counted as an unexpected call and leaves the real channel open.
  if (closing != &channel) return Unexpected();
  if (channel.sendsInFlight.load()) ++closedDuringSend;
  channel.closed = true;
  // A send that slipped past the close would be caught here too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (channel.sendsInFlight.load()) ++closedDuringSend;
  return VQ_S_OK;
}

uint8_t* VQ_STDCALL ScriptedCallCenter::AllocBuffer(uint32_t size) {
  ++allocCalls_;
  if (allocFails) return nullptr;
  // Filled with a marker so a reply that forgets a byte shows.
  uint8_t* buffer = new uint8_t[size ? size : 1];
  std::memset(buffer, 0xCD, size ? size : 1);
  std::lock_guard<std::mutex> lock(lock_);
  buffers_.insert(buffer);
  return buffer;
}

void VQ_STDCALL ScriptedCallCenter::FreeBuffer(uint8_t* buffer) {
  ++freeCalls_;
  std::lock_guard<std::mutex> lock(lock_);
  // erase returns 0 for a pointer that is not in the set: one never given out, one already freed,
  // or null. It is counted and not deleted, so a double free shows up as a number and not as a
  // crash.
  if (!buffers_.erase(buffer)) {
    ++badFrees;
    return;
  }
  delete[] buffer;
}

size_t ScriptedCallCenter::OutstandingBuffers() {
  std::lock_guard<std::mutex> lock(lock_);
  return buffers_.size();
}

// Release calls are left out of the sum, so dropping a reference does not count as using the
// library.
int ScriptedCallCenter::TotalCalls() {
  return static_cast<int>(channel.SendCount()) + channel.unexpectedCalls + openCalls + closeCalls + allocCalls_ +
         freeCalls_ + unexpectedCalls;
}

// The descriptor points into this same object, so a copy would still refer to the original's
// payload and reply slots.
ScriptedMessage::ScriptedMessage(uint32_t type, bool withReplySlots) {
  descriptor.type = type;
  descriptor.payload = payload;
  descriptor.payloadLength = sizeof payload;
  descriptor.replyBuffer = withReplySlots ? &replyBuffer : nullptr;
  descriptor.replyLength = withReplySlots ? &replyLength : nullptr;
}

VqResult VQ_STDCALL ScriptedMessage::QueryInterface(const VqGuid&, void** out) {
  *out = nullptr;
  return VQ_E_FAIL;
}

VqResult VQ_STDCALL ScriptedMessage::GetDescriptor(MessageDescriptor** out) {
  if (giveDescriptor) *out = &descriptor;
  return VQ_S_OK;
}
