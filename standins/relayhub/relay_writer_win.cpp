#include "relay_writer_win.h"

#include <algorithm>
#include <chrono>

#include "memory_budget.h"
#include "relay_pipe_win.h"
#include "relayhub.h"

namespace relayhub {
namespace {

// Written buffers larger than this are given back rather than kept for the
// next write.
constexpr size_t kKeptWriteBuffer = 64 * 1024;

}  // namespace

PipeWriter::PipeWriter(HANDLE pipe, HANDLE stop, const std::atomic<bool>& stopped, uint32_t drainMs,
                       BudgetAccount* account, Started started, void* context)
    : pipe_(pipe),
      stop_(stop),
      stopped_(stopped),
      drainMs_(drainMs),
      account_(account),
      started_(started),
      context_(context) {
  ov_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

PipeWriter::~PipeWriter() {
  {
    vq::Lock lock(mutex_);
    std::vector<uint8_t>().swap(queue_);
    std::vector<uint8_t>().swap(inflight_);
    RechargeLocked();
  }
  if (ov_.hEvent) CloseHandle(ov_.hEvent);
}

// The account follows the memory the buffers take.
void PipeWriter::RechargeLocked() {
  const uint64_t now = queue_.capacity() + inflight_.capacity();
  if (account_ && now > charged_) account_->Charge(now - charged_);
  if (account_ && now < charged_) account_->Release(charged_ - now);
  charged_ = now;
}

void PipeWriter::EndWritingLocked() {
  writing_ = false;
  written_.notify_all();
}

size_t PipeWriter::QueuedBytes() {
  vq::Lock lock(mutex_);
  return queue_.capacity() + inflight_.capacity();
}

PipeWriter::Posted PipeWriter::Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload,
                                    uint32_t length, bool handOff, std::string& failure,
                                    std::function<void()>& evict) {
  const size_t frame = kFrameHeaderSize + length;
  {
    vq::Lock lock(mutex_);
    if (stopped_) return Posted::Stopped;
    const size_t need = queue_.size() + frame;
    // The limit counts the memory the buffers take, not only the frames.
    if (need + inflight_.capacity() > kMaxQueuedBytes) return Posted::Full;
    if (need > queue_.capacity()) {
      // Doubling, but never past the limit.
      const size_t most = static_cast<size_t>(kMaxQueuedBytes) - inflight_.capacity();
      const size_t grown = std::max(need, std::min(2 * queue_.capacity(), most));
      if (account_ && !account_->TryCharge(grown - queue_.capacity(), evict)) return Posted::Full;
      charged_ += grown - queue_.capacity();
      try {
        queue_.reserve(grown);
      } catch (const std::bad_alloc&) {
        RechargeLocked();
        return Posted::Full;
      }
      RechargeLocked();
    }
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(FrameHeader{kind, id, type, length}, header);
    queue_.insert(queue_.end(), header, header + kFrameHeaderSize);
    if (length) queue_.insert(queue_.end(), payload, payload + length);
    framesPosted_.fetch_add(1, std::memory_order_relaxed);
    if (writing_) return Posted::Queued;  // the thread writing now takes it along
    writing_ = true;
    started_(context_);
    if (handOff) {
      handed_ = true;
      return Posted::Handed;
    }
    inflight_.swap(queue_);
    queue_.clear();
    inflightDone_ = 0;
  }
  if (WriteOut(failure)) return Posted::Pending;
  return failure.empty() ? Posted::Written : Posted::Failed;
}

// On the thread that set writing_: writes inflight_, then whatever other
// threads queued meanwhile, all of it in one write each time. True when a
// write is left under way, for Drain to wait for.
bool PipeWriter::WriteOut(std::string& failure) {
  for (;;) {
    const uint8_t* bytes;
    size_t size;
    {
      // Only the writing thread swaps inflight_, so its bytes stay put.
      vq::Lock lock(mutex_);
      bytes = inflight_.data();
      size = inflight_.size();
    }
    while (inflightDone_ < size) {
      DWORD put = 0;
      const DWORD length = static_cast<DWORD>(size - inflightDone_);
      writesIssued_.fetch_add(1, std::memory_order_relaxed);
      if (!PipeWrite(pipe_, bytes + inflightDone_, length, &put, &ov_)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
          since_ = TickNow();
          return true;
        }
        failure = "writing to the peer failed: " + DescribeFailure(PipeCall::WriteFile, nullptr, error);
        vq::Lock lock(mutex_);
        EndWritingLocked();
        return false;
      }
      inflightDone_ += put;
    }
    vq::Lock lock(mutex_);
    inflight_.clear();
    inflightDone_ = 0;
    if (inflight_.capacity() > kKeptWriteBuffer) std::vector<uint8_t>().swap(inflight_);
    if (stopped_ || queue_.empty()) {
      RechargeLocked();
      EndWritingLocked();
      return false;
    }
    inflight_.swap(queue_);
    RechargeLocked();
  }
}

bool PipeWriter::Drain(std::string& failure) {
  bool handed;
  {
    vq::Lock lock(mutex_);
    handed = handed_;
    if (handed) {
      handed_ = false;
      inflight_.swap(queue_);
      queue_.clear();
      inflightDone_ = 0;
    }
  }
  if (handed && !WriteOut(failure)) return failure.empty();
  for (;;) {
    const DWORD left = TicksLeft(since_.load(), drainMs_);
    const HANDLE waits[2] = {ov_.hEvent, stop_};
    const DWORD woke = PipeWait(2, waits, FALSE, left);
    const DWORD waitError = GetLastError();
    DWORD put = 0;
    bool done = woke == WAIT_OBJECT_0;
    if (!done) {
      CancelTransfer(pipe_, ov_);
      if (woke == WAIT_TIMEOUT)
        failure = "outgoing frames not taken by the peer within " + std::to_string(drainMs_) + " ms";
      else if (woke == WAIT_FAILED)
        failure = "waiting for a write failed: " + DescribeFailure(PipeCall::Wait, nullptr, waitError);
    } else if (!PipeResult(pipe_, &ov_, &put, FALSE)) {
      // A write whose thread ended is cancelled on Windows: the rest is
      // written again.
      const DWORD error = GetLastError();
      if (error != ERROR_OPERATION_ABORTED || stopped_) {
        failure = "writing to the peer failed: " + DescribeFailure(PipeCall::GetOverlappedResult, nullptr, error);
        done = false;
      }
    }
    since_ = 0;
    if (!done) {
      vq::Lock lock(mutex_);
      EndWritingLocked();
      return failure.empty();
    }
    inflightDone_ += put;
    // WriteOut ends the writing itself when it returns false.
    if (!WriteOut(failure)) return failure.empty();
  }
}

void PipeWriter::Discard() {
  vq::Lock lock(mutex_);
  std::vector<uint8_t>().swap(queue_);
  RechargeLocked();
  written_.notify_all();
}

void PipeWriter::Flush(DWORD deadline) {
  vq::Lock lock(mutex_);
  for (;;) {
    if (stopped_ || (!writing_ && queue_.empty())) return;
    const int32_t left = static_cast<int32_t>(deadline - GetTickCount());
    if (left <= 0) return;
    written_.wait_for(lock, std::chrono::milliseconds(left));
  }
}

void PipeWriter::Cancel() {
  vq::Lock lock(mutex_);
  if (writing_) {  // nobody was left to wait for it
    CancelTransfer(pipe_, ov_);
    EndWritingLocked();
  }
  std::vector<uint8_t>().swap(inflight_);
  RechargeLocked();
}

}  // namespace relayhub
