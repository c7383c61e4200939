#include "relay_channel_win.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "relay_pipe_win.h"
#include "relay_rules.h"
#include "relay_security_win.h"
#include "relayhub.h"
#include "standin_journal.h"
#include "vq/little_endian.h"

namespace relayhub {
namespace {

constexpr DWORD kPipeBufferBytes = 64 * 1024;
constexpr DWORD kFailedWaitPauseMs = 50;  // after the pause while full failed, before the next
// Between connection attempts of the client end: from the first to the
// last, doubling; the service's doorbell cuts the wait short.
constexpr DWORD kFirstRetryMs = 1;
constexpr DWORD kLastRetryMs = 100;
constexpr DWORD kBusyWaitMs = 200;       // for a free pipe instance
constexpr DWORD kTickSlackMs = 20;       // GetTickCount's steps, which may cut a wait short
constexpr DWORD kIdleThreadMs = 2000;    // a pool thread with nothing to do for this long ends
constexpr DWORD kRefusedPauseMs = 1000;  // before trying a server that was refused again

// The IMessage handed to OnMessage; it lives on the delivering thread's stack.
class DeliveredMessage : public IMessage {
 public:
  explicit DeliveredMessage(MessageDescriptor& descriptor) : descriptor_(descriptor) {}
  VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) override {
    if (!out) return VQ_E_FAIL;
    *out = iid == kIID_IUnknown ? this : nullptr;
    return *out ? VQ_S_OK : VQ_E_FAIL;
  }
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL Reserved3() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved4() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved5() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved6() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved7() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved8() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved9() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved10() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved11() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved12() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved13() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved14() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL GetDescriptor(MessageDescriptor** out) override {
    if (!out) return VQ_E_FAIL;
    *out = &descriptor_;
    return VQ_S_OK;
  }

 private:
  MessageDescriptor& descriptor_;
};

// A bound from the environment (for tests), else the default.
uint32_t Bound(const char* variable, uint32_t fallback) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return (*end == 0 && value >= 1 && value <= fallback) ? static_cast<uint32_t>(value) : fallback;
}

// kHandOffUs in performance-counter ticks.
LONGLONG HandOffTicks() {
  LARGE_INTEGER frequency;
  return QueryPerformanceFrequency(&frequency) ? frequency.QuadPart * kHandOffUs / 1000000 : 0;
}

// Whether a one-way send leaves the writes it finds not under way to pool
// threads: when it began within kHandOffUs after the previous send that
// asked returned, or, when the sends since were all queued behind writes
// under way, after the first such connection's write ended. It is decided
// once a send, at the first connection that asks (the only time the counter
// is read), and holds for the others: each write a sender issues itself
// takes a hundred microseconds or more under Wine, and one hand-off tens,
// so a connection asked after others would find its own write long ended
// and its sender writing single frames in the middle of a burst.
class OneWayHandOff final : public PipeWriter::HandOff {
 public:
  OneWayHandOff(LONGLONG last, LONGLONG window, bool previousQueued)
      : last_(last), window_(window), previousQueued_(previousQueued) {}
  bool Decide(LONGLONG idleAt) override {
    if (!asked) {
      asked = true;
      const LONGLONG now = PerformanceNow();
      const LONGLONG since = previousQueued_ && idleAt > last_ ? idleAt : last_;
      handed = since != 0 && now - since < window_;
    }
    return handed;
  }
  bool asked = false;   // some connection had no write under way
  bool handed = false;  // and its write, and any other one's, was left to a pool thread

 private:
  const LONGLONG last_;
  const LONGLONG window_;
  const bool previousQueued_;
};

class AlwaysHandOff final : public PipeWriter::HandOff {
 public:
  bool Decide(LONGLONG) override { return true; }
};

}  // namespace

RelayChannel::RelayChannel(bool serviceEnd, const std::string& pipeName, IMessageCallBack* callback,
                           BufferRegistry& buffers, standin::Journal& journal)
    : serviceEnd_(serviceEnd),
      pipeName_(pipeName),
      callback_(callback),
      buffers_(buffers),
      journal_(journal),
      stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      // Both ends create it (it is the same object), so whichever comes
      // first; a name taken by another kind of object leaves the client to
      // its retries.
      doorbell_(CreateEventA(nullptr, TRUE, FALSE, DoorbellNameFor(pipeName).c_str())),
      wake_(serviceEnd ? CreateEventA(nullptr, FALSE, FALSE, nullptr) : nullptr),
      limits_{Bound(kPartialFrameVariable, kPartialFrameMs), Bound(kDrainVariable, kDrainMs),
              std::getenv(kCountWritesVariable) != nullptr},
      countCopies_(std::getenv(kCountCopiesVariable) != nullptr),
      // The service end keeps two threads idle: its sends in a row are
      // written by a pool thread (see OneWayHandOff), and they often follow
      // a request, whose reader calls another reader to stand by while it
      // delivers the request.
      pool_(kMaxDeliveryThreads, kMaxDeliveryThreads + 2 * kMaxConnections + 2, kIdleThreadMs, serviceEnd ? 2 : 0),
      handOffTicks_(HandOffTicks()) {
  try {
    writeGroup_.reserve(kMaxConnections);
  } catch (const std::bad_alloc&) {  // then each connection's writes go to a thread of their own
  }
}

RelayChannel* RelayChannel::Open(uint32_t endpoint, const std::string& pipeName, IMessageCallBack* callback,
                                 BufferRegistry& buffers, standin::Journal& journal) {
  if (endpoint != kEndpointService && endpoint != kEndpointClient) return nullptr;
  const bool serviceEnd = endpoint == kEndpointService;
  // Channels are never deleted: a sender racing CloseChannel may still hold
  // the pointer, and must find a closed channel rather than freed memory.
  auto* channel = new (std::nothrow) RelayChannel(serviceEnd, pipeName, callback, buffers, journal);
  if (!channel) return nullptr;
  ArmPipeFault(std::getenv(kFailCallVariable));  // for tests
  const char* quiet = std::getenv(kQuietWakesVariable);
  channel->countQuietWakes_ = quiet && *quiet;
  if (!channel->stop_) {
    channel->Note("open failed: no event");
    return nullptr;
  }
  try {
    if (serviceEnd) {
      HANDLE first = channel->CreateInstance(true);
      if (first == INVALID_HANDLE_VALUE) {
        channel->Note("open failed: " +
                      DescribeFailure(PipeCall::CreateNamedPipe, pipeName.c_str(), GetLastError()));
        return nullptr;
      }
      channel->Note("open service end " + pipeName);
      if (channel->doorbell_) SetEvent(channel->doorbell_);
      channel->manager_ = std::thread([channel, first] { channel->AcceptLoop(first); });
    } else {
      channel->Note("open client end " + pipeName);
      // A service that is already up is linked before OpenChannel returns;
      // else the connect loop goes on on a pool thread.
      channel->connecting_ = true;
      channel->TryConnect(false);
      if (!channel->DoneConnecting()) channel->PostConnectLoop();
    }
  } catch (const std::system_error&) {
    channel->Note("open failed: no thread");
    channel->Close();
    return nullptr;
  }
  return channel;
}

void RelayChannel::Note(const std::string& line) {
  journal_.Record(std::string(serviceEnd_ ? "service" : "client") + " pid " + std::to_string(GetCurrentProcessId()) +
                  ": " + line);
}

HANDLE RelayChannel::CreateInstance(bool first) {
  PSECURITY_DESCRIPTOR descriptor = MakePipeSecurityDescriptor();
  if (!descriptor) return INVALID_HANDLE_VALUE;  // never fall back to the default access list
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE pipe = PipeCreateNamedPipe(pipeName_.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                    kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return pipe;
}

// Waits on events only: for a client, for a connection to drop (wake_), for
// a connection that has not sent the hello to run out of time, or for the
// close.
void RelayChannel::AcceptLoop(HANDLE instance) {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent || !wake_) Note("accepts no clients: no event");
  while (!closed_ && ov.hEvent && wake_) {
    if (instance == INVALID_HANDLE_VALUE) {
      // With every connection taken no instance listens, so a new client's
      // open finds the pipe busy and waits, rather than being taken and
      // dropped.
      DWORD helloDue = INFINITE;
      if (Reap(&helloDue) >= kMaxConnections) {
        if (!full_) Note("all " + std::to_string(kMaxConnections) + " connections taken: new clients wait");
        full_ = true;
        if (PipeWaitOne(wake_, helloDue) == WAIT_FAILED) {
          // Said once per failure; the pause keeps the loop from spinning.
          const DWORD error = GetLastError();
          if (!capWaitFailed_)
            Note("waiting with every connection taken: " + DescribeFailure(PipeCall::WaitOne, nullptr, error));
          capWaitFailed_ = true;
          Sleep(kFailedWaitPauseMs);
        } else {
          capWaitFailed_ = false;
        }
        continue;
      }
      full_ = false;
      instance = CreateInstance(false);
      if (instance == INVALID_HANDLE_VALUE) {
        Note("no new pipe instance: " +
             DescribeFailure(PipeCall::CreateNamedPipe, pipeName_.c_str(), GetLastError()));
        if (WaitForSingleObject(stop_, kLastRetryMs) == WAIT_OBJECT_0) break;
        Reap();
        continue;
      }
    }
    ResetEvent(ov.hEvent);
    bool connected = PipeConnect(instance, &ov) != 0;
    DWORD error = connected ? ERROR_SUCCESS : GetLastError();
    if (!connected && error == ERROR_PIPE_CONNECTED) connected = true;
    if (!connected && error != ERROR_IO_PENDING && error != ERROR_NO_DATA)
      Note("waiting for a client: " + DescribeFailure(PipeCall::ConnectNamedPipe, pipeName_.c_str(), error));
    if (!connected && error == ERROR_IO_PENDING) connected = AwaitClient(instance, ov);
    if (closed_) break;
    if (!connected) {
      // A client that came and went before we saw it; wait for the next one,
      // pausing a moment so that a failure that persists cannot spin.
      DisconnectNamedPipe(instance);
      if (error != ERROR_IO_PENDING && WaitForSingleObject(stop_, 10) == WAIT_OBJECT_0) break;
      Reap();
      continue;
    }
    DWORD clientPid = 0;
    std::string why;
    if (!ClientOnPipeAccepted(instance, clientPid, why)) {
      Note("refused client pid " + std::to_string(clientPid) + ": " + why);
      DisconnectNamedPipe(instance);
      continue;
    }
    Adopt(instance, clientPid);
    instance = INVALID_HANDLE_VALUE;
    Reap();
  }
  if (instance != INVALID_HANDLE_VALUE) CloseHandle(instance);
  if (ov.hEvent) CloseHandle(ov.hEvent);
}

bool RelayChannel::AwaitClient(HANDLE instance, OVERLAPPED& ov) {
  const HANDLE waits[3] = {ov.hEvent, stop_, wake_};
  for (;;) {
    DWORD helloDue = INFINITE;
    Reap(&helloDue);
    const DWORD woke = WaitForMultipleObjects(3, waits, FALSE, helloDue);
    if (woke == WAIT_TIMEOUT || woke == WAIT_OBJECT_0 + 2) continue;
    DWORD ignored = 0;
    if (woke == WAIT_OBJECT_0) return GetOverlappedResult(instance, &ov, &ignored, FALSE) != 0;
    CancelIoEx(instance, &ov);
    GetOverlappedResult(instance, &ov, &ignored, TRUE);
    return false;
  }
}

bool RelayChannel::TryConnect(bool waited) {
  // The connect loop may still be under way as the channel closes: from then
  // on it neither links nor says anything.
  if (closed_) return false;
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  auto open = [&] {
    HANDLE pipe = PipeOpen(pipeName_.c_str(), GENERIC_READ | GENERIC_WRITE, flags);
    return std::make_pair(pipe, pipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS);
  };
  auto [pipe, error] = open();
  // Busy: the service has every connection taken (or another client is
  // just taking the free one); wait a while for one to come free.
  if (error == ERROR_PIPE_BUSY) {
    const DWORD waitFrom = TickNow();
    if (PipeWaitNamed(pipeName_.c_str(), kBusyWaitMs)) {
      std::tie(pipe, error) = open();
    } else {
      // Its time running out (Wine gives no ERROR_SEM_TIMEOUT for that, so
      // a wait that ran its time counts as one), or the pipe gone meanwhile,
      // is the usual case; any other failure is journaled.
      const DWORD waitError = GetLastError();
      const bool ranOut = waitError == ERROR_SEM_TIMEOUT || TicksSince(waitFrom) + kTickSlackMs >= kBusyWaitMs;
      if (!ranOut && waitError != ERROR_FILE_NOT_FOUND)
        Note("linking failed: " + DescribeFailure(PipeCall::WaitNamedPipe, pipeName_.c_str(), waitError));
    }
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    if (closed_) return false;
    // Once until it links: between two busy answers the pipe may briefly be
    // gone, as the service ends connections.
    if (error == ERROR_PIPE_BUSY && !waitingForSlot_) {
      Note("waiting for a free connection: the service has all " + std::to_string(kMaxConnections) + " taken");
      waitingForSlot_ = true;
    }
    // No server at all is the usual case while the service is away, and a
    // busy one is said above; any other failure is journaled.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)
      Note("linking failed: " + DescribeFailure(PipeCall::CreateFile, pipeName_.c_str(), error));
    lastRefusal_.clear();  // no server, or none to be had now
    return false;
  }
  waitingForSlot_ = false;
  DWORD serverPid = 0;
  std::string why;
  if (!ServerOnPipeAccepted(pipe, serverPid, why)) {
    CloseHandle(pipe);
    const std::string line = "refused server pid " + std::to_string(serverPid) + ": " + why;
    if (line != lastRefusal_) Note(line);
    lastRefusal_ = line;
    return false;
  }
  lastRefusal_.clear();
  Adopt(pipe, serverPid, waited);
  return true;
}

void RelayChannel::StartConnecting() {
  if (!connecting_.exchange(true)) PostConnectLoop();  // else the loop that runs sees the drop
}

void RelayChannel::PostConnectLoop() {
  bool posted = false;
  try {
    posted = pool_.PostIo([this] { ConnectLoop(); });
  } catch (const std::bad_alloc&) {
  }
  if (!posted) connecting_ = false;  // closing, or no memory: the next drop tries again
}

bool RelayChannel::DoneConnecting() {
  connecting_ = false;
  if (closed_) return true;
  {
    vq::Lock lock(mutex_);
    for (const Peer& peer : peers_)
      if (!peer.connection->Dropped()) return true;
  }
  // The link dropped before the flag went down, so its drop left the
  // linking to this loop, unless another loop has begun since.
  bool expected = false;
  return !connecting_.compare_exchange_strong(expected, true);
}

void RelayChannel::ConnectionDropped() {
  if (serviceEnd_) {
    SetEvent(wake_);
  } else if (!closed_) {
    StartConnecting();
  }
}

// While no service is there, waits on its doorbell, which the service sets
// once its pipe exists, and retries from every millisecond up to every
// 100 ms in case the doorbell is missing. The doorbell is reset before the
// last attempt, so a service that comes after that attempt rings it, and one
// that came before is found by it. Once linked the loop ends, and so does
// its pool thread: a linked client keeps no thread for connecting.
void RelayChannel::ConnectLoop() {
  DWORD retry = kFirstRetryMs;
  while (!closed_) {
    if (Reap() > 0) {
      if (DoneConnecting()) break;
      continue;
    }
    // Every attempt here follows one that failed or a link that was lost.
    if (TryConnect(true)) continue;
    bool ring = false;
    if (lastRefusal_.empty() && doorbell_) {  // no service at all
      ResetEvent(doorbell_);
      if (TryConnect(true)) continue;
      ring = lastRefusal_.empty();
    }
    const DWORD wait = lastRefusal_.empty() ? retry : kRefusedPauseMs;
    retry = retry * 2 > kLastRetryMs ? kLastRetryMs : retry * 2;
    const HANDLE waits[2] = {stop_, doorbell_};
    if (WaitForMultipleObjects(ring ? 2 : 1, waits, FALSE, wait) == WAIT_OBJECT_0) break;
  }
  pool_.Retire();
}

void RelayChannel::Adopt(HANDLE pipe, DWORD peerPid, bool waited) {
  std::shared_ptr<Connection> connection;
  uint32_t serial;
  bool listed = false;
  {
    vq::Lock lock(mutex_);
    serial = nextSerial_++;
  }
  try {
    connection = std::make_shared<Connection>(
        pipe, serviceEnd_, peerPid, serial, pool_, limits_,
        [this](const std::shared_ptr<Connection>& from, const FrameHeader& header, uint8_t* payload, size_t length) {
          Deliver(from, header, payload, length);
        },
        [this](const std::string& line) { Note(line); }, &budget_, countCopies_ ? &copies_ : nullptr);
    connection->OnDrop([this] { ConnectionDropped(); });
    if (serviceEnd_) {
      // The connection owns the hook, so the hook must not own the connection.
      connection->OnHello([this, raw = connection.get()](const Payload& hello) { Link(raw, hello); });
    } else {
      // The client end's first frame, before any Send can reach the connection.
      uint8_t flags[4];
      vq::StoreLE32(flags, waited ? kHelloWaited : 0);
      connection->Post(FrameKind::OneWay, 0, kHelloFrameType, flags, sizeof flags);
    }
    {
      // Listed before it reads, so that its hello finds it; not once the
      // channel closes (the client end's connect loop may run meanwhile),
      // which lists the connections no more.
      vq::Lock lock(mutex_);
      listed = !closed_;
      if (listed) peers_.push_back(Peer{connection, !serviceEnd_});
    }
    if (!listed) {
      connection->Drop("channel closed");
      return;
    }
    connection->Start();
  } catch (const std::exception&) {
    if (connection) {
      connection->Drop("no thread for the connection");
    } else {
      CloseHandle(pipe);
    }
    return;
  }
  // The service end says so once the hello has come.
  if (!serviceEnd_) Note("connected " + std::to_string(serial) + " to pid " + std::to_string(peerPid));
}

void RelayChannel::Link(const Connection* connection, const Payload& hello) {
  const bool waited = hello.size() >= 4 && (vq::LoadLE32(hello.data()) & kHelloWaited);
  std::shared_ptr<Connection> linked;
  {
    vq::Lock lock(mutex_);
    // Under the lock that Send takes, so held messages go out before any new one.
    for (Peer& peer : peers_) {
      if (peer.connection.get() != connection || peer.linked) continue;
      const DWORD now = GetTickCount();
      bool first = true;
      AlwaysHandOff handOff;
      for (auto& held : backlog_) {
        if (now - held.sentAt > kBacklogMs || (held.taken && !waited)) continue;
        // Those after the first go out together, from a pool thread.
        peer.connection->Post(FrameKind::OneWay, 0, held.type, held.payload.data(),
                              static_cast<uint32_t>(held.payload.size()), first ? nullptr : &handOff);
        held.taken = true;
        first = false;
      }
      peer.linked = true;
      linked = peer.connection;
    }
  }
  if (!linked) return;
  // The thread that writes this client's next burst, started now.
  pool_.KeepIdle();
  Note("connected " + std::to_string(linked->Serial()) + " to pid " + std::to_string(linked->PeerPid()));
}

size_t RelayChannel::Reap(DWORD* helloDue) {
  std::vector<std::shared_ptr<Connection>> gone, mute;
  size_t live;
  {
    vq::Lock lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->connection->Dropped()) {
        gone.push_back(it->connection);
        it = peers_.erase(it);
        continue;
      }
      if (serviceEnd_ && !it->connection->Greeted()) {
        const uint32_t linkedFor = it->connection->LinkedFor();
        if (linkedFor > kHelloMs) mute.push_back(it->connection);
        else if (helloDue) *helloDue = std::min<DWORD>(*helloDue, kHelloMs - linkedFor + 1);
      }
      ++it;
    }
    live = peers_.size();
  }
  // Dropped here, reaped on the next pass; each says why in the journal.
  for (auto& connection : mute) connection->Drop("no hello within " + std::to_string(kHelloMs) + " ms");
  for (auto& connection : gone) {
    connection->Finish();
    NoteReaderCounts(*connection);
  }
  return live;
}

void RelayChannel::NoteReaderCounts(Connection& connection) {
  const ReaderCounts counts = connection.Counts();
  vq::Lock lock(mutex_);
  readerCounts_.KeepMost(counts);
}

VqResult RelayChannel::SendOneWay(uint32_t type, const uint8_t* payload, uint32_t length) {
  vq::Lock lock(mutex_);
  // Under the lock that Link takes, so held messages go out before any new one.
  VqResult status = kStatusNotConnected;
  // One that follows the previous one within kHandOffUs: one pool thread
  // writes it for every connection, with what else queued (see
  // Connection::WriteTogether). The counter is read only when a connection
  // has no write under way (a frame queued behind one needs no decision),
  // so a burst reads it about once per write, not once per send.
  OneWayHandOff handOff(lastOneWay_, handOffTicks_, previousQueued_);
  // The writes left to the pool (handed, or left under way by a write of
  // this caller's that the pipe could not take at once) go to one thread.
  const bool grouped = writeGroup_.capacity() >= peers_.size();
  for (Peer& peer : peers_) {
    if (!peer.linked || peer.connection->Dropped()) continue;
    const VqResult posted = peer.connection->Post(FrameKind::OneWay, 0, type, payload, length, &handOff,
                                                  grouped ? &writeGroup_ : nullptr);
    if (status != VQ_S_OK) status = posted;
  }
  if (!writeGroup_.empty()) {
    Connection::PostWritesTogether(pool_, writeGroup_);
    writeGroup_.clear();
  }
  if (handOff.asked) {
    // Its end, not its start: a lone send writes its frame itself, and a
    // hand-off takes tens of microseconds under Wine.
    lastOneWay_ = PerformanceNow();
    previousQueued_ = false;
  } else if (status == VQ_S_OK) {
    previousQueued_ = true;  // every connection took it along with a write under way
  }
  if (!serviceEnd_) return status;
  // Kept when no client took it, for the next one, and for a while after the
  // channel opened, for the clients that waited for it and link later.
  const DWORD now = GetTickCount();
  const bool taken = status != kStatusNotConnected;
  if (taken && now - openedAt_ >= kStartHoldMs) return status;
  while (!backlog_.empty() && now - backlog_.front().sentAt > kBacklogMs) {
    backlogBytes_ -= backlog_.front().payload.size();
    backlog_.pop_front();
  }
  if (backlog_.size() >= kBacklogFrames || backlogBytes_ + length > kBacklogBytes) return status;
  try {
    backlog_.push_back(Held{type, std::vector<uint8_t>(payload, payload + length), now, taken});
  } catch (const std::bad_alloc&) {
    return taken ? status : kStatusQueueFull;
  }
  backlogBytes_ += length;
  return taken ? status : VQ_S_OK;
}

std::shared_ptr<Connection> RelayChannel::RequestTarget() {
  std::vector<RequestCandidate> candidates;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    vq::Lock lock(mutex_);
    candidates.reserve(peers_.size());
    connections.reserve(peers_.size());
    for (const Peer& peer : peers_) {
      const Connection& c = *peer.connection;
      if (c.Dropped()) continue;
      candidates.push_back({peer.linked, c.LinkedAt(), c.UnfinishedSince(), c.Unanswered()});
      connections.push_back(peer.connection);
    }
  }
  const size_t chosen = ChooseRequestTarget(candidates, GetTickCount());
  return chosen == kNoCandidate ? nullptr : connections[chosen];
}

void RelayChannel::Deliver(const std::shared_ptr<Connection>& from, const FrameHeader& header, uint8_t* payload,
                           size_t length) {
  if (closed_) return;  // nothing is delivered once CloseChannel began
  uint8_t* reply = nullptr;
  uint32_t replyLength = 0;
  MessageDescriptor descriptor = {};
  descriptor.libraryFields[0] = kDescriptorMagic;
  descriptor.libraryFields[1] = static_cast<uint32_t>(header.kind);
  descriptor.libraryFields[2] = header.id;
  descriptor.libraryFields[3] = from->PeerPid();
  descriptor.libraryFields[4] = from->Serial();
  descriptor.type = header.type;
  descriptor.payload = length ? payload : nullptr;
  descriptor.payloadLength = static_cast<uint32_t>(length);
  descriptor.replyBuffer = &reply;
  descriptor.replyLength = &replyLength;
  DeliveredMessage message(descriptor);
  if (callback_) callback_->OnMessage(&message);
  if (header.kind != FrameKind::Request) {
    if (reply) buffers_.Free(reply);  // nobody waits for it
    return;
  }
  // The library owns the reply buffer from here on: the connection writes
  // from it (a large one) and frees it.
  Payload owned;
  const bool ours = reply && buffers_.Take(reply, owned);
  if (reply && !ours)
    Note("type " + std::to_string(header.type) + ": reply buffer not from AllocBuffer, sent empty");
  if (!ours) replyLength = 0;
  if (replyLength > owned.size()) replyLength = static_cast<uint32_t>(owned.size());
  if (replyLength > kMaxPayload) replyLength = 0;
  from->PostReply(header.id, header.type, std::move(owned), replyLength);
}

VqResult RelayChannel::Send(uint32_t destination, uint32_t /*reserved*/, uint32_t type, const uint8_t* payload,
                            uint32_t payloadLength, uint8_t** reply, uint32_t* replyLength, uint32_t timeoutMs) {
  if (closed_) return kStatusClosed;
  const uint32_t peer = serviceEnd_ ? kEndpointClient : kEndpointService;
  if (destination != peer || (!reply) != (!replyLength) || (payloadLength && !payload) ||
      payloadLength > kMaxPayload)
    return kStatusInvalidArgument;
  if (reply) {
    *reply = nullptr;
    *replyLength = 0;
  }
  if (!reply) return SendOneWay(type, payload, payloadLength);
  std::shared_ptr<Connection> connection = RequestTarget();
  if (!connection) return kStatusNotConnected;

  Payload answer;
  const uint32_t wait = timeoutMs == kReplyTimeoutDefault ? kCallCenterDefaultReplyTimeoutMs : timeoutMs;
  const VqResult status = connection->Request(type, payload, payloadLength, wait, answer);
  if (status != VQ_S_OK || answer.empty()) return status;
  // The caller gets the buffer the reply was read into, to free with FreeBuffer.
  const uint32_t length = static_cast<uint32_t>(answer.size());
  uint8_t* buffer = buffers_.Adopt(std::move(answer));
  if (!buffer) return kStatusQueueFull;
  *reply = buffer;
  *replyLength = length;
  return VQ_S_OK;
}

VqResult RelayChannel::QueryInterface(const VqGuid& iid, void** out) {
  if (!out) return VQ_E_FAIL;
  *out = iid == kIID_IUnknown ? this : nullptr;
  return *out ? VQ_S_OK : VQ_E_FAIL;
}

void RelayChannel::Close() {
  if (closed_.exchange(true)) return;
  if (stop_) SetEvent(stop_);
  if (wake_) SetEvent(wake_);
  if (manager_.joinable()) {
    if (manager_.get_id() == std::this_thread::get_id()) manager_.detach();
    else manager_.join();
  }
  std::vector<std::shared_ptr<Connection>> all;
  {
    vq::Lock lock(mutex_);
    for (Peer& peer : peers_) all.push_back(std::move(peer.connection));
    peers_.clear();
  }
  // What was sent before the close still goes out (a client that sends a
  // message and closes at once), within the drain bound; a write the peer
  // does not take within it drops its connection anyway.
  const DWORD deadline = GetTickCount() + limits_.drainMs;
  for (auto& connection : all) connection->Flush(deadline);
  for (auto& connection : all) connection->Drop("channel closed");
  // Deliveries may still post replies on these connections: they find them
  // dropped. The pool ends every running OnMessage before the pipes go.
  pool_.Close();
  for (auto& connection : all) {
    connection->Finish();
    NoteReaderCounts(*connection);
  }
  if (serviceEnd_ && doorbell_) ResetEvent(doorbell_);
  if (countQuietWakes_) {
    ReaderCounts counts;
    {
      vq::Lock lock(mutex_);
      counts = readerCounts_;
    }
    Note("quiet wakes since the last read: at most " + std::to_string(counts.quietWakes));
    Note("lone messages read with no other thread standing by: at most " + std::to_string(counts.loneTakesAlone));
    Note("reads taken by another thread than the one that started them: at most " +
         std::to_string(counts.foreignTakes));
    Note("reads handed to another thread to start: at most " + std::to_string(counts.handOffs));
    Note("reads left for after a delivery and started by another thread: at most " +
         std::to_string(counts.lateStarts));
  }
  Note("memory of the connections: at most " + std::to_string(budget_.HighWater()) + " bytes at once, budget " +
       std::to_string(budget_.Limit()));
  if (countCopies_) Note("payload bytes copied: " + std::to_string(copies_.Bytes()));
  Note("closed");
}

}  // namespace relayhub
