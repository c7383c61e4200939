/*
 * Pairs replies with waiting senders under one mutex: Open enters a request, Await sleeps on that
 * entry until Complete or Close marks it done, and only Await erases it.
 */
#include "pending_requests.h"

#include <chrono>
#include <utility>

#include "relayhub.h"

namespace relayhub {

uint32_t PendingRequests::Open() {
  vq::Lock lock(mutex_);
  if (closed_) return 0;
  const uint32_t id = nextId_++;
  // 0 tells the caller the table is closed, so 4294967295 is followed by 1.
  if (nextId_ == 0) nextId_ = 1;
  pending_[id];
  return id;
}

VqResult PendingRequests::Await(uint32_t id, VqResult posted, uint32_t timeoutMs, Payload& reply) {
  vq::Lock lock(mutex_);
  // Stays valid while the wait releases the mutex: map entries don't move as others come and go.
  Pending& pending = pending_[id];
  if (posted == VQ_S_OK) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pending.done && std::chrono::steady_clock::now() < deadline)
      pending.ready.wait_for(lock, deadline - std::chrono::steady_clock::now());
  }
  VqResult status;
  if (!pending.done) {
    status = posted != VQ_S_OK ? posted : kStatusTimeout;
    if (posted == VQ_S_OK) unanswered_ = true;
  } else {
    status = pending.status;
    if (status == VQ_S_OK) reply = std::move(pending.reply);
  }
  pending_.erase(id);
  return status;
}

void PendingRequests::Complete(uint32_t id, Payload reply) {
  vq::Lock lock(mutex_);
  // Even a reply too late for its sender shows the peer answers again.
  unanswered_ = false;
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // its sender stopped waiting
  it->second.reply = std::move(reply);
  it->second.done = true;
  it->second.ready.notify_one();
}

void PendingRequests::Close(VqResult status) {
  vq::Lock lock(mutex_);
  closed_ = true;
  // Entries stay in the map, as their waiters still refer to them.
  for (auto& entry : pending_) {
    entry.second.status = status;
    entry.second.done = true;
    entry.second.ready.notify_one();
  }
}

}  // namespace relayhub
