#include "msg_center.h"

#include <chrono>
#include <thread>

#include "common/breadcrumbs.h"
#include "message_capture.h"
#include "msg_worker.h"
#include "vq/vqlib.h"

VqResult VQ_STDCALL CMsgCenter::QueryInterface(const VqGuid& iid, void** out) {
  if (!out) return VQ_E_FAIL;
  if (iid == kIID_IUnknown || iid == kIID_IMessageCallBack) {
    *out = static_cast<IMessageCallBack*>(this);
    return VQ_S_OK;
  }
  *out = nullptr;
  return VQ_E_FAIL;
}

VqResult VQ_STDCALL CMsgCenter::OnMessage(IMessage*) { return VQ_S_OK; }

bool CMsgCenter::InitMsgCenter(const std::string& channelName) {
  const std::string directory = VqLib::Dir::GetVqPath(VqLib::Dir::PATH_CALL_CENTER);
  if (!m_pCallCenter.load())
    m_pCallCenter = RS_InitializeCallCenter(channelName.c_str(), directory.c_str(), kCallCenterVersion);
  ICallCenter* callCenter = m_pCallCenter.load();
  if (!m_pChannel.load() && callCenter) {
    // Client messages may reach OnMessage from here on, before this returns.
    m_pChannel = callCenter->OpenChannel(kEndpointService, 0, this, 0);
  }
  if (!m_hWorkerThread) StartWorker();
  return m_pCallCenter.load() && m_pChannel.load();
}

void CMsgCenter::StartWorker() {
  m_hStartEvent = msgworker::CreateStartEvent();
  msgworker::WorkerThread thread;
  if (msgworker::StartWorkerThread(&CMsgCenter::MsgThreadProc, this, &thread)) {
    m_hWorkerThread = thread.handle;
    m_dwWorkerThreadId = thread.id;
    // Ends on the start signal or on the thread's end, whichever comes first:
    // a thread that dies before signalling cannot hold start-up for ever.
    // Without an event there is no signal to wait for; a stop message posted
    // before the queue exists is then lost and UninitMsgCenter terminates it.
    if (m_hStartEvent) msgworker::WaitForWorkerStart(m_hStartEvent, m_hWorkerThread);
  }
  // Without a thread there is nothing to wait for; the next call tries again.
  // (Written only when set: a worker started without an event reads it too.)
  if (m_hStartEvent) {
    msgworker::CloseStartEvent(m_hStartEvent);
    m_hStartEvent = nullptr;
  }
}

unsigned CMsgCenter::MsgThreadProc(void* center) {
  msgworker::EnsureWorkerQueue();
  // From this signal on, thread messages posted to the worker are not lost.
  msgworker::SignalStartEvent(static_cast<CMsgCenter*>(center)->m_hStartEvent);
  uint32_t message = 0;
  while (msgworker::GetWorkerMessage(&message)) {
    if (message == msgworker::kStopMessage) break;
  }
  return 0;
}

bool CMsgCenter::UninitMsgCenter() {
  StopWorker();
  ICallCenter* callCenter = m_pCallCenter.load();
  IChannel* channel = m_pChannel.exchange(nullptr);
  // Sends that start from now on find no channel. The ones in flight are each
  // bounded by the library's reply time-out (1500 ms), so this waits at most
  // that long.
  while (m_sendsInFlight.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // CloseChannel waits for running OnMessage calls. A handler that sends
  // meanwhile finds no channel and gets E_FAIL at once, so the two never wait
  // on each other.
  if (callCenter && channel) callCenter->CloseChannel(channel);
  m_pCallCenter = nullptr;  // never released: the library owns it
  return true;
}

void CMsgCenter::StopWorker() {
  if (!m_dwWorkerThreadId) return;
  msgworker::PostWorkerMessage(m_dwWorkerThreadId, msgworker::kStopMessage);
  if (!msgworker::WaitForWorkerEnd(m_hWorkerThread, 3000)) msgworker::TerminateWorkerThread(m_hWorkerThread);
  msgworker::CloseWorkerThread(m_hWorkerThread);
  m_hWorkerThread = nullptr;
  m_dwWorkerThreadId = 0;
}

VqResult CMsgCenter::SendToClient(uint32_t type, const uint8_t* payload, uint32_t payloadLength, uint8_t** reply,
                                  uint32_t* replyLength) {
  struct InFlight {
    std::atomic<int>& count;
    explicit InFlight(std::atomic<int>& c) : count(c) { ++count; }
    ~InFlight() { --count; }
  } inFlight(m_sendsInFlight);
  // Read only after counting in: see m_sendsInFlight.
  IChannel* channel = m_pChannel.load();
  if (!channel) return VQ_E_FAIL;
  capture::Recorder* recorder = capture::g_pCapture.load(std::memory_order_relaxed);
  if (!recorder)
    return channel->Send(kEndpointClient, 0, type, payload, payloadLength, reply, replyLength, kReplyTimeoutDefault);
  const auto began = std::chrono::steady_clock::now();
  const uint64_t beganMicros = breadcrumbs::WallClockMicros();
  const VqResult status = channel->Send(kEndpointClient, 0, type, payload, payloadLength, reply, replyLength,
                                        kReplyTimeoutDefault);
  const bool request = reply && replyLength;
  recorder->Sent(type, payload, payloadLength, request, status, request ? *reply : nullptr,
                 request && *reply ? *replyLength : 0, began, beganMicros);
  return status;
}

uint8_t* CMsgCenter::AllocReply(uint32_t size) {
  ICallCenter* callCenter = m_pCallCenter.load();
  return callCenter ? callCenter->AllocBuffer(size) : nullptr;
}

void CMsgCenter::FreeReply(uint8_t* buffer) {
  ICallCenter* callCenter = m_pCallCenter.load();
  if (callCenter) callCenter->FreeBuffer(buffer);
}
