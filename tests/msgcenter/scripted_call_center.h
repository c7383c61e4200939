// A scripted call-center library for the message center's tests: the test
// sets what Send, OpenChannel and AllocBuffer do, and reads back what the
// message center called. RS_InitializeCallCenter is defined by this file
// (link seam) and hands out g_callCenterScript.result.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vq/callcenter.h"
#include "tests/support/message_base.h"

class ScriptedCallCenter;

struct SentMessage {
  uint32_t destination;
  uint32_t reserved;
  uint32_t type;
  std::vector<uint8_t> payload;
  bool payloadPointerNull;
  bool wantsReply;
  uint32_t timeout;
};

class ScriptedChannel : public IChannel {
 public:
  explicit ScriptedChannel(ScriptedCallCenter& owner) : owner_(owner) {}

  VqResult VQ_STDCALL QueryInterface(const VqGuid&, void** out) override;
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL Reserved3() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved4() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved5() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved6() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved7() override { return Unexpected(); }
  VqResult VQ_STDCALL Send(uint32_t destination, uint32_t reserved, uint32_t type, const uint8_t* payload,
                           uint32_t payloadLength, uint8_t** reply, uint32_t* replyLength,
                           uint32_t timeoutMs) override;

  // Script. The status Send returns; when it is 0 and a reply is wanted, the
  // reply bytes (in a buffer from the owner's AllocBuffer), or no reply.
  std::atomic<VqResult> sendStatus{0};
  std::optional<std::vector<uint8_t>> replyBytes;
  std::atomic<int> sendDelayMs{0};  // widens the window a send is in flight

  // Record.
  std::atomic<bool> closed{false};
  std::atomic<int> sendsInFlight{0};
  std::atomic<int> sendsAfterClose{0};  // a send that reached a closed channel
  std::atomic<int> unexpectedCalls{0};
  std::vector<SentMessage> Sent();
  size_t SendCount();

 private:
  VqResult Unexpected() {
    ++unexpectedCalls;
    return VQ_E_FAIL;
  }
  ScriptedCallCenter& owner_;
  std::mutex lock_;
  std::vector<SentMessage> sent_;
};

class ScriptedCallCenter : public ICallCenter {
 public:
  ScriptedCallCenter() : channel(*this) {}
  ~ScriptedCallCenter();

  VqResult VQ_STDCALL QueryInterface(const VqGuid&, void** out) override;
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override {
    ++releaseCalls;
    return 1;
  }
  VqResult VQ_STDCALL Reserved3() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved4() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved5() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved6() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved7() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved8() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved9() override { return Unexpected(); }
  IChannel* VQ_STDCALL OpenChannel(uint32_t endpoint, uint32_t reserved, IMessageCallBack* callback,
                                   uint32_t flags) override;
  VqResult VQ_STDCALL Reserved11() override { return Unexpected(); }
  VqResult VQ_STDCALL CloseChannel(IChannel* channel) override;
  VqResult VQ_STDCALL Reserved13() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved14() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved15() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved16() override { return Unexpected(); }
  VqResult VQ_STDCALL Reserved17() override { return Unexpected(); }
  uint8_t* VQ_STDCALL AllocBuffer(uint32_t size) override;
  void VQ_STDCALL FreeBuffer(uint8_t* buffer) override;

  // Script.
  std::atomic<bool> openFails{false};
  std::atomic<bool> allocFails{false};

  // Record.
  ScriptedChannel channel;
  std::atomic<int> openCalls{0};
  uint32_t openEndpoint = 0, openReserved = 0, openFlags = 0;
  IMessageCallBack* openCallback = nullptr;
  std::atomic<int> closeCalls{0};
  std::atomic<int> closedDuringSend{0};  // CloseChannel while a Send still ran
  std::atomic<int> releaseCalls{0};
  std::atomic<int> unexpectedCalls{0};
  std::atomic<int> badFrees{0};  // FreeBuffer of a buffer this library never gave out
  size_t OutstandingBuffers();
  // Every call into the library: Send, OpenChannel, CloseChannel, AllocBuffer,
  // FreeBuffer, and the unexpected slots.
  int TotalCalls();

 private:
  VqResult Unexpected() {
    ++unexpectedCalls;
    return VQ_E_FAIL;
  }
  std::mutex lock_;
  std::set<uint8_t*> buffers_;
  std::atomic<int> allocCalls_{0}, freeCalls_{0};
};

// What the link-seam RS_InitializeCallCenter returns and what it was given.
struct CallCenterScript {
  ScriptedCallCenter* result = nullptr;
  int calls = 0;
  std::string channel;
  std::string directory;
  uint32_t version = 0;
};
extern CallCenterScript g_callCenterScript;

// A message as the library delivers it to OnMessage.
class ScriptedMessage : public TestMessageBase {
 public:
  ScriptedMessage(uint32_t type, bool withReplySlots = true);
  VqResult VQ_STDCALL QueryInterface(const VqGuid&, void** out) override;
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL GetDescriptor(MessageDescriptor** out) override;

  bool giveDescriptor = true;
  uint8_t payload[8] = {9, 9, 9, 9, 9, 9, 9, 9};  // never read by the control types
  MessageDescriptor descriptor{};
  uint8_t* replyBuffer = nullptr;
  uint32_t replyLength = 0;
};
