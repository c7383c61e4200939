#include "relay_connection_win.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "relayhub.h"

namespace relayhub {
namespace {

// Threads that stand by on a connection's pipe at rest: one to read while
// another delivers what it read, with no thread to wake in between.
constexpr uint32_t kStandbyReaders = 2;
// A thread standing by beyond those leaves after this long without a read.
constexpr DWORD kStandbyIdleMs = 2000;

// Written buffers larger than this are given back rather than kept for the
// next write.
constexpr size_t kKeptWriteBuffer = 64 * 1024;

DWORD Now() { return GetTickCount() | 1; }  // never 0, which means "not running"

// Milliseconds since a time from Now(), which may lie one ahead.
DWORD Elapsed(DWORD since) {
  const int32_t passed = static_cast<int32_t>(GetTickCount() - since);
  return passed < 0 ? 0 : static_cast<DWORD>(passed);
}

bool Older(DWORD since, uint32_t ms) { return since && Elapsed(since) > ms; }

// What is left of a bound that began at `since`.
DWORD Left(DWORD since, uint32_t bound) {
  const DWORD passed = Elapsed(since);
  return passed >= bound ? 0 : bound - passed;
}

}  // namespace

Connection::Connection(HANDLE pipe, bool serverEnd, DWORD peerPid, uint32_t serial, DeliveryPool& pool,
                       Limits limits, Deliver deliver, Report report)
    : pipe_(pipe),
      serverEnd_(serverEnd),
      peerPid_(peerPid),
      serial_(serial),
      pool_(pool),
      limits_(limits),
      deliver_(std::move(deliver)),
      report_(std::move(report)),
      stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      reader_(kMaxPayload) {
  readOv_.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset: wakes one reader
  writeOv_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

Connection::~Connection() {
  Drop("connection destroyed");
  Finish();
  for (HANDLE h : {stop_, readOv_.hEvent, writeOv_.hEvent})
    if (h) CloseHandle(h);
}

void Connection::Start() {
  if (!stop_ || !readOv_.hEvent || !writeOv_.hEvent) {
    Drop("no events for the connection");
    return;
  }
  if (!PostIo(&Connection::ReadWork)) Drop("no thread to read the connection");
}

void Connection::CountIo() {
  std::lock_guard<vq::Mutex> lock(mutex_);
  ++ioWork_;
}

bool Connection::PostIo(void (Connection::*work)(), bool counted) {
  if (!counted) CountIo();
  // The work calls IoEnded itself; work that the pool discards unrun (it
  // closed) gives its count back when the ticket goes.
  struct Ticket {
    std::shared_ptr<Connection> self;
    bool ran = false;
    ~Ticket() {
      if (!ran) self->IoEnded();
    }
  };
  std::shared_ptr<Ticket> ticket;
  try {
    ticket = std::make_shared<Ticket>();
    ticket->self = shared_from_this();
    return pool_.PostIo([ticket, work] {
      ticket->ran = true;
      ((*ticket->self).*work)();
    });
  } catch (const std::bad_alloc&) {
    if (!ticket) IoEnded();
    return false;
  }
}

void Connection::IoEnded() {
  std::lock_guard<vq::Mutex> lock(mutex_);
  if (--ioWork_ == 0) ioDone_.notify_all();
}

size_t Connection::QueuedBytes() {
  std::lock_guard<vq::Mutex> lock(writeMutex_);
  return queue_.capacity() + inflight_.capacity();
}

VqResult Connection::Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload, uint32_t length) {
  if (dropped_) return kStatusPeerGone;
  const size_t frame = kFrameHeaderSize + length;
  {
    std::lock_guard<vq::Mutex> lock(writeMutex_);
    if (dropped_) return kStatusPeerGone;
    const size_t need = queue_.size() + frame;
    // The limit counts the memory the buffers take, not only the frames.
    if (need + inflight_.capacity() > kMaxQueuedBytes) return kStatusQueueFull;
    if (need > queue_.capacity()) {
      // Doubling, but never past the limit.
      const size_t most = static_cast<size_t>(kMaxQueuedBytes) - inflight_.capacity();
      try {
        queue_.reserve(std::max(need, std::min(2 * queue_.capacity(), most)));
      } catch (const std::bad_alloc&) {
        return kStatusQueueFull;
      }
    }
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(FrameHeader{kind, id, type, length}, header);
    queue_.insert(queue_.end(), header, header + kFrameHeaderSize);
    if (length) queue_.insert(queue_.end(), payload, payload + length);
    if (writing_) return VQ_S_OK;  // the thread writing now takes it along
    writing_ = true;
    inflight_.swap(queue_);
    queue_.clear();
    inflightDone_ = 0;
    CountIo();  // so that Finish waits for this write
  }
  std::string failure;
  if (WriteOut(failure)) {
    if (!PostIo(&Connection::WriteWork, true)) Drop("no thread to finish a write");
  } else {
    IoEnded();
    if (!failure.empty()) {
      Drop(failure);
      return kStatusPeerGone;
    }
  }
  return VQ_S_OK;
}

// On the thread that set writing_: writes inflight_, then whatever other
// threads queued meanwhile, all of it in one write each time. True when a
// write is left under way, for WriteWork to wait for.
bool Connection::WriteOut(std::string& failure) {
  for (;;) {
    // Only the writing thread touches inflight_'s bytes.
    while (inflightDone_ < inflight_.size()) {
      DWORD put = 0;
      const DWORD length = static_cast<DWORD>(inflight_.size() - inflightDone_);
      if (!WriteFile(pipe_, inflight_.data() + inflightDone_, length, &put, &writeOv_)) {
        if (GetLastError() == ERROR_IO_PENDING) {
          writeSince_ = Now();
          return true;
        }
        failure = "writing to the peer failed";
        std::lock_guard<vq::Mutex> lock(writeMutex_);
        writing_ = false;
        written_.notify_all();
        return false;
      }
      inflightDone_ += put;
    }
    std::lock_guard<vq::Mutex> lock(writeMutex_);
    inflight_.clear();
    inflightDone_ = 0;
    if (inflight_.capacity() > kKeptWriteBuffer) std::vector<uint8_t>().swap(inflight_);
    if (dropped_ || queue_.empty()) {
      writing_ = false;
      written_.notify_all();
      return false;
    }
    inflight_.swap(queue_);
  }
}

void Connection::WriteWork() {
  std::string failure;
  for (;;) {
    const DWORD left = Left(writeSince_.load(), limits_.drainMs);
    const HANDLE waits[2] = {writeOv_.hEvent, stop_};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, left);
    DWORD put = 0;
    bool done = woke == WAIT_OBJECT_0;
    if (!done) {
      Cancel(writeOv_);
      put = static_cast<DWORD>(writeOv_.InternalHigh);
      if (woke == WAIT_TIMEOUT)
        failure = "outgoing frames not taken by the peer within " + std::to_string(limits_.drainMs) + " ms";
    } else if (!GetOverlappedResult(pipe_, &writeOv_, &put, FALSE)) {
      // A write whose thread ended is cancelled on Windows: the rest is
      // written again.
      if (GetLastError() != ERROR_OPERATION_ABORTED || dropped_) {
        failure = "writing to the peer failed";
        done = false;
      }
    }
    writeSince_ = 0;
    if (!done) {
      std::lock_guard<vq::Mutex> lock(writeMutex_);
      writing_ = false;
      written_.notify_all();
      break;
    }
    inflightDone_ += put;
    // WriteOut ends the writing itself when it returns false.
    if (!WriteOut(failure)) break;
  }
  if (!failure.empty()) Drop(failure);
  IoEnded();
}

VqResult Connection::Request(uint32_t type, const uint8_t* payload, uint32_t length, uint32_t timeoutMs,
                             std::vector<uint8_t>& reply) {
  const auto pending = std::make_shared<Pending>();
  uint32_t id;
  {
    std::lock_guard<vq::Mutex> lock(mutex_);
    if (dropped_) return kStatusPeerGone;
    id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    pending_[id] = pending;
  }
  const VqResult posted = Post(FrameKind::Request, id, type, payload, length);
  std::unique_lock<vq::Mutex> lock(mutex_);
  if (posted == VQ_S_OK)
    pending->ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pending->done; });
  pending_.erase(id);
  VqResult status;
  if (!pending->done) {
    status = posted != VQ_S_OK ? posted : kStatusTimeout;
    if (posted == VQ_S_OK) unanswered_ = true;
  } else {
    status = pending->status;
    if (status == VQ_S_OK) reply.swap(pending->reply);
  }
  return status;
}

void Connection::CompleteRequest(uint32_t id, std::vector<uint8_t> reply) {
  std::lock_guard<vq::Mutex> lock(mutex_);
  unanswered_ = false;
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // its sender stopped waiting
  it->second->reply.swap(reply);
  it->second->done = true;
  it->second->ready.notify_one();
}

bool Connection::QueueOneWay(const FrameHeader& header, std::vector<uint8_t> payload) {
  std::lock_guard<vq::Mutex> lock(mutex_);
  incoming_ += Cost(payload.size());
  oneWay_.emplace_back(header, std::move(payload));
  if (draining_) return false;
  draining_ = true;
  return true;
}

bool Connection::NextOneWay(FrameHeader& header, std::vector<uint8_t>& payload) {
  {
    std::lock_guard<vq::Mutex> lock(mutex_);
    if (oneWay_.empty()) {
      draining_ = false;
      return false;
    }
    header = oneWay_.front().first;
    payload.swap(oneWay_.front().second);
    oneWay_.pop_front();
  }
  Delivering(Cost(payload.size()));
  return true;
}

void Connection::ForgetOneWay() {
  uint64_t cost = 0;
  {
    std::lock_guard<vq::Mutex> lock(mutex_);
    for (const auto& message : oneWay_) cost += Cost(message.second.size());
    oneWay_.clear();
    draining_ = false;
  }
  Delivering(cost);
}

size_t Connection::Cost(size_t payloadBytes) { return kFrameHeaderSize + payloadBytes; }

void Connection::Arrived(size_t payloadBytes) {
  std::lock_guard<vq::Mutex> lock(mutex_);
  incoming_ += Cost(payloadBytes);
}

bool Connection::Paused() {
  std::lock_guard<vq::Mutex> lock(mutex_);
  return paused_;
}

// Under readMutex_, with no read under way.
bool Connection::PauseIfBacklogged() {
  uint64_t waiting;
  {
    std::lock_guard<vq::Mutex> lock(mutex_);
    if (incoming_ < kMaxIncomingBytes) return paused_;
    paused_ = true;
    waiting = incoming_;
  }
  // Once per connection, so that a peer held back for long shows in the
  // journal without a line for every pause.
  if (!pausedOnce_ && report_)
    report_("connection " + std::to_string(serial_) + " to pid " + std::to_string(peerPid_) +
            ": reading paused, " + std::to_string(waiting) + " bytes wait for delivery");
  pausedOnce_ = true;
  return true;
}

// What was taken for OnMessage no longer waits. Reading resumes once less
// than half the bound waits, so that it does not stop and start again with
// every message. The one that clears paused_ starts the read (both under
// mutex_, so that no resume is missed).
void Connection::Delivering(uint64_t cost) {
  {
    std::lock_guard<vq::Mutex> lock(mutex_);
    incoming_ = incoming_ > cost ? incoming_ - cost : 0;
    if (!paused_ || incoming_ >= kMaxIncomingBytes / 2) return;
    paused_ = false;
  }
  std::lock_guard<vq::Mutex> lock(readMutex_);
  if (dropped_ || reading_ != Reading::None) return;
  if (reader_.Held()) partialSince_ = Now();  // the peer's frame counts again from here
  // A thread standing by takes the read's result; when it cannot even
  // start, one of them finds that out for itself.
  if (!IssueReadLocked()) SetEvent(readOv_.hEvent);
}

DWORD Connection::UnfinishedSince() const {
  const DWORD frame = partialSince_.load(), write = writeSince_.load();
  if (!frame || !write) return frame | write;
  return Elapsed(frame) >= Elapsed(write) ? frame : write;
}

bool Connection::Stalled(uint32_t stallMs) const {
  return Older(partialSince_.load(), stallMs) || Older(writeSince_.load(), stallMs);
}

void Connection::Drop(const std::string& reason) {
  if (dropped_.exchange(true)) return;
  if (stop_) SetEvent(stop_);
  {
    std::lock_guard<vq::Mutex> lock(mutex_);
    for (auto& entry : pending_) {
      entry.second->status = kStatusPeerGone;
      entry.second->done = true;
      entry.second->ready.notify_one();
    }
  }
  {
    // Any Post under way ends before this; later ones see the drop.
    std::lock_guard<vq::Mutex> lock(writeMutex_);
    std::vector<uint8_t>().swap(queue_);
    written_.notify_all();
  }
  if (report_) report_("dropped connection " + std::to_string(serial_) + " to pid " + std::to_string(peerPid_) + ": " + reason);
}

void Connection::Flush(DWORD deadline) {
  std::unique_lock<vq::Mutex> lock(writeMutex_);
  for (;;) {
    if (dropped_ || (!writing_ && queue_.empty())) return;
    const int32_t left = static_cast<int32_t>(deadline - GetTickCount());
    if (left <= 0) return;
    written_.wait_for(lock, std::chrono::milliseconds(left));
  }
}

void Connection::Finish() {
  {
    std::unique_lock<vq::Mutex> lock(mutex_);
    ioDone_.wait(lock, [this] { return ioWork_ == 0; });
  }
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  {
    std::lock_guard<vq::Mutex> lock(readMutex_);
    CancelReadLocked();  // a read left by a thread that went on to deliver
  }
  {
    std::lock_guard<vq::Mutex> lock(writeMutex_);
    if (writing_) {  // nobody was left to wait for it
      Cancel(writeOv_);
      writing_ = false;
      written_.notify_all();
    }
    std::vector<uint8_t>().swap(inflight_);
  }
  if (serverEnd_) DisconnectNamedPipe(pipe_);
  CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
}

// A reader thread: stands by on the pipe, takes what a read brought, and
// delivers it itself once another thread stands by in its place.
void Connection::ReadWork() {
  for (;;) {
    std::vector<Work> work;
    std::string failure;
    const ReadStep step = ReadFrames(work, failure);
    if (step == ReadStep::Leave) break;
    if (step != ReadStep::Work) {
      if (step == ReadStep::Failed) Drop(failure);
      break;
    }
    bool alone;
    {
      std::lock_guard<vq::Mutex> lock(readMutex_);
      alone = standing_ == 0;
    }
    if (alone) PostIo(&Connection::ReadWork);  // the next reader, while this thread delivers
    IoEnded();  // from here on this thread delivers: Finish need not wait for it
    Hand(work);
    {
      // Enough threads stand by: this one ends, unless it issued the read
      // under way, which on Windows would be cancelled with it.
      std::lock_guard<vq::Mutex> lock(readMutex_);
      if (standing_ >= kStandbyReaders && readIssuer_ != GetCurrentThreadId()) return;
    }
    CountIo();
    if (dropped_) break;
  }
  IoEnded();
}

// Under readMutex_, with no read under way: the next read into the reader's
// buffer. It may complete at once; its event then says so.
bool Connection::IssueReadLocked() {
  size_t room = 0;
  uint8_t* at = reader_.Space(room);
  DWORD got = 0;
  if (!ReadFile(pipe_, at, static_cast<DWORD>(room), &got, &readOv_) && GetLastError() != ERROR_IO_PENDING)
    return false;
  reading_ = Reading::Pending;
  readIssuer_ = GetCurrentThreadId();
  return true;
}

// Waits for the read under way and ends it (cancelled) when the
// connection stops.
void Connection::CancelReadLocked() {
  if (reading_ != Reading::Pending) return;
  Cancel(readOv_);
  reading_ = Reading::None;
}

// Cancels a transfer and waits for it to end, for a second at most: under
// Wine the end of a transfer whose thread has ended may never be reported,
// and then nothing writes into it any more either.
void Connection::Cancel(OVERLAPPED& ov) {
  CancelIoEx(pipe_, &ov);
  for (int i = 0; i < 100 && !HasOverlappedIoCompleted(&ov); ++i) WaitForSingleObject(ov.hEvent, 10);
}

// Stands by until the read under way completes, then takes its frames:
// replies go to their senders here; requests and one-way messages to
// deliver come back in `work`. Several threads may stand by; the read's
// event (auto-reset) wakes one of them.
Connection::ReadStep Connection::ReadFrames(std::vector<Work>& work, std::string& failure) {
  uint32_t recheck = 0;  // short waits left for a completion that was signalled early
  for (;;) {
    DWORD left = INFINITE;
    {
      std::lock_guard<vq::Mutex> lock(readMutex_);
      if (dropped_) return ReadStep::Stopped;
      if (reading_ == Reading::None && !Paused() && !IssueReadLocked()) {
        failure = reader_.Held() ? "peer went away in the middle of a frame" : "peer closed the pipe";
        return ReadStep::Failed;
      }
      ++standing_;
    }
    if (const DWORD since = partialSince_.load()) left = Left(since, limits_.partialFrameMs);
    left = recheck ? 1 : std::min<DWORD>(left, kStandbyIdleMs);
    // The stop event first: when both are set, the read's event is left to
    // the thread that cancels the read.
    const HANDLE waits[2] = {stop_, readOv_.hEvent};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, left);
    std::unique_lock<vq::Mutex> lock(readMutex_);
    --standing_;
    if (woke == WAIT_OBJECT_0 || dropped_) {
      CancelReadLocked();
      return ReadStep::Stopped;
    }
    const bool done = reading_ == Reading::Pending && HasOverlappedIoCompleted(&readOv_);
    if (woke == WAIT_TIMEOUT && !done) {
      if (recheck) {
        --recheck;
        continue;
      }
      // One too many standing by since a burst: leave, unless this thread
      // issued the read under way.
      if (standing_ >= kStandbyReaders && readIssuer_ != GetCurrentThreadId()) return ReadStep::Leave;
      if (!Older(partialSince_.load(), limits_.partialFrameMs)) continue;
      failure = "frame not completed within " + std::to_string(limits_.partialFrameMs) + " ms";
      CancelReadLocked();
      return ReadStep::Failed;
    }
    if (!done) {
      // Woken before the read's result shows (or by one already taken):
      // look again every millisecond for a while, as the wake-up is spent.
      recheck = 100;
      continue;
    }
    recheck = 0;
    reading_ = Reading::Taken;
    DWORD got = 0;
    if (!GetOverlappedResult(pipe_, &readOv_, &got, FALSE)) {
      reading_ = Reading::None;
      // A read whose thread ended is cancelled on Windows: read again.
      if (GetLastError() == ERROR_OPERATION_ABORTED && !dropped_) continue;
      failure = reader_.Held() ? "peer went away in the middle of a frame" : "peer closed the pipe";
      return ReadStep::Failed;
    }
    reader_.Commit(got);
    bool took = false;
    for (;;) {
      Work next;
      FrameCheck why = FrameCheck::Ok;
      const FrameReader::Result result = reader_.Next(next.header, next.payload, why);
      if (result == FrameReader::Result::NeedMore) break;
      if (result == FrameReader::Result::Malformed) {
        failure = std::string("malformed frame (") + FrameCheckName(why) + ")";
        reading_ = Reading::None;
        return ReadStep::Failed;
      }
      took = true;
      if (next.header.kind == FrameKind::Reply) {
        CompleteRequest(next.header.id, std::move(next.payload));
      } else if (next.header.kind == FrameKind::Request) {
        Arrived(next.payload.size());
        work.push_back(std::move(next));
      } else if (serverEnd_ && next.header.type == kHelloFrameType && !greeted_) {
        greeted_ = true;
        if (onHello_) {
          // reading_ is Taken: nobody else touches the reader meanwhile.
          lock.unlock();
          onHello_(next.payload);
          lock.lock();
        }
      } else if (QueueOneWay(next.header, std::move(next.payload))) {
        Work drain;
        drain.drain = true;
        work.push_back(std::move(drain));
      }
    }
    if (!reader_.Held())
      partialSince_ = 0;
    else if (took || !partialSince_.load())
      partialSince_ = Now();  // a new frame began
    // Reading goes on while what was read is delivered, unless too much of
    // it waits: then the next read starts once deliveries have caught up.
    reading_ = Reading::None;
    if (PauseIfBacklogged()) {
      partialSince_ = 0;  // the wait is this end's, not the peer's
    } else if (!IssueReadLocked()) {
      if (work.empty()) {
        failure = reader_.Held() ? "peer went away in the middle of a frame" : "peer closed the pipe";
        return ReadStep::Failed;
      }
      // Deliver what came first; the next pass reports the failure.
    }
    if (!work.empty()) return ReadStep::Work;
  }
}

// Runs the last piece of work on this thread when a delivery slot is free,
// and posts the others.
void Connection::Hand(std::vector<Work>& work) {
  if (work.empty()) return;
  std::shared_ptr<Connection> self = shared_from_this();
  for (size_t i = 0; i < work.size(); ++i) {
    const bool last = i + 1 == work.size();
    if (last && pool_.BeginDelivery()) {
      RunWork(work[i]);
      pool_.EndDelivery();
      break;
    }
    auto item = std::make_shared<Work>(std::move(work[i]));
    bool posted = false;
    try {
      posted = pool_.PostDelivery([self, item] { self->RunWork(*item); });
    } catch (const std::bad_alloc&) {
    }
    if (posted) continue;
    if (item->drain) {
      ForgetOneWay();
    } else {  // a request that cannot be delivered still gets its (empty) answer
      Delivering(Cost(item->payload.size()));
      Post(FrameKind::Reply, item->header.id, item->header.type, nullptr, 0);
    }
  }
}

void Connection::RunWork(Work& work) {
  std::shared_ptr<Connection> self = shared_from_this();
  if (!work.drain) {
    Delivering(Cost(work.payload.size()));
    deliver_(self, work.header, work.payload);
    return;
  }
  FrameHeader header;
  std::vector<uint8_t> payload;
  while (NextOneWay(header, payload)) deliver_(self, header, payload);
}

}  // namespace relayhub
