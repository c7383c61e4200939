// The service's endpoint on the call-center library: owns the call-center
// object and the channel, runs the worker thread, and is the one way out to
// the main client (SendToClient) and the one source of reply buffers.
//
// Threads: InitMsgCenter and UninitMsgCenter on the main thread only;
// SendToClient, AllocReply and FreeReply from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vq/callcenter.h"

class CMsgCenter : public IMessageCallBack {
 public:
  CMsgCenter() = default;
  CMsgCenter(const CMsgCenter&) = delete;
  CMsgCenter& operator=(const CMsgCenter&) = delete;

  VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) override;
  uint32_t VQ_STDCALL AddRef() override { return 2; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL OnMessage(IMessage* message) override;

  // Connects on the channel and starts the worker thread; true when both the
  // call-center object and the channel exist. A second call completes only
  // what is missing.
  bool InitMsgCenter(const std::string& channelName);
  // Stops the worker thread and closes the channel. Always true.
  bool UninitMsgCenter();
  // Whether the call-center library gave a call-center object; after a
  // failed InitMsgCenter, false means RS_InitializeCallCenter failed and true
  // that OpenChannel did.
  bool HasCallCenter() const { return m_pCallCenter.load() != nullptr; }

  // E_FAIL without a channel; otherwise the channel's Send status. A reply
  // received through reply must be handed back with FreeReply.
  VqResult SendToClient(uint32_t type, const uint8_t* payload, uint32_t payloadLength, uint8_t** reply,
                        uint32_t* replyLength);
  uint8_t* AllocReply(uint32_t size);
  void FreeReply(uint8_t* buffer);

 protected:
  ~CMsgCenter() = default;  // no virtual destructor: destroyed as its concrete type

 private:
  // The worker thread: makes its queue, signals the start event, then takes
  // messages until the stop message or the quit request.
  static unsigned MsgThreadProc(void* center);
  void StartWorker();
  void StopWorker();

  std::atomic<ICallCenter*> m_pCallCenter{nullptr};
  std::atomic<IChannel*> m_pChannel{nullptr};
  void* m_hWorkerThread = nullptr;
  uint32_t m_dwWorkerThreadId = 0;
  void* m_hStartEvent = nullptr;
  // Sends running on the channel. A send counts itself in before it reads the
  // channel pointer; UninitMsgCenter clears the pointer, then waits for the
  // count to reach 0 before it closes the channel. Both sides use sequentially
  // consistent atomics, so a send either finds no channel or is waited for:
  // no send ever uses a channel that is being closed or is closed. (A plain
  // counter rather than a reader-writer lock: mingw's winpthreads rwlock let
  // a closing slip past a running send under Wine.)
  std::atomic<int> m_sendsInFlight{0};
};
