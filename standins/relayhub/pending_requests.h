// The requests a connection sent that wait for their replies, by request id.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "payload.h"
#include "vq/basic_types.h"
#include "vq/sync.h"
#include "vq/thread_annotations.h"

namespace relayhub {

class PendingRequests {
 public:
  // The id for a new request, which then waits here; 0 once Close ran.
  uint32_t Open() EXCLUDES(mutex_);
  // After the request was posted with status `posted`: waits up to
  // timeoutMs for its reply (not at all when posting failed) and forgets
  // it. The reply's status: the reply came (and is in `reply`), the table
  // closed (the status Close gave), `posted` when posting failed, else
  // kStatusTimeout.
  VqResult Await(uint32_t id, VqResult posted, uint32_t timeoutMs, Payload& reply) EXCLUDES(mutex_);
  // The reply to `id` came; a request nobody waits for any more is ignored.
  void Complete(uint32_t id, Payload reply) EXCLUDES(mutex_);
  // Ends every wait with `status` and opens no more.
  void Close(VqResult status) EXCLUDES(mutex_);
  // The last request ran into its time-out, and no reply came since.
  bool Unanswered() const { return unanswered_.load(); }

 private:
  struct Pending {
    bool done = false;
    VqResult status = 0;
    Payload reply;
    vq::CondVar ready;
  };

  vq::Mutex mutex_;
  std::map<uint32_t, Pending> pending_ GUARDED_BY(mutex_);
  uint32_t nextId_ GUARDED_BY(mutex_) = 1;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> unanswered_{false};
};

}  // namespace relayhub
