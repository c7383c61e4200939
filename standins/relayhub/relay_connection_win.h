// One live pipe connection: a reader thread that takes frames apart and a
// writer thread that drains the outgoing queue, so no sender ever blocks on
// the peer. Requests wait here for their matching reply.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay_frame.h"
#include "vq/basic_types.h"

namespace relayhub {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Called on the reader thread for each request and one-way frame.
  using Deliver = std::function<void(const std::shared_ptr<Connection>& from, const FrameHeader& header,
                                     std::vector<uint8_t> payload)>;
  using Report = std::function<void(const std::string& line)>;

  // Takes over the pipe handle (opened for overlapped I/O).
  Connection(HANDLE pipe, bool serverEnd, DWORD peerPid, uint32_t serial, Deliver deliver, Report report);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Queues a frame with a copy of the payload.
  VqResult Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload, uint32_t length);
  // Sends a request and waits up to timeoutMs for its reply.
  VqResult Request(uint32_t type, const uint8_t* payload, uint32_t length, uint32_t timeoutMs,
                   std::vector<uint8_t>& reply);
  // Stops both threads and fails every waiting request; the first reason counts.
  void Drop(const std::string& reason);
  bool Dropped() const { return dropped_.load(); }
  // Joins the threads and disconnects the pipe. Only from the owner's thread,
  // after Drop; never from the reader or writer thread.
  void Finish();

  // One-way messages are delivered one at a time, in the order they came.
  // QueueOneWay returns true when the caller must start a drain, which takes
  // them with NextOneWay until that returns false.
  bool QueueOneWay(const FrameHeader& header, std::vector<uint8_t> payload);
  bool NextOneWay(FrameHeader& header, std::vector<uint8_t>& payload);
  void ForgetOneWay();

  DWORD PeerPid() const { return peerPid_; }
  uint32_t Serial() const { return serial_; }

 private:
  struct Pending {
    bool done = false;
    VqResult status = 0;
    std::vector<uint8_t> reply;
    std::condition_variable ready;
  };

  void ReadLoop();
  void WriteLoop();
  // Overlapped transfers that give up when the stop event is set.
  bool ReadExact(uint8_t* buffer, uint32_t length, OVERLAPPED& ov);
  bool WriteAll(const uint8_t* buffer, uint32_t length, OVERLAPPED& ov);
  void CompleteRequest(uint32_t id, std::vector<uint8_t> reply);

  HANDLE pipe_;
  const bool serverEnd_;
  const DWORD peerPid_;
  const uint32_t serial_;
  Deliver deliver_;
  Report report_;
  HANDLE stop_;    // manual-reset: set by Drop
  HANDLE queued_;  // auto-reset: the outgoing queue has frames
  std::atomic<bool> dropped_{false};
  std::thread reader_;
  std::thread writer_;

  std::mutex mutex_;  // guards what follows
  std::deque<std::vector<uint8_t>> outgoing_;
  uint64_t queuedBytes_ = 0;
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  uint32_t nextId_ = 1;
  std::deque<std::pair<FrameHeader, std::vector<uint8_t>>> oneWay_;
  bool draining_ = false;
};

}  // namespace relayhub
