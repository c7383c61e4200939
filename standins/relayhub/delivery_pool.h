// The threads that do a channel's work: reading its connections, finishing
// writes the peer is slow to take, and running OnMessage. Two kinds of work:
//   I/O work (a connection's read or write) always gets a thread; there is
//     at most one of each kind per connection, so it is bounded by the
//     connections.
//   Deliveries run at most maxDeliveries at once; more wait in order.
// A thread doing I/O work may turn into a delivery (BeginDelivery), which is
// how a reader runs the request it read without handing it to another
// thread. Every piece of work that can run has an idle thread of its own (one
// woken for earlier work is spoken for), within maxThreads, so none waits
// behind work that runs for long. A poster starts a thread only when none
// is idle; the threads that are needed beside it are started by the thread
// that takes the work, before it runs it. Threads that found no work for
// idleMs end, so the pool shrinks back when the channel is quiet; work that
// has already waited that long for something of its own (a reader that
// stood by without a read) ends its thread as it returns (Retire).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>
#include "vq/sync.h"
#include "vq/thread_annotations.h"

namespace relayhub {

class DeliveryPool {
 public:
  // keepIdle: idle threads that stay without a time-out (see KeepIdle).
  DeliveryPool(uint32_t maxDeliveries, uint32_t maxThreads, uint32_t idleMs, uint32_t keepIdle = 0)
      : maxDeliveries_(maxDeliveries), maxThreads_(maxThreads), idleMs_(idleMs), keepIdle_(keepIdle) {
    // So that a thread's start and end never allocate.
    members_.reserve(maxThreads);
    retiring_.reserve(maxThreads);
  }
  ~DeliveryPool() { Close(); }
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // Queues work; false once the pool is closed (the work is not run).
  bool PostIo(std::function<void()> work) { return Post(std::move(work), true); }
  bool PostDelivery(std::function<void()> work) { return Post(std::move(work), false); }
  // Takes a delivery slot for the calling thread, if one is free; EndDelivery
  // gives it back.
  bool BeginDelivery();
  void EndDelivery();
  // From the pool's own work: the calling thread ends once the work returns,
  // unless other work is there to run. Elsewhere it does nothing.
  void Retire() EXCLUDES(mutex_);
  // Discards queued work and returns when no work runs any more, except on
  // the calling thread when that is one of the pool's own.
  void Close();

  // Starts threads until keepIdle of them are idle with no work waiting:
  // under Wine a new thread runs its first work a millisecond or more after
  // it was started (4 ms and more on two busy cores), so the one that takes
  // the next work after a quiet spell is started beforehand.
  void KeepIdle() EXCLUDES(mutex_);

  // Threads the pool runs now (for tests and figures).
  uint32_t Threads();

 private:
  bool Post(std::function<void()> work, bool io) EXCLUDES(mutex_);
  // Starts one more thread, which counts as idle; false when none could
  // start (the threads there are take the work then).
  bool StartThreadLocked() REQUIRES(mutex_);
  // For the thread that takes work: reserves the threads the work behind it
  // needs (counted as started), which it starts outside the lock.
  uint32_t ReserveWantedLocked() REQUIRES(mutex_);
  void LaunchReserved(uint32_t reserved) EXCLUDES(mutex_);
  bool Launch();  // a thread that runs Run
  static unsigned __stdcall ThreadMain(void* pool);
  size_t RunnableCount() const REQUIRES(mutex_);  // queued work a thread may take now
  bool Runnable() const REQUIRES(mutex_) { return RunnableCount() > 0; }
  void WakeLocked() REQUIRES(mutex_);  // after work became runnable
  void Run() EXCLUDES(mutex_);
  bool OwnLocked() const REQUIRES(mutex_);     // the calling thread is one of the pool's
  bool TakeRetiringLocked() REQUIRES(mutex_);  // it asked to end, and that is now taken

  const uint32_t maxDeliveries_;
  const uint32_t maxThreads_;
  const uint32_t idleMs_;
  const uint32_t keepIdle_;
  vq::Mutex mutex_;
  vq::CondVar wake_;
  vq::CondVar gone_;  // a thread ended
  std::deque<std::function<void()>> io_ GUARDED_BY(mutex_);
  std::deque<std::function<void()>> deliveries_ GUARDED_BY(mutex_);
  uint32_t threads_ GUARDED_BY(mutex_) = 0;
  uint32_t idle_ GUARDED_BY(mutex_) = 0;
  uint32_t delivering_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  // The ids of the pool's threads, and of those whose work asked them to
  // end. Kept here, not in thread-local storage: a thread-local object of
  // this module would be torn down by the threads runtime each time one of
  // these threads ends, under a lock that the process's exit may then wait
  // for.
  std::vector<uint32_t> members_ GUARDED_BY(mutex_);
  std::vector<uint32_t> retiring_ GUARDED_BY(mutex_);
};

}  // namespace relayhub
