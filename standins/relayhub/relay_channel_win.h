// One open channel: the service end (accepts clients) or the client end
// (connects, and keeps reconnecting), with its connections and the pool that
// delivers incoming messages.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <memory>
#include "vq/sync.h"
#include <string>
#include <thread>
#include <vector>

#include "buffer_registry.h"
#include "delivery_pool.h"
#include "memory_budget.h"
#include "relay_connection_win.h"
#include "relayhub.h"
#include "vq/callcenter.h"
#include "vq/thread_annotations.h"

namespace standin {
class Journal;
}

namespace relayhub {

class RelayChannel : public IChannel {
 public:
  // Opens the channel; null when the endpoint is not 4097 or 4098 or the
  // service end cannot create its pipe.
  static RelayChannel* Open(uint32_t endpoint, const std::string& pipeName, IMessageCallBack* callback,
                            BufferRegistry& buffers, standin::Journal& journal);

  // Ends deliveries and connections; returns when no OnMessage runs any more.
  void Close();

  VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) override;
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL Reserved3() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved4() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved5() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved6() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved7() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Send(uint32_t destination, uint32_t reserved, uint32_t type, const uint8_t* payload,
                           uint32_t payloadLength, uint8_t** reply, uint32_t* replyLength,
                           uint32_t timeoutMs) override;

 private:
  RelayChannel(bool serviceEnd, const std::string& pipeName, IMessageCallBack* callback, BufferRegistry& buffers,
               standin::Journal& journal);
  HANDLE CreateInstance(bool first);
  void AcceptLoop(HANDLE instance);
  // The service end's wait for a client on `instance`: true once one
  // connected (false when it failed or the channel closes).
  bool AwaitClient(HANDLE instance, OVERLAPPED& ov);
  // The client end: links on a pool thread, which ends once linked; the
  // drop of that link starts it again.
  void StartConnecting();
  void PostConnectLoop();  // once connecting_ is set
  void ConnectLoop();
  // The connect loop is over once linked; false when it must go on (the
  // link dropped meanwhile, and no other loop took over).
  bool DoneConnecting();
  // What runs as one of the channel's connections drops (see OnDrop).
  void ConnectionDropped();
  // The client end: one attempt to link; `waited` goes into the hello.
  bool TryConnect(bool waited);
  void Adopt(HANDLE pipe, DWORD peerPid, bool waited = false);
  // The service end: a connection sent the hello, so it is linked; it gets
  // the held one-way messages it is due first.
  void Link(const Connection* connection, const Payload& hello) EXCLUDES(mutex_);
  // Finishes and forgets the connections that dropped, and drops those of the
  // service end that sent no hello in time; the others remain. `helloDue`:
  // milliseconds until the next of them runs out of time (INFINITE: none).
  size_t Reap(DWORD* helloDue = nullptr);
  // Keeps the most of each count of the connections' readers
  // (kQuietWakesVariable).
  void NoteReaderCounts(Connection& connection) EXCLUDES(mutex_);
  // Where a request goes (see relayhub.h): null when no peer is linked.
  std::shared_ptr<Connection> RequestTarget();
  // A one-way message: to every linked peer, or held for the next client.
  VqResult SendOneWay(uint32_t type, const uint8_t* payload, uint32_t length);
  void Deliver(const std::shared_ptr<Connection>& from, const FrameHeader& header, uint8_t* payload, size_t length);
  // Journals; never under the channel's lock, which every sender needs.
  void Note(const std::string& line) EXCLUDES(mutex_);

  const bool serviceEnd_;
  const std::string pipeName_;
  IMessageCallBack* const callback_;
  BufferRegistry& buffers_;
  standin::Journal& journal_;
  HANDLE stop_;
  HANDLE doorbell_;  // set by the service end while its pipe exists
  HANDLE wake_;      // the service end's accepting thread: a connection dropped, or the channel closes
  Connection::Limits limits_;
  const bool countCopies_;  // the journal gives copies_ at the close
  std::atomic<bool> closed_{false};
  std::atomic<bool> connecting_{false};  // the client end's connect loop runs (or is posted)
  std::thread manager_;                  // the service end's accepting thread
  DeliveryPool pool_;
  MemoryBudget budget_{kChannelMemoryBudget};  // what all its connections hold
  CopyMeter copies_;                           // payload bytes its connections copied
  const DWORD openedAt_ = GetTickCount();
  // The accepting thread's, or the connect loop's (one at a time, and
  // Open's before it): what the journal has said.
  std::string lastRefusal_;       // keeps repeated refusals out of it
  bool waitingForSlot_ = false;   // the client end found every connection of the service taken
  bool full_ = false;             // the service end has every connection taken
  bool capWaitFailed_ = false;    // its pause while full failed, and the journal said so
  bool countQuietWakes_ = false;  // kQuietWakesVariable was set at the open

  // Taken before the locks of the connections (Post runs under it).
  vq::Mutex mutex_;
  struct Peer {
    std::shared_ptr<Connection> connection;
    bool linked;  // the service end: the hello came and the held messages went out
  };
  std::vector<Peer> peers_ GUARDED_BY(mutex_);  // oldest first
  struct Held {
    uint32_t type;
    std::vector<uint8_t> payload;
    DWORD sentAt;  // GetTickCount
    bool taken;    // a client has had it; now only those that waited get it
  };
  // One-way messages sent while no client was linked, or soon after the
  // channel opened: for the next client that links, and for every client
  // that waited for the service and links while they are held.
  std::deque<Held> backlog_ GUARDED_BY(mutex_);
  size_t backlogBytes_ GUARDED_BY(mutex_) = 0;
  uint32_t nextSerial_ GUARDED_BY(mutex_) = 1;
  ReaderCounts readerCounts_ GUARDED_BY(mutex_);  // the most of the connections reaped
  // When the last one-way Send that read the counter ended (performance
  // counter), and kHandOffUs in its ticks; whether the sends since were
  // all queued behind writes under way.
  LONGLONG lastOneWay_ GUARDED_BY(mutex_) = 0;
  bool previousQueued_ GUARDED_BY(mutex_) = false;
  const LONGLONG handOffTicks_;
  // The connections whose writes a one-way Send left to the pool: kept
  // with room for every connection, so that a Send does not allocate.
  Connection::WriteGroup writeGroup_ GUARDED_BY(mutex_);
};

}  // namespace relayhub
