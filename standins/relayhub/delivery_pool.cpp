#include "delivery_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace relayhub {
namespace {

// The pool whose work the calling thread runs, if any.
thread_local DeliveryPool* t_pool = nullptr;

}  // namespace

bool DeliveryPool::Runnable() const {
  return !io_.empty() || (!deliveries_.empty() && delivering_ < maxDeliveries_);
}

bool DeliveryPool::Post(std::function<void()> work, bool io) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  (io ? io_ : deliveries_).push_back(std::move(work));
  if (!Runnable()) return true;  // a delivery that waits for a free slot
  if (idle_ == 0 && threads_ < maxThreads_) {
    try {
      std::thread([this] { Run(); }).detach();
      ++threads_;
      ++idle_;
    } catch (const std::system_error&) {
      // The threads there are will take it.
    }
  }
  wake_.notify_one();
  return true;
}

bool DeliveryPool::BeginDelivery() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || delivering_ >= maxDeliveries_) return false;
  ++delivering_;
  return true;
}

void DeliveryPool::EndDelivery() {
  std::lock_guard<std::mutex> lock(mutex_);
  --delivering_;
  if (!deliveries_.empty()) wake_.notify_one();
}

uint32_t DeliveryPool::Threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void DeliveryPool::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  io_.clear();
  deliveries_.clear();
  wake_.notify_all();
  const uint32_t own = t_pool == this ? 1 : 0;  // a handler closing its own channel
  gone_.wait(lock, [&] { return threads_ <= own; });
}

void DeliveryPool::Run() {
  t_pool = this;
  std::unique_lock<std::mutex> lock(mutex_);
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
