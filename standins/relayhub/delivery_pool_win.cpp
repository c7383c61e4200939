#include "delivery_pool.h"

#include <windows.h>

#include <process.h>

#include <algorithm>
#include <chrono>

namespace relayhub {

size_t DeliveryPool::RunnableCount() const {
  const size_t slots = delivering_ < maxDeliveries_ ? maxDeliveries_ - delivering_ : 0;
  return io_.size() + std::min(deliveries_.size(), slots);
}

// A woken thread counts as idle until it takes work: two pieces queued
// before it wakes need two threads, or the second waits behind the first,
// which may run for long (a reader standing by on its pipe). So every piece
// that can run now has an idle thread of its own, within maxThreads_. The
// poster starts a thread only when none is idle; else the thread it wakes
// starts the others that are needed (Run). A poster is often a sender with
// many more to send, and under Wine each start costs the thread that makes
// it from a third of a millisecond to more than one on busy cores.
void DeliveryPool::WakeLocked() {
  if (!Runnable()) return;  // a delivery that waits for a free slot
  if (idle_ == 0 && threads_ < maxThreads_) StartThreadLocked();
  wake_.notify_one();
}

// Started by the C run time, not as a std::thread: under Wine a std::thread
// costs the thread that starts it about four times as long (about 1.1 ms
// against 0.3 ms).
bool DeliveryPool::StartThreadLocked() {
  if (!Launch()) return false;
  ++threads_;
  ++idle_;
  return true;
}

bool DeliveryPool::Launch() {
  const uintptr_t thread = _beginthreadex(nullptr, 0, &DeliveryPool::ThreadMain, this, 0, nullptr);
  if (!thread) return false;
  CloseHandle(reinterpret_cast<HANDLE>(thread));  // nobody joins it: Close waits for gone_
  return true;
}

// On a thread that has just taken work: the threads to start for the pieces
// of work that can run with no idle thread left for them. They count as
// started (and idle) from here on, so that no other thread starts them too.
uint32_t DeliveryPool::ReserveWantedLocked() {
  const size_t runnable = RunnableCount();
  if (runnable <= idle_ || threads_ >= maxThreads_) return 0;
  const uint32_t wanted = std::min<uint32_t>(static_cast<uint32_t>(runnable - idle_), maxThreads_ - threads_);
  threads_ += wanted;
  idle_ += wanted;
  return wanted;
}

// Starts the reserved threads outside the lock; one that fails to start is
// taken back (the threads there take its work then).
void DeliveryPool::LaunchReserved(uint32_t reserved) {
  uint32_t failed = 0;
  for (uint32_t i = 0; i < reserved; ++i) failed += Launch() ? 0 : 1;
  if (!failed) return;
  vq::Lock lock(mutex_);
  threads_ -= failed;
  idle_ -= failed;
  gone_.notify_all();
}

unsigned __stdcall DeliveryPool::ThreadMain(void* pool) {
  static_cast<DeliveryPool*>(pool)->Run();
  return 0;
}

bool DeliveryPool::Post(std::function<void()> work, bool io) {
  vq::Lock lock(mutex_);
  if (closed_) return false;
  (io ? io_ : deliveries_).push_back(std::move(work));
  WakeLocked();
  return true;
}

bool DeliveryPool::BeginDelivery() {
  vq::Lock lock(mutex_);
  if (closed_ || delivering_ >= maxDeliveries_) return false;
  ++delivering_;
  return true;
}

void DeliveryPool::EndDelivery() {
  vq::Lock lock(mutex_);
  --delivering_;
  WakeLocked();  // a delivery that waited for this slot
}

bool DeliveryPool::OwnLocked() const {
  return std::find(members_.begin(), members_.end(), GetCurrentThreadId()) != members_.end();
}

void DeliveryPool::Retire() {
  vq::Lock lock(mutex_);
  if (OwnLocked()) retiring_.push_back(GetCurrentThreadId());
}

bool DeliveryPool::TakeRetiringLocked() {
  const auto it = std::find(retiring_.begin(), retiring_.end(), GetCurrentThreadId());
  if (it == retiring_.end()) return false;
  retiring_.erase(it);
  return true;
}

void DeliveryPool::KeepIdle() {
  vq::Lock lock(mutex_);
  while (!closed_ && idle_ < keepIdle_ + RunnableCount() && threads_ < maxThreads_ && StartThreadLocked()) {
  }
}

uint32_t DeliveryPool::Threads() {
  vq::Lock lock(mutex_);
  return threads_;
}

void DeliveryPool::Close() {
  vq::Lock lock(mutex_);
  closed_ = true;
  io_.clear();
  deliveries_.clear();
  wake_.notify_all();
  const uint32_t own = OwnLocked() ? 1 : 0;  // a handler closing its own channel
  while (threads_ > own) gone_.wait(lock);
}

void DeliveryPool::Run() {
  vq::Lock lock(mutex_);
  members_.push_back(GetCurrentThreadId());
  for (;;) {
    const auto idleUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs_);
    while (!closed_ && !Runnable()) {
      // One of the last keepIdle_ idle threads waits without a time-out.
      if (idle_ <= keepIdle_) wake_.wait(lock);
      else if (std::chrono::steady_clock::now() < idleUntil)
        wake_.wait_for(lock, idleUntil - std::chrono::steady_clock::now());
      else break;
    }
    if (!closed_ && !Runnable()) break;  // idle for long enough
    if (closed_) break;
    --idle_;
    const bool io = !io_.empty();
    std::function<void()> work = std::move(io ? io_.front() : deliveries_.front());
    (io ? io_ : deliveries_).pop_front();
    if (!io) ++delivering_;
    const uint32_t reserved = ReserveWantedLocked();
    lock.unlock();
    LaunchReserved(reserved);
    work();
    work = nullptr;  // let what it holds go outside the lock
    lock.lock();
    if (!io) --delivering_;
    ++idle_;
    if (TakeRetiringLocked() && !Runnable()) break;
  }
  --idle_;
  --threads_;
  members_.erase(std::find(members_.begin(), members_.end(), GetCurrentThreadId()));
  // Under the lock: Close may return (and its caller go on) only once this
  // thread touches the pool no more.
  gone_.notify_all();
}

}  // namespace relayhub
