#include "delivery_pool.h"

namespace relayhub {

bool DeliveryPool::Post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(work));
  if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { Run(); });
      ++idle_;
    } catch (const std::system_error&) {
      // The threads there are will take it.
    }
  }
  wake_.notify_one();
  return true;
}

void DeliveryPool::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // a handler closing its own channel
    else
      thread.join();
  }
}

void DeliveryPool::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    work();
    work = nullptr;  // let what it holds go outside the lock
    lock.lock();
    ++idle_;
  }
}

}  // namespace relayhub
