// vq::Mutex and vq::CondVar: the lock and condition variable of the
// service's threads and of the libraries beside it. They take the places of
// std::mutex and std::condition_variable, with the same members, used
// through std::lock_guard and std::unique_lock, or through vq::Lock where
// the thread-safety analysis (vq/thread_annotations.h) must see the lock
// held: the standard library's locks carry no annotations.
//
// On Windows they are a lock word and a waiter count of their own
// (vq/sync_win.h), which make no call into the system while nobody waits:
// under Wine every release of the system's slim lock and every notify of its
// condition variable calls into the system library even with no waiter,
// about half of a sending thread's time in a burst of events. Threads that
// must sleep sleep on the slim lock and condition variable kept inside. The
// C++ run time of mingw-w64 is no better: it builds std::mutex and
// std::condition_variable on kernel semaphores and events, so that every
// wait and every wake of a contended lock is a system call, and under Wine a
// request to the Wine server (a hand-off between two threads through
// std::condition_variable cost about 140 us and 70 us of the server's time,
// through the slim ones 36 us and none). Elsewhere (the native tests) they wrap the
// standard ones.
#pragma once

#include "vq/thread_annotations.h"

#ifdef _WIN32
#include "vq/sync_win.h"
#else
#include <condition_variable>
#include <mutex>

namespace vq {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

using CondVar = std::condition_variable_any;

}  // namespace vq
#endif

namespace vq {

// Holds a vq::Mutex from construction to destruction, as std::unique_lock
// does (unlock and lock again in between, and condition waits), but seen by
// the analysis.
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) ACQUIRE(mutex) : mutex_(&mutex) { mutex.lock(); }
  ~Lock() RELEASE() {
    if (held_) mutex_->unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() ACQUIRE() {
    mutex_->lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_->unlock();
  }
  Mutex* mutex() const { return mutex_; }

 private:
  Mutex* mutex_;
  bool held_ = true;
};

}  // namespace vq
