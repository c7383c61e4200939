// The threads that run a channel's OnMessage calls. The pool grows on demand
// up to a limit, so a slow handler holds up no other message while threads
// are left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace relayhub {

class DeliveryPool {
 public:
  explicit DeliveryPool(uint32_t maxThreads) : maxThreads_(maxThreads) {}
  ~DeliveryPool() { Close(); }
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // Queues work; false once the pool is closed (the work is not run).
  bool Post(std::function<void()> work);
  // Discards queued work and returns when no work runs any more, except on
  // the calling thread when that is one of the pool's own.
  void Close();

 private:
  void Run();

  const uint32_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  uint32_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace relayhub
