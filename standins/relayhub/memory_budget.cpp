#include "memory_budget.h"

#include <algorithm>

namespace relayhub {

uint64_t MemoryBudget::Total() {
  vq::Lock lock(mutex_);
  return total_;
}

uint64_t MemoryBudget::HighWater() {
  vq::Lock lock(mutex_);
  return highWater_;
}

BudgetAccount::BudgetAccount(MemoryBudget* budget, uint32_t serial, Evict evict) : budget_(budget) {
  if (!budget_) return;
  vq::Lock lock(budget_->mutex_);
  entry_ = budget_->entries_.insert(budget_->entries_.end(), MemoryBudget::Entry{serial, 0, std::move(evict)});
}

BudgetAccount::~BudgetAccount() {
  if (!budget_) return;
  vq::Lock lock(budget_->mutex_);
  budget_->total_ -= entry_->held;
  budget_->entries_.erase(entry_);
}

void BudgetAccount::Charge(uint64_t bytes) {
  if (!budget_ || !bytes) return;
  vq::Lock lock(budget_->mutex_);
  entry_->held += bytes;
  budget_->total_ += bytes;
  budget_->highWater_ = std::max(budget_->highWater_, budget_->total_);
}

void BudgetAccount::Release(uint64_t bytes) {
  if (!budget_ || !bytes) return;
  vq::Lock lock(budget_->mutex_);
  bytes = std::min(bytes, entry_->held);
  entry_->held -= bytes;
  budget_->total_ -= bytes;
}

bool BudgetAccount::TryCharge(uint64_t bytes, std::function<void()>& evict) {
  if (!budget_ || !bytes) return true;
  vq::Lock lock(budget_->mutex_);
  if (budget_->total_ + bytes <= budget_->limit_) {
    entry_->held += bytes;
    budget_->total_ += bytes;
    budget_->highWater_ = std::max(budget_->highWater_, budget_->total_);
    return true;
  }
  // The one that would hold the most once this is counted.
  auto largest = entry_;
  uint64_t most = entry_->held + bytes;
  for (auto it = budget_->entries_.begin(); it != budget_->entries_.end(); ++it)
    if (it->held > most) {
      most = it->held;
      largest = it;
    }
  const std::string reason = "holds " + std::to_string(most) + " bytes, the most of the channel's " +
                             std::to_string(budget_->total_ + bytes) + " bytes wanted, over its budget of " +
                             std::to_string(budget_->limit_);
  auto drop = largest->evict;
  evict = [drop, reason] {
    if (drop) drop(reason);
  };
  return false;
}

void BudgetAccount::SetEvict(Evict evict) {
  if (!budget_) return;
  vq::Lock lock(budget_->mutex_);
  entry_->evict = std::move(evict);
}

uint64_t BudgetAccount::Held() {
  if (!budget_) return 0;
  vq::Lock lock(budget_->mutex_);
  return entry_->held;
}

}  // namespace relayhub
