#include "msg_center.h"

#include <mutex>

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
    m_pCallCenter = RS_InitializeCallCenter(channelName.c_str(), directory.c_str(),
                                            kCallCenterVersion);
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
  msgworker::CloseStartEvent(m_hStartEvent);
  m_hStartEvent = nullptr;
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
  // Taken away first, so sends that start from now on fail at once and never
  // queue up on the lock (a steady stream of readers could starve a writer).
  IChannel* channel = m_pChannel.exchange(nullptr);
  {
    // Waits for the sends still in flight, each bounded by the library's
    // reply time-out (1500 ms), so this waits at most that long.
    std::unique_lock<std::shared_mutex> lock(m_channelLock);
  }
  // Closed outside the lock: CloseChannel waits for running OnMessage calls,
  // and a handler may itself be sending (it then gets E_FAIL, not a deadlock).
  if (callCenter && channel) callCenter->CloseChannel(channel);
  m_pCallCenter = nullptr;  // never released: the library owns it
  return true;
}

void CMsgCenter::StopWorker() {
  if (!m_dwWorkerThreadId) return;
  msgworker::PostWorkerMessage(m_dwWorkerThreadId, msgworker::kStopMessage);
  if (!msgworker::WaitForWorkerEnd(m_hWorkerThread, 3000))
    msgworker::TerminateWorkerThread(m_hWorkerThread);
  msgworker::CloseWorkerThread(m_hWorkerThread);
  m_hWorkerThread = nullptr;
  m_dwWorkerThreadId = 0;
}

VqResult CMsgCenter::SendToClient(uint32_t type, const uint8_t* payload, uint32_t payloadLength,
                                  uint8_t** reply, uint32_t* replyLength) {
  if (!m_pChannel.load()) return VQ_E_FAIL;
  std::shared_lock<std::shared_mutex> lock(m_channelLock);
  // Loaded again under the lock: UninitMsgCenter may have taken it meanwhile.
  IChannel* channel = m_pChannel.load();
  if (!channel) return VQ_E_FAIL;
  return channel->Send(kEndpointClient, 0, type, payload, payloadLength, reply, replyLength,
                       kReplyTimeoutDefault);
}

uint8_t* CMsgCenter::AllocReply(uint32_t size) {
  ICallCenter* callCenter = m_pCallCenter.load();
  return callCenter ? callCenter->AllocBuffer(size) : nullptr;
}

void CMsgCenter::FreeReply(uint8_t* buffer) {
  ICallCenter* callCenter = m_pCallCenter.load();
  if (callCenter) callCenter->FreeBuffer(buffer);
}
