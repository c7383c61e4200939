// One live pipe connection, on an overlapped handle so that a read and a
// write can be under way at once (a synchronous handle makes them queue
// behind each other on Windows). Its parts each own their state and lock:
// the reader (frames in), the writer (frames out, coalesced), the requests
// that wait for replies, and what waits for OnMessage with its
// back-pressure. The connection ties them together: it hands what the
// reader found to the delivery pool, and drops and finishes them as one.
//
// Locks, in the order they may be taken: the channel's, then the reader's,
// then the incoming queue's or the pending requests', then the writer's,
// then the connection's own and the channel's memory budget's. No function
// takes two of them itself (so the analysis has no order to check within
// one); they nest only through calls: the reader's delegate, Post under the
// channel's lock, a write counted as it starts. The hello's hook takes the
// channel's lock, so the reader runs it without its own. Nothing here
// journals while it holds one of them.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delivery_pool.h"
#include "incoming_queue.h"
#include "memory_budget.h"
#include "pending_requests.h"
#include "relay_frame.h"
#include "relay_reader_win.h"
#include "relay_writer_win.h"
#include "vq/basic_types.h"
#include "vq/sync.h"
#include "vq/thread_annotations.h"

namespace relayhub {

class Connection : public std::enable_shared_from_this<Connection>, private PipeReader::Delegate {
 public:
  // Runs OnMessage for a request or one-way frame.
  using Deliver = std::function<void(const std::shared_ptr<Connection>& from, const FrameHeader& header,
                                     uint8_t* payload, size_t length)>;
  using Report = std::function<void(const std::string& line)>;
  struct Limits {
    uint32_t partialFrameMs;   // an unfinished incoming frame drops the connection after this
    uint32_t drainMs;          // so does a write the peer does not take within this
    bool countWrites = false;  // the drop's journal line gives the frames sent and the writes
  };

  // Takes over the pipe handle (opened for overlapped I/O). `budget` and
  // `meter` (may be null) are the channel's, shared by its connections.
  Connection(HANDLE pipe, bool serverEnd, DWORD peerPid, uint32_t serial, DeliveryPool& pool, Limits limits,
             Deliver deliver, Report report, MemoryBudget* budget = nullptr, CopyMeter* meter = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Before Start, at the service end: what to run, once, when the hello
  // arrives (see kHelloFrameType), with the hello's payload. It runs on the
  // reader thread, which reads no more of this connection until it returns;
  // it may Post on the connection.
  using HelloHook = std::function<void(const Payload& hello)>;
  void OnHello(HelloHook greeted) { onHello_ = std::move(greeted); }
  // Before Start: what to run, once, as the connection drops. It may run
  // under any lock of the channel or the connection, so it takes none and
  // journals nothing (it may post work or set an event).
  void OnDrop(std::function<void()> dropped) { onDrop_ = std::move(dropped); }
  // Starts reading.
  void Start();
  // Sends a frame with a copy of the payload, or queues it behind a write
  // under way; never waits for the peer. handOff (when given) is asked,
  // when no write is under way, whether a pool thread writes it all the
  // same (the caller sends many in a row). It
  // may run under the channel's lock, so it never journals itself: a drop
  // it causes is journaled by a pool thread (or by Finish).
  //
  // With `group`, a write this call leaves to a pool thread (handed, or
  // left under way) is not posted: the connection joins the group, and the
  // caller posts the group's writes together (PostWritesTogether).
  using WriteGroup = std::vector<std::shared_ptr<Connection>>;
  VqResult Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload, uint32_t length,
                PipeWriter::HandOff* handOff = nullptr, WriteGroup* group = nullptr);
  // One piece of pool work that drains the writers of the group's
  // connections in turns (WriteTogether): a send to many clients needs one
  // thread for its writes, not one a client (a thread takes a millisecond
  // or more to start under Wine). The connections drop when it cannot be
  // posted.
  static void PostWritesTogether(DeliveryPool& pool, const WriteGroup& group);
  // Sends the reply to request `id`: the first `length` bytes of `reply`,
  // which the connection keeps until they are written when they are more
  // than PipeWriter::kInPlacePayload (else they are copied, as by Post).
  VqResult PostReply(uint32_t id, uint32_t type, Payload reply, uint32_t length);
  // Sends a request and waits up to timeoutMs for its reply. A payload over
  // PipeWriter::kInPlacePayload is written from the caller's buffer; the
  // call returns once the writer no longer reads it (see PipeWriter::Release).
  VqResult Request(uint32_t type, const uint8_t* payload, uint32_t length, uint32_t timeoutMs, Payload& reply);
  // Stops reading and writing and fails every waiting request; the first
  // reason counts. The caller holds no lock of the channel.
  void Drop(const std::string& reason);
  // Waits until every frame posted so far has gone to the pipe, the
  // connection dropped, or the deadline (GetTickCount) passed.
  void Flush(DWORD deadline) { writer_.Flush(deadline); }
  bool Dropped() const { return dropped_.load(); }
  // Waits until no read or write of this connection is under way and closes
  // the pipe. Only after Drop, and never from a delivery of this connection
  // that has not returned.
  void Finish();

  // A connection is stalled while an incoming frame has stayed unfinished,
  // or a write has stayed unfinished, for longer than stallMs.
  bool Stalled(uint32_t stallMs) const;
  // The last request sent on it ran into its time-out, and no reply came since.
  bool Unanswered() const { return pending_.Unanswered(); }
  // Milliseconds since the connection was made.
  uint32_t LinkedFor() const { return GetTickCount() - linkedAt_; }
  // When it was made (GetTickCount), and since when an incoming frame or a
  // write has been unfinished (GetTickCount | 1; the older one; 0: neither).
  DWORD LinkedAt() const { return linkedAt_; }
  DWORD UnfinishedSince() const;
  // The peer's hello has arrived.
  bool Greeted() const { return reader_.Greeted(); }
  // What the reader counted (for tests).
  ReaderCounts Counts() { return reader_.Counts(); }
  // The memory the outgoing frames take now.
  size_t QueuedBytes() { return writer_.QueuedBytes(); }

  DWORD PeerPid() const { return peerPid_; }
  uint32_t Serial() const { return serial_; }

 private:
  // PipeReader::Delegate
  void OnFrame(Work&& frame, std::vector<Work>& work) override;
  void OnOneWayRun(Payload run, size_t frames) override;
  void FramesTaken(std::vector<Work>& work) override;
  bool HoldBack() override;
  bool Paused() override { return incoming_.Paused(); }
  void HelloArrived(const Payload& hello) override;
  void Unlocked() override { JournalDeferred(); }

  // Drops without journaling now: the line goes out from a pool thread or
  // Finish, whichever comes first.
  void DropLater(const std::string& reason);
  // What a frame handed to the writer comes to for its sender.
  VqResult Settle(PipeWriter::Posted posted, const std::string& failure, std::function<void()>& evict,
                  WriteGroup* group = nullptr);
  // Everything of a drop but its journal line, which is deferred.
  void Stop(const std::string& reason);
  // Lines gathered under a lock, journaled once none is held.
  void Defer(std::string line) EXCLUDES(mutex_);
  void JournalDeferred() EXCLUDES(mutex_);
  void CountIo() EXCLUDES(mutex_);
  bool PostIo(void (Connection::*work)(), bool counted = false);
  // Another thread to stand by on the pipe, when the reader calls for one.
  bool StartReader();
  // Posted I/O work; each calls IoEnded once it touches the pipe no more.
  void ReadWork();
  void WriteWork();
  // Drains the writers of `count` connections (at most kMaxConnections)
  // in turns; WriteWork is the drain of one.
  static void WriteTogether(Connection* const* connections, size_t count);
  // A drain of this connection's writer ended (see WriteWork).
  void WriteEnded(PipeWriter::Progress progress, const std::string& failure);
  void NoteWork();
  void IoEnded() EXCLUDES(mutex_);
  void RunWork(Work& work);
  void Hand(std::vector<Work>& work);
  void Delivered(size_t payloadBytes);

  HANDLE pipe_;
  const bool serverEnd_;
  const DWORD peerPid_;
  const uint32_t serial_;
  const DWORD linkedAt_ = GetTickCount();
  const bool countWrites_;
  DeliveryPool& pool_;
  Deliver deliver_;
  Report report_;
  HelloHook onHello_;             // set before Start, read by the reader thread only
  std::function<void()> onDrop_;  // set before Start, run once by Stop
  HANDLE stop_;                   // manual-reset: set by Drop
  std::atomic<bool> dropped_{false};
  bool pausedOnce_ = false;  // the journal was told; only under the reader's lock

  BudgetAccount account_;
  PendingRequests pending_;
  IncomingQueue incoming_;
  // One-way messages of the read being taken, for FramesTaken; only under
  // the reader's lock. Its capacity serves from one read to the next.
  std::vector<IncomingQueue::OneWay> arriving_;
  PipeWriter writer_;
  PipeReader reader_;

  vq::Mutex mutex_;  // the connection's own state: its I/O work and the lines to journal
  vq::CondVar ioDone_;
  uint32_t ioWork_ GUARDED_BY(mutex_) = 0;                // reads and writes posted or running
  std::vector<std::string> deferred_ GUARDED_BY(mutex_);  // lines not journaled yet
};

}  // namespace relayhub
