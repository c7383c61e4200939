/*
 * Counts the bytes a connection has read but not yet delivered, and tells the caller when reading
 * must pause or resume. Requests count from Arrived to Delivering; one-way messages pass through
 * QueueOneWay, then TakeOneWay and Delivered in turn until none waits. The account is charged and
 * released by the same amounts as the count.
 */
#include "incoming_queue.h"

#include "memory_budget.h"

namespace relayhub {

IncomingQueue::~IncomingQueue() {
  vq::Lock lock(mutex_);
  ReleaseLocked(waiting_);
}

void IncomingQueue::ChargeLocked(uint64_t cost) {
  waiting_ += cost;
  if (account_) account_->Charge(cost);
}

bool IncomingQueue::ReleaseLocked(uint64_t cost) {
  if (cost > waiting_) cost = waiting_;
  waiting_ -= cost;
  if (account_) account_->Release(cost);
  // With bound_ at 1000, a pause begun at 1000 still holds at 500 and ends at 499. Only the call
  // that clears paused_ returns true.
  if (!paused_ || waiting_ >= bound_ / 2) return false;
  paused_ = false;
  return true;
}

void IncomingQueue::Arrived(size_t payloadBytes) {
  vq::Lock lock(mutex_);
  ChargeLocked(Cost(payloadBytes));
}

bool IncomingQueue::QueueOneWay(std::vector<OneWay>& messages) {
  if (messages.empty()) return false;
  uint64_t cost = 0;
  for (const OneWay& message : messages) cost += Cost(message);
  vq::Lock lock(mutex_);
  ChargeLocked(cost);
  for (OneWay& message : messages) oneWay_.push_back(std::move(message));
  messages.clear();
  if (draining_) return false;
  draining_ = true;
  return true;
}

bool IncomingQueue::TakeOneWay(std::vector<OneWay>& batch, uint64_t& cost) {
  batch.clear();
  cost = 0;
  vq::Lock lock(mutex_);
  // The check and the end of the drain share one lock, so a message queued later finds draining_
  // false and starts a new drain.
  if (oneWay_.empty()) {
    draining_ = false;
    return false;
  }
  batch.swap(oneWay_);
  for (const OneWay& message : batch) cost += Cost(message);
  return true;
}

bool IncomingQueue::Delivered(uint64_t cost) {
  vq::Lock lock(mutex_);
  return ReleaseLocked(cost);
}

bool IncomingQueue::Forget() {
  vq::Lock lock(mutex_);
  uint64_t cost = 0;
  for (const OneWay& message : oneWay_) cost += Cost(message);
  oneWay_.clear();
  draining_ = false;
  return ReleaseLocked(cost);
}

bool IncomingQueue::Delivering(size_t payloadBytes) {
  vq::Lock lock(mutex_);
  return ReleaseLocked(Cost(payloadBytes));
}

bool IncomingQueue::HoldBack(uint64_t& waiting) {
  vq::Lock lock(mutex_);
  waiting = waiting_;
  if (waiting_ >= bound_) paused_ = true;
  return paused_;
}

bool IncomingQueue::Paused() {
  vq::Lock lock(mutex_);
  return paused_;
}

uint64_t IncomingQueue::Waiting() {
  vq::Lock lock(mutex_);
  return waiting_;
}

}  // namespace relayhub
