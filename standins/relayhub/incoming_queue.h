// What a connection read that waits for OnMessage: its one-way messages in
// the order they came (delivered one at a time, those that wait together
// taken in one step), and the bytes of every
// frame taken for delivery but not yet delivered. Past `bound` bytes the
// connection's reading pauses until deliveries have brought it down to
// half of that, so that it does not stop and start again with every
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "payload.h"
#include "relay_frame.h"
#include "vq/sync.h"
#include "vq/thread_annotations.h"

namespace relayhub {

class BudgetAccount;

class IncomingQueue {
 public:
  // `account` (may be null) is charged with what waits here.
  IncomingQueue(uint64_t bound, BudgetAccount* account) : bound_(bound), account_(account) {}
  ~IncomingQueue();
  IncomingQueue(const IncomingQueue&) = delete;
  IncomingQueue& operator=(const IncomingQueue&) = delete;

  // The memory a frame of that payload takes while it waits.
  static uint64_t Cost(size_t payloadBytes) { return kFrameHeaderSize + payloadBytes; }

  // A request taken for delivery.
  void Arrived(size_t payloadBytes) EXCLUDES(mutex_);
  // A one-way message, or (`frames` > 0) a run of that many whole one-way
  // frames, headers and all, as FrameReader::TakeOneWayRun gives them.
  struct OneWay {
    FrameHeader header;
    Payload payload;
    uint32_t frames = 0;
  };
  // The memory one takes while it waits.
  static uint64_t Cost(const OneWay& message) {
    return message.frames ? message.payload.size() : Cost(message.payload.size());
  }
  // The one-way messages of one read, in order, under one lock and one
  // charge (`messages` is left empty); true when the caller must start a
  // drain (none runs).
  bool QueueOneWay(std::vector<OneWay>& messages) EXCLUDES(mutex_);
  // Every one-way message that waits, in order, for the drain under way to
  // deliver in one pass (`batch` is emptied first); false, with the drain
  // ended, when none waits. They count as waiting until the drain gives
  // their memory (`cost`) back with Delivered.
  bool TakeOneWay(std::vector<OneWay>& batch, uint64_t& cost) EXCLUDES(mutex_);
  // What the drain took has been delivered; true when reading must resume
  // (see Delivering).
  bool Delivered(uint64_t cost) EXCLUDES(mutex_);
  // Drops the one-way messages that wait and ends the drain; true when
  // reading must resume.
  bool Forget() EXCLUDES(mutex_);
  // A frame of that payload no longer waits. True when this call ended a
  // pause: the caller then starts the next read (only one caller sees it).
  bool Delivering(size_t payloadBytes) EXCLUDES(mutex_);

  // With no read under way: true when reading must pause (or stays
  // paused), with the bytes that wait in `waiting`.
  bool HoldBack(uint64_t& waiting) EXCLUDES(mutex_);
  bool Paused() EXCLUDES(mutex_);
  uint64_t Waiting() EXCLUDES(mutex_);

 private:
  void ChargeLocked(uint64_t cost) REQUIRES(mutex_);
  bool ReleaseLocked(uint64_t cost) REQUIRES(mutex_);

  const uint64_t bound_;
  BudgetAccount* const account_;
  vq::Mutex mutex_;
  std::vector<OneWay> oneWay_ GUARDED_BY(mutex_);
  bool draining_ GUARDED_BY(mutex_) = false;
  uint64_t waiting_ GUARDED_BY(mutex_) = 0;  // bytes taken for delivery and not delivered yet
  bool paused_ GUARDED_BY(mutex_) = false;   // no read starts until waiting_ has come down
};

}  // namespace relayhub
