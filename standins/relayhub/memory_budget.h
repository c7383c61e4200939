// The memory that all connections of a channel hold between them (read
// buffers, what waits for delivery, what waits to be written), against one
// limit. Each connection charges and releases through an account of its
// own; an account that would take the total past the limit is refused, and
// told which account holds the most, so that the channel can hold back or
// drop that one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "vq/sync.h"
#include "vq/thread_annotations.h"

namespace relayhub {

class BudgetAccount;

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t Limit() const { return limit_; }
  uint64_t Total() const { return total_.load(); }
  // The most the accounts held at once so far.
  uint64_t HighWater() const { return highWater_.load(); }

 private:
  friend class BudgetAccount;
  struct Entry {
    Entry(uint32_t serial, std::function<void(const std::string&)> evict)
        : serial(serial), evict(std::move(evict)) {}
    const uint32_t serial;
    std::atomic<uint64_t> held{0};
    std::function<void(const std::string&)> evict;  // under the budget's lock
  };

  void Add(uint64_t total);  // total_ became this: the high-water mark follows

  const uint64_t limit_;
  // Charges and releases, on every connection's fast path, only count (no
  // lock); the lock is for the list of accounts and a refused charge.
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> highWater_{0};
  vq::Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);
};

// One connection's share. `evict` drops that connection with a reason; it
// is called by whoever was refused, outside every lock (see TryCharge), so
// it must not rely on the connection still being there.
class BudgetAccount {
 public:
  using Evict = std::function<void(const std::string& reason)>;
  // Without a budget (null) every charge is granted.
  BudgetAccount(MemoryBudget* budget, uint32_t serial, Evict evict = nullptr);
  ~BudgetAccount();
  BudgetAccount(const BudgetAccount&) = delete;
  BudgetAccount& operator=(const BudgetAccount&) = delete;

  // Memory already taken (what arrived must be kept): always charged.
  void Charge(uint64_t bytes);
  // Gives back what was charged (never more).
  void Release(uint64_t bytes);
  // Memory about to be taken: granted when the total stays within the
  // limit. When not, nothing is charged and `evict` is set to drop the
  // account that holds the most (this one or another), with the reason to
  // give; the caller runs it once it holds no lock.
  bool TryCharge(uint64_t bytes, std::function<void()>& evict);
  uint64_t Held();
  // Replaces what drops this account's connection.
  void SetEvict(Evict evict);

 private:
  MemoryBudget* const budget_;
  std::list<MemoryBudget::Entry>::iterator entry_;
};

}  // namespace relayhub
