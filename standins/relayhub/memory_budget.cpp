/*
 * Counts what several accounts hold against one limit, using atomics for the sums and a mutex for
 * the list of accounts. Charge always counts; TryCharge may refuse, and then hands back a function
 * that drops the largest holder.
 */
#include "memory_budget.h"

namespace relayhub {

void MemoryBudget::Add(uint64_t total) {
  uint64_t most = highWater_.load();
  // A failed exchange reloads most, so the loop stops once another thread has recorded a mark at
  // least as high.
  while (total > most && !highWater_.compare_exchange_weak(most, total)) {
  }
}

BudgetAccount::BudgetAccount(MemoryBudget* budget, uint32_t serial, Evict evict) : budget_(budget) {
  if (!budget_) return;
  vq::Lock lock(budget_->mutex_);
  entry_ = budget_->entries_.emplace(budget_->entries_.end(), serial, std::move(evict));
}

BudgetAccount::~BudgetAccount() {
  if (!budget_) return;
  vq::Lock lock(budget_->mutex_);
  // Whatever was never released goes back to the total here.
  budget_->total_ -= entry_->held.load();
  budget_->entries_.erase(entry_);
}

void BudgetAccount::Charge(uint64_t bytes) {
  if (!budget_ || !bytes) return;
  entry_->held += bytes;
  budget_->Add(budget_->total_ += bytes);
}

void BudgetAccount::Release(uint64_t bytes) {
  if (!budget_ || !bytes) return;
  entry_->held -= bytes;
  budget_->total_ -= bytes;
}

bool BudgetAccount::TryCharge(uint64_t bytes, std::function<void()>& evict) {
  if (!budget_ || !bytes) return true;
  uint64_t total = budget_->total_.load();
  // With a limit of 100 and a total of 90, 10 more bytes are granted and 11 refused.
  while (total + bytes <= budget_->limit_) {
    if (budget_->total_.compare_exchange_weak(total, total + bytes)) {
      entry_->held += bytes;
      budget_->Add(total + bytes);
      return true;
    }
  }
  // Refused: the one that would hold the most once this is counted.
  vq::Lock lock(budget_->mutex_);
  // This account competes with the refused bytes added: holding 40 and asking for 20, it is chosen
  // unless another holds over 60.
  auto largest = entry_;
  uint64_t most = entry_->held.load() + bytes;
  for (auto it = budget_->entries_.begin(); it != budget_->entries_.end(); ++it) {
    const uint64_t held = it->held.load();
    if (held > most) {
      most = held;
      largest = it;
    }
  }
  const std::string reason = "holds " + std::to_string(most) + " bytes, the most of the channel's " +
                             std::to_string(total + bytes) + " bytes wanted, over its budget of " +
                             std::to_string(budget_->limit_);
  // Copied, so the function can run after the lock is released, even if that entry has been
  // erased.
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

uint64_t BudgetAccount::Held() { return budget_ ? entry_->held.load() : 0; }

}  // namespace relayhub
