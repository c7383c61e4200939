// One live pipe connection, on an overlapped handle so that a read and a
// write can be under way at once (a synchronous handle makes them queue
// behind each other on Windows).
//
// Reading: one read is under way at a time, into a buffer that takes every
// frame the read brought; up to two threads stand by for it. The one that
// takes a completed read issues the next one and, when it found a request or
// one-way message, delivers it itself while the other stands by: no hand-off
// between threads on the way to OnMessage. (A reader with nobody standing
// by posts one first.)
// Writing: a sender writes its own frame when no write is under way; frames
// sent while one is under way wait in one buffer and go out together in the
// next write, which a pool thread issues when the one under way completes.
// Requests wait here for their matching reply.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include "vq/sync.h"
#include <string>
#include <utility>
#include <vector>

#include "delivery_pool.h"
#include "relay_frame.h"
#include "vq/basic_types.h"

namespace relayhub {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Runs OnMessage for a request or one-way frame.
  using Deliver = std::function<void(const std::shared_ptr<Connection>& from, const FrameHeader& header,
                                     std::vector<uint8_t>& payload)>;
  using Report = std::function<void(const std::string& line)>;
  struct Limits {
    uint32_t partialFrameMs;  // an unfinished incoming frame drops the connection after this
    uint32_t drainMs;         // so does a write the peer does not take within this
  };

  // Takes over the pipe handle (opened for overlapped I/O).
  Connection(HANDLE pipe, bool serverEnd, DWORD peerPid, uint32_t serial, DeliveryPool& pool, Limits limits,
             Deliver deliver, Report report);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Before Start, at the service end: what to run, once, when the hello
  // arrives (see kHelloFrameType), with the hello's payload. It runs on the
  // reader thread, which reads no more of this connection until it returns;
  // it may Post on the connection.
  using HelloHook = std::function<void(const std::vector<uint8_t>& hello)>;
  void OnHello(HelloHook greeted) { onHello_ = std::move(greeted); }
  // Starts reading.
  void Start();
  // Sends a frame with a copy of the payload, or queues it behind a write
  // under way; never waits for the peer.
  VqResult Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload, uint32_t length);
  // Sends a request and waits up to timeoutMs for its reply.
  VqResult Request(uint32_t type, const uint8_t* payload, uint32_t length, uint32_t timeoutMs,
                   std::vector<uint8_t>& reply);
  // Stops reading and writing and fails every waiting request; the first
  // reason counts.
  void Drop(const std::string& reason);
  // Waits until every frame posted so far has gone to the pipe, the
  // connection dropped, or the deadline (GetTickCount) passed.
  void Flush(DWORD deadline);
  bool Dropped() const { return dropped_.load(); }
  // Waits until no read or write of this connection is under way and closes
  // the pipe. Only after Drop, and never from a delivery of this connection
  // that has not returned.
  void Finish();

  // A connection is stalled while an incoming frame has stayed unfinished,
  // or a write has stayed unfinished, for longer than stallMs.
  bool Stalled(uint32_t stallMs) const;
  // The last request sent on it ran into its time-out, and no reply came since.
  bool Unanswered() const { return unanswered_.load(); }
  // Milliseconds since the connection was made.
  uint32_t LinkedFor() const { return GetTickCount() - linkedAt_; }
  // When it was made (GetTickCount), and since when an incoming frame or a
  // write has been unfinished (GetTickCount | 1; the older one; 0: neither).
  DWORD LinkedAt() const { return linkedAt_; }
  DWORD UnfinishedSince() const;
  // The peer's hello has arrived.
  bool Greeted() const { return greeted_.load(); }
  // The memory the outgoing frames take now.
  size_t QueuedBytes();

  DWORD PeerPid() const { return peerPid_; }
  uint32_t Serial() const { return serial_; }

 private:
  struct Pending {
    bool done = false;
    VqResult status = 0;
    std::vector<uint8_t> reply;
    vq::CondVar ready;
  };
  // What a reader found to deliver: one request, or the start of a drain of
  // the one-way messages.
  struct Work {
    bool drain = false;
    FrameHeader header{};
    std::vector<uint8_t> payload;
  };

  void CountIo();
  bool PostIo(void (Connection::*work)(), bool counted = false);
  // Posted I/O work; each calls IoEnded once it touches the pipe no more.
  enum class ReadStep { Work, Stopped, Failed, Leave };
  enum class Reading { None, Pending, Taken };
  void ReadWork();
  ReadStep ReadFrames(std::vector<Work>& work, std::string& failure);
  bool IssueReadLocked();
  void CancelReadLocked();
  void Cancel(OVERLAPPED& ov);
  void WriteWork();
  bool WriteOut(std::string& failure);
  void RunWork(Work& work);
  void Hand(std::vector<Work>& work);
  void CompleteRequest(uint32_t id, std::vector<uint8_t> reply);
  // One-way messages are delivered one at a time, in the order they came.
  // QueueOneWay returns true when the caller must start a drain.
  bool QueueOneWay(const FrameHeader& header, std::vector<uint8_t> payload);
  bool NextOneWay(FrameHeader& header, std::vector<uint8_t>& payload);
  void ForgetOneWay();
  // What was read waits for OnMessage in incoming_, at most about
  // kMaxIncomingBytes: past it reading pauses until deliveries catch up.
  static size_t Cost(size_t payloadBytes);
  void Arrived(size_t payloadBytes);
  void Delivering(uint64_t cost);
  bool Paused();
  bool PauseIfBacklogged();
  void IoEnded();

  HANDLE pipe_;
  const bool serverEnd_;
  const DWORD peerPid_;
  const uint32_t serial_;
  const DWORD linkedAt_ = GetTickCount();
  DeliveryPool& pool_;
  const Limits limits_;
  Deliver deliver_;
  Report report_;
  HelloHook onHello_;
  std::atomic<bool> greeted_{false};
  HANDLE stop_;  // manual-reset: set by Drop
  OVERLAPPED readOv_ = {};
  OVERLAPPED writeOv_ = {};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> unanswered_{false};
  std::atomic<DWORD> partialSince_{0};  // GetTickCount | 1 while a frame is unfinished, else 0
  std::atomic<DWORD> writeSince_{0};    // GetTickCount | 1 while a write is under way, else 0

  vq::Mutex readMutex_;  // guards what follows, up to writeMutex_
  FrameReader reader_;
  Reading reading_ = Reading::None;
  bool pausedOnce_ = false;  // the journal has said so
  uint32_t standing_ = 0;  // threads waiting for the read to complete
  DWORD readIssuer_ = 0;   // the thread that issued the read under way

  vq::Mutex writeMutex_;  // guards what follows, up to mutex_
  std::vector<uint8_t> queue_;     // frames waiting for the write under way
  std::vector<uint8_t> inflight_;  // the bytes of the write under way
  size_t inflightDone_ = 0;        // only the writing thread
  bool writing_ = false;           // a thread writes, or a write is under way
  vq::CondVar written_;  // writing_ went false

  vq::Mutex mutex_;  // guards what follows
  vq::CondVar ioDone_;
  uint32_t ioWork_ = 0;  // reads and writes posted or running
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  uint32_t nextId_ = 1;
  std::deque<std::pair<FrameHeader, std::vector<uint8_t>>> oneWay_;
  bool draining_ = false;
  uint64_t incoming_ = 0;  // bytes read that wait for OnMessage
  bool paused_ = false;    // no read is started until incoming_ has come down
};

}  // namespace relayhub
