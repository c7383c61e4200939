// The Windows side of vq/sync.h: a lock and a condition variable that make
// no call into the system while nobody waits. A lock taken and released
// without contention costs one locked instruction each way, and a notify
// with no waiter one load. Only a thread that must wait, and the thread that
// must wake it, go to the system's slim reader/writer lock and condition
// variable, kept inside (no kernel object, nothing to create or close, and
// nothing that can fail to be made).
//
// Why not the system's slim lock and condition variable themselves: under
// Wine every release of the slim lock and every notify of the condition
// variable calls into the system library (a wake by address, which takes a
// spin lock in a process-wide table) even when no thread waits. In a burst
// of events that was about half of the sending thread's time. The product's
// floor is Windows 7, which has no WaitOnAddress to build on.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>  // std::cv_status
#include <cstdint>
#include <mutex>

#include "vq/thread_annotations.h"

namespace vq {

// A word says whether the lock is free, held, or held while another thread
// may be asleep for it; the sleepers wait on `released_` under `gate_`.
//
// No wake-up is lost. A waiter sets the word to kContended and, if the
// lock was not free, sleeps; it holds `gate_` from its exchange until it is
// asleep (SleepConditionVariableSRW lets `gate_` go only then). An unlock
// that finds kContended takes `gate_` before it wakes, so a waiter caught
// between its exchange and its sleep makes that wake wait until it sleeps;
// a waiter that has not made its exchange yet finds the word free. A thread
// that takes the lock in the slow path leaves kContended in the word, so its
// own unlock wakes the next sleeper; one that takes it on the fast path
// while a woken waiter is on its way sends that waiter back to sleep with
// kContended set, so the same holds for it.
//
// Unlock reads and writes the lock after the word is free when a thread
// was waiting, as any lock does whose waiters do not sleep on the word
// itself: destroy a vq::Mutex only when no thread is inside any of its
// members (joined, or known to have returned), not merely when it is free.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    int32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      LockContended();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    int32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) WakeOne();
  }

 private:
  enum : int32_t { kFree = 0, kHeld = 1, kContended = 2 };

  void LockContended() NO_THREAD_SAFETY_ANALYSIS {
    AcquireSRWLockExclusive(&gate_);
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree)
      SleepConditionVariableSRW(&released_, &gate_, INFINITE, 0);
    ReleaseSRWLockExclusive(&gate_);
  }
  void WakeOne() {
    AcquireSRWLockExclusive(&gate_);
    WakeConditionVariable(&released_);
    ReleaseSRWLockExclusive(&gate_);
  }

  std::atomic<int32_t> state_{kFree};
  SRWLOCK gate_ = SRWLOCK_INIT;
  CONDITION_VARIABLE released_ = CONDITION_VARIABLE_INIT;
};

// A waiter counts itself in `waiters_` and reads `sequence_` while it holds
// the caller's mutex, then sleeps under `gate_` until a notify changes the
// sequence. A notify with no waiter counted returns at once.
//
// No notify is lost that follows a change made under the caller's mutex: a
// waiter that found the change not yet made counted itself in before it let
// that mutex go, and the notifier made the change after taking the mutex,
// so the notifier sees the count (the mutex orders the two). It then
// changes the sequence under `gate_`; the waiter checks the sequence under
// `gate_` and sleeps without letting `gate_` go in between, so it either
// sees the new sequence or is asleep when the wake comes. A thread asleep
// when the wake comes read the sequence before it changed, so the wake
// ends its wait. A notify may end more waits than notify_one asks for (one
// beside a waiter that had not gone to sleep yet), which callers allow:
// they check their condition again.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() {
    if (waiters_.load() != 0) Wake(false);
  }
  void notify_all() {
    if (waiters_.load() != 0) Wake(true);
  }

  // Each takes a lock of a vq::Mutex that has mutex(): std::unique_lock or
  // vq::Lock. The analysis does not follow a predicate into these: code
  // that it checks waits in a loop of its own.
  template <class Lock>
  void wait(Lock& lock) {
    SleepOn(*lock.mutex(), nullptr);
  }
  template <class Lock, class Predicate>
  void wait(Lock& lock, Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) SleepOn(*lock.mutex(), nullptr);
  }

  template <class Lock, class Rep, class Period>
  std::cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    SleepOn(*lock.mutex(), &deadline);
    return std::chrono::steady_clock::now() < deadline ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  // True when `done` holds, false when the time ran out first.
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& time,
                Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (!done()) {
      if (MillisecondsUntil(deadline) == 0) return done();
      SleepOn(*lock.mutex(), &deadline);
    }
    return true;
  }

 private:
  void Wake(bool all) {
    AcquireSRWLockExclusive(&gate_);
    sequence_.fetch_add(1);
    if (all) WakeAllConditionVariable(&changed_);
    else WakeConditionVariable(&changed_);
    ReleaseSRWLockExclusive(&gate_);
  }

  // With `mutex` held: lets it go until a notify or the deadline (none
  // when null), then takes it again. Wakes early are allowed (as for
  // std::condition_variable): callers check their condition again.
  void SleepOn(Mutex& mutex, const std::chrono::steady_clock::time_point* deadline) NO_THREAD_SAFETY_ANALYSIS {
    waiters_.fetch_add(1);
    const uint32_t seen = sequence_.load();
    mutex.unlock();
    AcquireSRWLockExclusive(&gate_);
    while (sequence_.load() == seen) {
      const DWORD ms = deadline ? MillisecondsUntil(*deadline) : INFINITE;
      if (ms == 0) break;
      SleepConditionVariableSRW(&changed_, &gate_, ms, 0);
    }
    ReleaseSRWLockExclusive(&gate_);
    waiters_.fetch_sub(1);
    mutex.lock();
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

  std::atomic<uint32_t> waiters_{0};
  std::atomic<uint32_t> sequence_{0};  // changed by every notify that found a waiter
  SRWLOCK gate_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
};

}  // namespace vq
