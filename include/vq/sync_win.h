// The Windows side of vq/sync.h: an exclusive SRWLOCK and a
// CONDITION_VARIABLE, which wait and wake in the process (no kernel object,
// nothing to create or close, and nothing that can fail to be made).
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>  // std::cv_status
#include <mutex>

#include "vq/thread_annotations.h"

namespace vq {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() TRY_ACQUIRE(true) { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() RELEASE() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native_handle() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() { WakeConditionVariable(&cv_); }
  void notify_all() { WakeAllConditionVariable(&cv_); }

  // Each takes a lock of a vq::Mutex that has mutex(): std::unique_lock or
  // vq::Lock. The analysis does not follow a predicate into these: code
  // that it checks waits in a loop of its own.
  template <class Lock>
  void wait(Lock& lock) {
    SleepOn(lock, INFINITE);
  }
  template <class Lock, class Predicate>
  void wait(Lock& lock, Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) SleepOn(lock, INFINITE);
  }

  template <class Lock, class Rep, class Period>
  std::cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    SleepOn(lock, MillisecondsUntil(deadline));
    return std::chrono::steady_clock::now() < deadline ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  // True when `done` holds, false when the time ran out first.
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& time,
                Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (!done()) {
      const DWORD ms = MillisecondsUntil(deadline);
      if (ms == 0) return done();
      SleepOn(lock, ms);
    }
    return true;
  }

 private:
  // Wakes early are allowed (as for std::condition_variable): callers
  // check their condition again.
  template <class Lock>
  void SleepOn(Lock& lock, DWORD ms) {
    SleepConditionVariableSRW(&cv_, lock.mutex()->native_handle(), ms, 0);
  }

  // Rounded up, so that a wait never ends before its deadline; never
  // INFINITE.
  static DWORD MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::milliseconds(1) -
                                                                          std::chrono::nanoseconds(1))
                        .count();
    return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  }

  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

}  // namespace vq
