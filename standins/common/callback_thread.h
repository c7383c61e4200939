// A stand-in engine's own thread: runs posted jobs one at a time, in order,
// the way a real engine calls its clients back from threads of its own.
#pragma once

#include <deque>
#include <functional>
#include "vq/sync.h"
#include <thread>

namespace standin {

class CallbackThread {
 public:
  CallbackThread() = default;
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;
  ~CallbackThread() { Stop(); }

  // Starts the thread if it is not running.
  void Start() {
    std::lock_guard<vq::Mutex> lock(mutex_);
    StartLocked();
  }

  // Queues job, starting the thread if it is not running.
  void Post(std::function<void()> job) {
    std::lock_guard<vq::Mutex> lock(mutex_);
    StartLocked();
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

  // Queues job only while the thread runs; false (job dropped) otherwise.
  bool PostWhileRunning(std::function<void()> job) {
    std::lock_guard<vq::Mutex> lock(mutex_);
    if (!thread_.joinable()) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

  // Drops the jobs not yet started and joins the thread: when Stop returns,
  // no job runs. Never call it from a job.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      stopping_ = true;
      jobs_.clear();
      wake_.notify_one();
      thread.swap(thread_);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  void StartLocked() {
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  void Run() {
    std::unique_lock<vq::Mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  vq::Mutex mutex_;
  vq::CondVar wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace standin
