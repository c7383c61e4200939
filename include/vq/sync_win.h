// The Windows side of vq/sync.h: a lock and a condition variable that make
// no call into the system while nobody waits. A lock taken and released
// without contention costs one locked instruction each way, and a notify
// with no waiter one load. Only a thread that must wait, and the thread that
// must wake it, go to the system's slim reader/writer lock and condition
// variable (a condition variable's own; a mutex's in a table beside it):
// no kernel object, nothing to create or close, and nothing that can fail
// to be made. A mutex may be destroyed as soon as the thread that holds it
// could have destroyed the system's slim lock: its unlock touches nothing of
// it once it is free.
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
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "vq/thread_annotations.h"

namespace vq {

namespace sync_detail {

// Where the threads that wait for a vq::Mutex sleep: slim locks and
// condition variables shared by all the mutexes of this module, one pair
// picked by the mutex's address. They are not in the mutex, so an unlock
// that wakes a sleeper touches only these once the mutex is free: the
// thread that takes it next may destroy it at once, as a pool's Close does
// once its last thread let go (zero is the initial state of both).
struct Sleepers {
  SRWLOCK lock;
  CONDITION_VARIABLE woken;
};
constexpr size_t kSleeperSlots = 64;
inline Sleepers g_sleepers[kSleeperSlots] = {};
inline Sleepers& SleepersOf(const void* mutex) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(mutex);
  return g_sleepers[((at >> 4) ^ (at >> 10)) % kSleeperSlots];
}

}  // namespace sync_detail

// A word says whether the lock is free, held, or held while another thread
// may be asleep for it; the sleepers wait in the slot of sync_detail that
// the mutex's address picks.
//
// No wake-up is lost. A waiter sets the word to kContended and, if the
// lock was not free, sleeps; it holds the slot's lock from its exchange
// until it is asleep (SleepConditionVariableSRW lets it go only then). An
// unlock that finds kContended takes the slot's lock before it wakes, so a
// waiter caught between its exchange and its sleep makes that wake wait
// until it sleeps; a waiter that has not made its exchange yet finds the
// word free. The wake reaches every sleeper of the slot (other mutexes may
// share it), and each tries its own word again. A thread that takes the
// lock in the slow path leaves kContended in the word, so its own unlock
// wakes the next sleeper; one that takes it on the fast path while a woken
// waiter is on its way sends that waiter back to sleep with kContended set,
// so the same holds for it.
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
    // Past the exchange, only the address: the word may be gone already.
    if (state_.exchange(kFree, std::memory_order_release) == kContended) Wake(&state_);
  }

 private:
  enum : int32_t { kFree = 0, kHeld = 1, kContended = 2 };

  void LockContended() NO_THREAD_SAFETY_ANALYSIS {
    sync_detail::Sleepers& sleepers = sync_detail::SleepersOf(&state_);
    AcquireSRWLockExclusive(&sleepers.lock);
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree)
      SleepConditionVariableSRW(&sleepers.woken, &sleepers.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&sleepers.lock);
  }
  static void Wake(const void* word) {
    sync_detail::Sleepers& sleepers = sync_detail::SleepersOf(word);
    AcquireSRWLockExclusive(&sleepers.lock);
    WakeAllConditionVariable(&sleepers.woken);
    ReleaseSRWLockExclusive(&sleepers.lock);
  }

  std::atomic<int32_t> state_{kFree};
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
