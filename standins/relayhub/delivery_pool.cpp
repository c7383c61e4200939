#include "delivery_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace relayhub {
namespace {

// The pool whose work the calling thread runs, if any.
thread_local DeliveryPool* t_pool = nullptr;

}  // namespace

size_t DeliveryPool::RunnableCount() const {
  const size_t slots = delivering_ < maxDeliveries_ ? maxDeliveries_ - delivering_ : 0;
  return io_.size() + std::min(deliveries_.size(), slots);
}

// A woken thread counts as idle until it takes work: two pieces queued
// before it wakes need two threads, or the second waits behind the first,
// which may run for long (a reader standing by on its pipe). So every piece
// that can run now has an idle thread of its own, within maxThreads_.
void DeliveryPool::WakeLocked() {
  if (!Runnable()) return;  // a delivery that waits for a free slot
  if (idle_ < RunnableCount() && threads_ < maxThreads_) {
    try {
      std::thread([this] { Run(); }).detach();
      ++threads_;
      ++idle_;
    } catch (const std::system_error&) {
      // The threads there are will take it.
    }
  }
  wake_.notify_one();
}

bool DeliveryPool::Post(std::function<void()> work, bool io) {
  std::lock_guard<vq::Mutex> lock(mutex_);
  if (closed_) return false;
  (io ? io_ : deliveries_).push_back(std::move(work));
  WakeLocked();
  return true;
}

bool DeliveryPool::BeginDelivery() {
  std::lock_guard<vq::Mutex> lock(mutex_);
  if (closed_ || delivering_ >= maxDeliveries_) return false;
  ++delivering_;
  return true;
}

void DeliveryPool::EndDelivery() {
  std::lock_guard<vq::Mutex> lock(mutex_);
  --delivering_;
  WakeLocked();  // a delivery that waited for this slot
}

uint32_t DeliveryPool::Threads() {
  std::lock_guard<vq::Mutex> lock(mutex_);
  return threads_;
}

void DeliveryPool::Close() {
  std::unique_lock<vq::Mutex> lock(mutex_);
  closed_ = true;
  io_.clear();
  deliveries_.clear();
  wake_.notify_all();
  const uint32_t own = t_pool == this ? 1 : 0;  // a handler closing its own channel
  gone_.wait(lock, [&] { return threads_ <= own; });
}

void DeliveryPool::Run() {
  t_pool = this;
  std::unique_lock<vq::Mutex> lock(mutex_);
  for (;;) {
    if (!wake_.wait_for(lock, std::chrono::milliseconds(idleMs_), [this] { return closed_ || Runnable(); }))
      break;  // idle for long enough
    if (closed_) break;
    --idle_;
    const bool io = !io_.empty();
    std::function<void()> work = std::move(io ? io_.front() : deliveries_.front());
    (io ? io_ : deliveries_).pop_front();
    if (!io) ++delivering_;
    lock.unlock();
    work();
    work = nullptr;  // let what it holds go outside the lock
    lock.lock();
    if (!io) --delivering_;
    ++idle_;
  }
  --idle_;
  --threads_;
  // Under the lock: Close may return (and its caller go on) only once this
  // thread touches the pool no more.
  gone_.notify_all();
}

}  // namespace relayhub
