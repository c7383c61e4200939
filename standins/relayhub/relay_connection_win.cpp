#include "relay_connection_win.h"

#include <algorithm>

#include "relay_pipe_win.h"
#include "relayhub.h"

namespace relayhub {

Connection::Connection(HANDLE pipe, bool serverEnd, DWORD peerPid, uint32_t serial, DeliveryPool& pool,
                       Limits limits, Deliver deliver, Report report, MemoryBudget* budget, CopyMeter* meter)
    : pipe_(pipe),
      serverEnd_(serverEnd),
      peerPid_(peerPid),
      serial_(serial),
      countWrites_(limits.countWrites),
      pool_(pool),
      deliver_(std::move(deliver)),
      report_(std::move(report)),
      stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      account_(budget, serial),
      incoming_(kMaxIncomingBytes, &account_),
      writer_(
          pipe, stop_, dropped_, limits.drainMs, &account_,
          [](void* self) { static_cast<Connection*>(self)->CountIo(); }, this, meter),
      reader_(pipe, stop_, dropped_, limits.partialFrameMs, serverEnd, *this, &account_, meter) {}

Connection::~Connection() {
  Drop("connection destroyed");
  Finish();
  if (stop_) CloseHandle(stop_);
}

void Connection::Start() {
  // Through a weak pointer: the budget may be asked to drop this connection
  // after it went.
  std::weak_ptr<Connection> weak = shared_from_this();
  account_.SetEvict([weak](const std::string& reason) {
    if (auto self = weak.lock()) self->DropLater("over the memory budget: " + reason);
  });
  if (!stop_ || !reader_.Ready() || !writer_.Ready()) {
    Drop("no events for the connection");
    return;
  }
  if (reader_.CallReader() && !StartReader()) Drop("no thread to read the connection");
}

bool Connection::StartReader() {
  if (PostIo(&Connection::ReadWork)) return true;
  reader_.NotComing();
  return false;
}

void Connection::CountIo() {
  vq::Lock lock(mutex_);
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
  vq::Lock lock(mutex_);
  if (--ioWork_ == 0) ioDone_.notify_all();
}

VqResult Connection::Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload, uint32_t length,
                          PipeWriter::HandOff* handOff, WriteGroup* group) {
  if (dropped_) return kStatusPeerGone;
  std::string failure;
  std::function<void()> evict;
  // A write this call starts is counted (CountIo, under the writer's lock)
  // so that Finish waits for it.
  const PipeWriter::Posted posted = writer_.Post(kind, id, type, payload, length, handOff, failure, evict);
  return Settle(posted, failure, evict, group);
}

VqResult Connection::PostReply(uint32_t id, uint32_t type, Payload reply, uint32_t length) {
  if (length <= PipeWriter::kInPlacePayload) return Post(FrameKind::Reply, id, type, reply.data(), length);
  if (dropped_) return kStatusPeerGone;
  std::string failure;
  std::function<void()> evict;
  const uint8_t* bytes = reply.data();
  const PipeWriter::Posted posted = writer_.PostInPlace(FrameKind::Reply, id, type, bytes, length, std::move(reply),
                                                        nullptr, failure, evict);
  return Settle(posted, failure, evict);
}

VqResult Connection::Settle(PipeWriter::Posted posted, const std::string& failure, std::function<void()>& evict,
                            WriteGroup* group) {
  if (evict) evict();
  switch (posted) {
    case PipeWriter::Posted::Pending:
    case PipeWriter::Posted::Handed:
      if (group) {
        try {
          group->push_back(shared_from_this());
          return VQ_S_OK;
        } catch (const std::bad_alloc&) {
        }
      }
      if (!PostIo(&Connection::WriteWork, true)) DropLater("no thread to finish a write");
      return VQ_S_OK;
    case PipeWriter::Posted::Written: IoEnded(); return VQ_S_OK;
    case PipeWriter::Posted::Queued: return VQ_S_OK;
    case PipeWriter::Posted::Full: return kStatusQueueFull;
    case PipeWriter::Posted::Failed:
      IoEnded();
      DropLater(failure);
      return kStatusPeerGone;
    case PipeWriter::Posted::Stopped: break;
  }
  return kStatusPeerGone;
}

void Connection::WriteWork() {
  Connection* self = this;
  WriteTogether(&self, 1);
}

void Connection::WriteEnded(PipeWriter::Progress progress, const std::string& failure) {
  if (progress == PipeWriter::Progress::Failed) Drop(failure);
  IoEnded();
}

void Connection::PostWritesTogether(DeliveryPool& pool, const WriteGroup& group) {
  if (group.empty()) return;
  // Each connection's write is counted (the writer's Started); work the pool
  // discards unrun gives the counts back as it goes.
  struct Ticket {
    WriteGroup group;
    bool ran = false;
    ~Ticket() {
      if (ran) return;
      for (const auto& connection : group) connection->IoEnded();
    }
  };
  std::shared_ptr<Ticket> ticket;
  bool posted = false;
  try {
    ticket = std::make_shared<Ticket>();
    ticket->group = group;
    posted = pool.PostIo([ticket] {
      ticket->ran = true;
      // A channel has at most kMaxConnections: one pass.
      for (size_t at = 0; at < ticket->group.size(); at += kMaxConnections) {
        Connection* connections[kMaxConnections];
        const size_t count = std::min<size_t>(ticket->group.size() - at, kMaxConnections);
        for (size_t i = 0; i < count; ++i) connections[i] = ticket->group[at + i].get();
        WriteTogether(connections, count);
      }
    });
  } catch (const std::bad_alloc&) {
  }
  if (posted) return;
  for (const auto& connection : group) connection->DropLater("no thread to finish a write");
  if (!ticket || ticket->group.empty()) {
    for (const auto& connection : group) connection->IoEnded();
  }
}

namespace {

// Connections a drain writes for: at most a channel's, so that it never
// allocates.
class Writers {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Connection* operator[](size_t i) const { return at_[i]; }
  void push_back(Connection* connection) { at_[size_++] = connection; }
  void erase(size_t i) {
    std::copy(at_ + i + 1, at_ + size_, at_ + i);
    --size_;
  }
  void clear() { size_ = 0; }

 private:
  Connection* at_[kMaxConnections] = {};
  size_t size_ = 0;
};

}  // namespace

// Writes for every connection given in turns, a batch each, until every
// writer is done: a writer with a batch ready is written at once, one whose
// write is under way is waited for (without waiting while another has a
// batch ready). Each wait lists the writers from the one after the last
// served, so that none keeps the others waiting.
void Connection::WriteTogether(Connection* const* connections, size_t count) {
  // Two handles a writer, in one wait.
  static_assert(2 * kMaxConnections <= MAXIMUM_WAIT_OBJECTS, "a channel's writers fit one wait");
  Writers ready, waiting, turn;
  const auto place = [&](Connection* connection, PipeWriter::Progress progress, const std::string& failure) {
    if (progress == PipeWriter::Progress::Ready) ready.push_back(connection);
    else if (progress == PipeWriter::Progress::Pending) waiting.push_back(connection);
    else connection->WriteEnded(progress, failure);
  };
  for (size_t i = 0; i < count; ++i) {
    std::string failure;
    place(connections[i], connections[i]->writer_.Begin(failure), failure);
  }
  HANDLE waits[2 * kMaxConnections];
  struct Served {
    size_t index;  // in waiting
    DWORD woke;    // what its wait returned
  } served[kMaxConnections];
  size_t first = 0;
  while (!ready.empty() || !waiting.empty()) {
    turn = ready;
    ready.clear();
    for (size_t i = 0; i < turn.size(); ++i) {
      std::string failure;
      place(turn[i], turn[i]->writer_.Continue(failure), failure);
    }
    if (waiting.empty()) continue;
    DWORD left = INFINITE;
    for (size_t k = 0; k < waiting.size(); ++k) {
      const PipeWriter& writer = waiting[(first + k) % waiting.size()]->writer_;
      waits[2 * k] = writer.Event();
      waits[2 * k + 1] = writer.StopEvent();
      left = std::min(left, writer.Left());
    }
    const DWORD handles = static_cast<DWORD>(2 * waiting.size());
    const DWORD woke = PipeWait(handles, waits, FALSE, ready.empty() ? left : 0);
    const DWORD waitError = GetLastError();
    // Which writers the wake is for: the one whose event was set, or, when
    // the wait timed out or failed, each whose bound passed (all of them
    // when it failed).
    size_t servedCount = 0;
    if (woke >= WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + handles) {
      const DWORD index = woke - WAIT_OBJECT_0;
      served[servedCount++] = {(first + index / 2) % waiting.size(), index % 2 ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0};
    } else {
      for (size_t i = 0; i < waiting.size(); ++i)
        if (woke != WAIT_TIMEOUT || waiting[i]->writer_.Left() == 0) served[servedCount++] = {i, woke};
    }
    if (servedCount == 0) continue;  // a poll, or the tick count had not yet reached a bound
    size_t next = served[servedCount - 1].index + 1;
    // From the last, so that the indexes before stay put as writers leave.
    for (size_t n = servedCount; n-- > 0;) {
      Connection* connection = waiting[served[n].index];
      std::string failure;
      const PipeWriter::Progress progress = connection->writer_.Resume(served[n].woke, waitError, failure);
      if (progress == PipeWriter::Progress::Pending) continue;
      waiting.erase(served[n].index);
      if (served[n].index < next) --next;
      place(connection, progress, failure);
    }
    first = waiting.empty() ? 0 : next % waiting.size();
  }
}

VqResult Connection::Request(uint32_t type, const uint8_t* payload, uint32_t length, uint32_t timeoutMs,
                             Payload& reply) {
  if (dropped_) return kStatusPeerGone;
  const uint32_t id = pending_.Open();
  if (id == 0) return kStatusPeerGone;
  VqResult posted;
  uint64_t ticket = 0;
  if (length <= PipeWriter::kInPlacePayload) {
    posted = Post(FrameKind::Request, id, type, payload, length);
  } else {
    // The caller's buffer outlives the write: this call waits for the
    // reply, and gives the buffer back to the caller only once the writer
    // let go of it.
    std::string failure;
    std::function<void()> evict;
    const PipeWriter::Posted written = writer_.PostInPlace(FrameKind::Request, id, type, payload, length, Payload(),
                                                           &ticket, failure, evict);
    posted = Settle(written, failure, evict);
  }
  // A handler of this connection's request may send one: the read that
  // brings its reply must not wait for that handler to return.
  reader_.StartLeftRead();
  const VqResult status = pending_.Await(id, posted, timeoutMs, reply);
  if (ticket) writer_.Release(ticket);
  return status;
}

// Under the reader's lock.
void Connection::OnFrame(Work&& frame, std::vector<Work>& work) {
  if (frame.header.kind == FrameKind::Reply) {
    pending_.Complete(frame.header.id, std::move(frame.payload));
  } else if (frame.header.kind == FrameKind::Request) {
    incoming_.Arrived(frame.payload.size());
    work.push_back(std::move(frame));
  } else {
    arriving_.push_back(IncomingQueue::OneWay{frame.header, std::move(frame.payload)});
  }
}

// Under the reader's lock.
void Connection::OnOneWayRun(Payload run, size_t frames) {
  arriving_.push_back(IncomingQueue::OneWay{FrameHeader{}, std::move(run), static_cast<uint32_t>(frames)});
}

// Under the reader's lock: the one-way messages of the pass go to the queue
// together, under one lock and one charge of the budget.
void Connection::FramesTaken(std::vector<Work>& work) {
  if (!incoming_.QueueOneWay(arriving_)) return;
  Work drain;
  drain.drain = true;
  work.push_back(std::move(drain));
}

// Without the reader's lock, which the hook's channel lock comes before.
void Connection::HelloArrived(const Payload& hello) {
  if (onHello_) onHello_(hello);
}

// Under the reader's lock, with no read under way. The journal says so once
// per connection, so that a peer held back for long shows without a line
// for every pause.
bool Connection::HoldBack() {
  uint64_t waiting = 0;
  if (!incoming_.HoldBack(waiting)) return false;
  if (!pausedOnce_)
    Defer("connection " + std::to_string(serial_) + " to pid " + std::to_string(peerPid_) + ": reading paused, " +
          std::to_string(waiting) + " bytes wait for delivery");
  pausedOnce_ = true;
  return true;
}

// What was taken for OnMessage no longer waits; the call that ends a pause
// starts the next read.
void Connection::Delivered(size_t payloadBytes) {
  if (incoming_.Delivering(payloadBytes)) reader_.Resume();
}

DWORD Connection::UnfinishedSince() const {
  const DWORD frame = reader_.PartialSince(), write = writer_.Since();
  if (!frame || !write) return frame | write;
  return TicksSince(frame) >= TicksSince(write) ? frame : write;
}

bool Connection::Stalled(uint32_t stallMs) const {
  return OlderThan(reader_.PartialSince(), stallMs) || OlderThan(writer_.Since(), stallMs);
}

void Connection::Stop(const std::string& reason) {
  if (dropped_.exchange(true)) return;
  if (stop_) SetEvent(stop_);
  if (onDrop_) onDrop_();
  pending_.Close(kStatusPeerGone);
  // Any Post under way ends before this; later ones see the drop.
  writer_.Discard();
  std::string line = "dropped connection " + std::to_string(serial_) + " to pid " + std::to_string(peerPid_) + ": " +
                     reason;
  if (countWrites_)
    line += " (" + std::to_string(writer_.FramesPosted()) + " frames sent in " +
            std::to_string(writer_.WritesIssued()) + " writes)";
  Defer(std::move(line));
}

void Connection::Defer(std::string line) {
  vq::Lock lock(mutex_);
  deferred_.push_back(std::move(line));
}

void Connection::JournalDeferred() {
  std::vector<std::string> lines;
  {
    vq::Lock lock(mutex_);
    if (deferred_.empty()) return;
    lines.swap(deferred_);
  }
  if (report_)
    for (const auto& line : lines) report_(line);
}

void Connection::Drop(const std::string& reason) {
  Stop(reason);
  JournalDeferred();
}

void Connection::DropLater(const std::string& reason) {
  Stop(reason);
  PostIo(&Connection::NoteWork);  // else Finish journals it
}

void Connection::NoteWork() {
  JournalDeferred();
  IoEnded();
}

void Connection::Finish() {
  {
    vq::Lock lock(mutex_);
    while (ioWork_ != 0) ioDone_.wait(lock);
  }
  JournalDeferred();
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  reader_.Cancel();  // a read left by a thread that went on to deliver
  writer_.Cancel();
  if (serverEnd_) DisconnectNamedPipe(pipe_);
  CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
}

// A reader thread: stands by on the pipe, takes what a read brought, and
// delivers it itself once another thread stands by in its place (or is on
// its way).
void Connection::ReadWork() {
  for (bool arriving = true;; arriving = false) {
    std::vector<Work> work;
    std::string failure;
    std::function<void()> evict;
    const PipeReader::Step step = reader_.Next(work, failure, evict, arriving);
    if (evict) evict();
    if (step == PipeReader::Step::Leave) {
      // It stood by without a read for long, or the keeper stands by alone.
      pool_.Retire();
      break;
    }
    if (step != PipeReader::Step::Work) {
      if (step == PipeReader::Step::Failed) Drop(failure);
      break;
    }
    // The next reader, while this thread delivers; from here on it
    // delivers, and Finish need not wait for it.
    if (reader_.CallReader()) StartReader();
    IoEnded();
    Hand(work);
    // Enough threads stand by: this one ends, unless it issued the read
    // under way, which on Windows would be cancelled with it.
    if (reader_.Surplus()) return;
    CountIo();
    if (dropped_) break;
  }
  IoEnded();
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
      if (incoming_.Forget()) reader_.Resume();
    } else {  // a request that cannot be delivered still gets its (empty) answer
      Delivered(item->payload.size());
      Post(FrameKind::Reply, item->header.id, item->header.type, nullptr, 0);
    }
  }
}

void Connection::RunWork(Work& work) {
  std::shared_ptr<Connection> self = shared_from_this();
  if (!work.drain) {
    Delivered(work.payload.size());
    deliver_(self, work.header, work.payload.data(), work.payload.size());
    return;
  }
  // Whatever waits goes in one pass, without a lock per message.
  std::vector<IncomingQueue::OneWay> batch;
  uint64_t cost = 0;
  while (incoming_.TakeOneWay(batch, cost)) {
    for (IncomingQueue::OneWay& message : batch) {
      if (!message.frames) {
        deliver_(self, message.header, message.payload.data(), message.payload.size());
        continue;
      }
      ForEachFrame(message.payload, [&](const FrameHeader& header, uint8_t* payload) {
        deliver_(self, header, payload, header.length);
      });
    }
    if (incoming_.Delivered(cost)) reader_.Resume();
  }
}

}  // namespace relayhub
