#include "relay_writer_win.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "memory_budget.h"
#include "relay_pipe_win.h"
#include "relayhub.h"

namespace relayhub {
namespace {

// A batch's frames go out in one write. Past this many bytes the next frame
// begins a batch of its own: a burst goes out in writes the peer can take
// while the rest is still being queued, and every buffer stays small enough
// to be kept for the next batch. Written buffers larger than this (a frame
// with a large copied payload) are given back rather than kept: one that
// grew past the heap's large blocks would come back each time as fresh
// pages, each one faulted in and zeroed.
constexpr size_t kBatchBytes = 64 * 1024;
// A thread that ends with a write under way waits for it at most the drain
// bound and this long: by then the drain has given the connection up and
// cancelled the write.
constexpr DWORD kThreadEndMarginMs = 1000;
// How often that thread looks again whether its write is done: the write's
// event may be reset by the next write before it wakes.
constexpr DWORD kThreadEndPollMs = 50;

}  // namespace

struct WriteUnderWay {
  explicit WriteUnderWay(uint32_t drainMs) : waitMs(drainMs + kThreadEndMarginMs) {
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~WriteUnderWay() {
    if (ov.hEvent) CloseHandle(ov.hEvent);
  }
  WriteUnderWay(const WriteUnderWay&) = delete;
  WriteUnderWay& operator=(const WriteUnderWay&) = delete;

  // Waits until write number `which` is done, or waitMs passed.
  void Await(uint64_t which) const {
    const DWORD start = GetTickCount();
    while (serial.load() == which && !HasOverlappedIoCompleted(&ov)) {
      const DWORD waited = GetTickCount() - start;
      if (waited >= waitMs) return;
      WaitForSingleObject(ov.hEvent, std::min(waitMs - waited, kThreadEndPollMs));
    }
  }

  OVERLAPPED ov = {};
  const DWORD waitMs;
  // The number of the write under way, 0 when none: the writing thread sets
  // it as a write is left under way and clears it once it has the write's
  // result, before it issues the next one into `ov`.
  std::atomic<uint64_t> serial{0};
};

namespace {

// The writes a thread left under way, in a fiber-local slot whose callback
// runs as the thread ends.
struct LeftWrites {
  std::vector<std::pair<std::weak_ptr<WriteUnderWay>, uint64_t>> writes;
};

// The system runs the callback below while it holds its lock on fiber-local
// data. A thread that starts meanwhile may hold the loader's lock and wait
// for that one, so the callback takes no lock of the loader's (it looks up
// no module and no function) and none of this library's.
using ShutdownQuery = BOOLEAN(WINAPI*)();
ShutdownQuery g_shutdownQuery = nullptr;  // set before the slot exists

// True once the process ends (the system runs the callback for the thread
// that ends it too): its connections go with it, so nothing is waited for.
bool ProcessEnding() { return g_shutdownQuery && g_shutdownQuery(); }

void WINAPI AwaitLeftWrites(void* value) {
  auto* left = static_cast<LeftWrites*>(value);
  if (!left) return;
  if (!ProcessEnding())
    for (const auto& write : left->writes)
      if (const std::shared_ptr<WriteUnderWay> transfer = write.first.lock()) transfer->Await(write.second);
  delete left;
}

DWORD LeftWritesSlot() {
  static const DWORD slot = [] {
    g_shutdownQuery = reinterpret_cast<ShutdownQuery>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
    const DWORD index = FlsAlloc(&AwaitLeftWrites);
    // The callback runs as threads end, whenever that is: the module that
    // holds it stays loaded.
    HMODULE self = nullptr;
    if (index != FLS_OUT_OF_INDEXES)
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCSTR>(&AwaitLeftWrites), &self);
    return index;
  }();
  return slot;
}

// The calling thread left write `serial` under way: it waits for it as it
// ends. Without a slot or memory for the note, its end may cancel the
// write, and the drain then drops the connection.
void NoteLeftWrite(const std::shared_ptr<WriteUnderWay>& transfer, uint64_t serial) {
  const DWORD slot = LeftWritesSlot();
  if (slot == FLS_OUT_OF_INDEXES) return;
  auto* left = static_cast<LeftWrites*>(FlsGetValue(slot));
  try {
    if (!left) {
      left = new LeftWrites;
      if (!FlsSetValue(slot, left)) {
        delete left;
        return;
      }
    }
    // Only the writes still under way are kept.
    auto& writes = left->writes;
    writes.erase(std::remove_if(writes.begin(), writes.end(),
                                [](const auto& write) {
                                  const std::shared_ptr<WriteUnderWay> other = write.first.lock();
                                  return !other || other->serial.load() != write.second;
                                }),
                 writes.end());
    writes.emplace_back(transfer, serial);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

PipeWriter::PipeWriter(HANDLE pipe, HANDLE stop, const std::atomic<bool>& stopped, uint32_t drainMs,
                       BudgetAccount* account, Started started, void* context, CopyMeter* meter)
    : pipe_(pipe),
      stop_(stop),
      stopped_(stopped),
      drainMs_(drainMs),
      account_(account),
      started_(started),
      context_(context),
      meter_(meter),
      transfer_(std::make_shared<WriteUnderWay>(drainMs)),
      ov_(transfer_->ov) {}

PipeWriter::~PipeWriter() {
  {
    vq::Lock lock(mutex_);
    queue_.clear();
    queued_ = 0;
    inflight_ = Batch();
    std::vector<uint8_t>().swap(spare_);
    RechargeLocked();
  }
  transfer_->serial = 0;  // a thread that waits for it at its end waits no more
}

uint64_t PipeWriter::MemoryLocked() { return MemoryOf(inflight_) + spare_.capacity() + queued_; }

uint64_t PipeWriter::FramesPosted() {
  vq::Lock lock(mutex_);
  return framesPosted_;
}

// The account follows the memory the buffers take.
void PipeWriter::RechargeLocked() {
  const uint64_t now = MemoryLocked();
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
  return static_cast<size_t>(MemoryLocked());
}

PipeWriter::Posted PipeWriter::Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload,
                                    uint32_t length, HandOff* handOff, std::string& failure,
                                    std::function<void()>& evict) {
  {
    vq::Lock lock(mutex_);
    const Posted posted = PostLocked(FrameHeader{kind, id, type, length}, payload, nullptr, nullptr, handOff, evict);
    if (posted != Posted::Pending) return posted;
  }
  if (WriteOut(failure)) return Posted::Pending;
  return failure.empty() ? Posted::Written : Posted::Failed;
}

PipeWriter::Posted PipeWriter::PostInPlace(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload,
                                           uint32_t length, Payload owned, uint64_t* ticket, std::string& failure,
                                           std::function<void()>& evict) {
  {
    vq::Lock lock(mutex_);
    const Posted posted = PostLocked(FrameHeader{kind, id, type, length}, payload, owned.Held() ? &owned : nullptr,
                                     owned.Held() ? nullptr : ticket, nullptr, evict);
    if (posted != Posted::Pending) return posted;
  }
  if (WriteOut(failure)) return Posted::Pending;
  return failure.empty() ? Posted::Written : Posted::Failed;
}

// Queues the frame; Pending here means that this caller starts writing
// (WriteOut) once it has let go of the lock, Handed that the drain does.
PipeWriter::Posted PipeWriter::PostLocked(const FrameHeader& header, const uint8_t* payload, Payload* owned,
                                          uint64_t* ticket, HandOff* handOff, std::function<void()>& evict) {
  if (ticket) *ticket = 0;
  if (stopped_) return Posted::Stopped;
  const bool inPlace = owned || ticket;
  const size_t copied = inPlace ? 0 : header.length;
  const uint64_t ownedBytes = owned ? owned->Committed() : 0;
  // The frames go into the last batch unless a payload in place ended it,
  // or it is full.
  Batch* back = (!queue_.empty() && !queue_.back().tail) ? &queue_.back() : nullptr;
  if (back && !back->bytes.empty() && back->bytes.size() + kFrameHeaderSize + copied > kBatchBytes) back = nullptr;
  // A batch that opens behind another one is part of a burst: it takes a
  // whole batch's room at once rather than doubling its way there.
  const bool burst = !back && !queue_.empty();
  std::vector<uint8_t>& target = back ? back->bytes : spare_;
  const uint64_t backBefore = back ? MemoryOf(*back) : 0;
  const size_t need = (back ? back->bytes.size() : 0) + kFrameHeaderSize + copied;
  const uint64_t others = MemoryLocked() - target.capacity();
  // The limit counts the memory the buffers take, not only the frames.
  if (need + others + ownedBytes > kMaxQueuedBytes) return Posted::Full;
  if (ownedBytes) {
    if (account_ && !account_->TryCharge(ownedBytes, evict)) return Posted::Full;
    charged_ += ownedBytes;
  }
  // The buffers take more memory only when one grows or the frame brings
  // its own; else the account stays as it is, without another count.
  const bool grows = ownedBytes || need > target.capacity();
  if (need > target.capacity()) {
    // Doubling, but never past the limit.
    const size_t most = static_cast<size_t>(kMaxQueuedBytes - others - ownedBytes);
    const size_t grown = std::max(need, std::min(burst ? kBatchBytes : 2 * target.capacity(), most));
    if (account_ && !account_->TryCharge(grown - target.capacity(), evict)) {
      RechargeLocked();
      return Posted::Full;
    }
    charged_ += grown - target.capacity();
    try {
      target.reserve(grown);
    } catch (const std::bad_alloc&) {
      RechargeLocked();
      return Posted::Full;
    }
  }
  if (!back) {
    try {
      queue_.emplace_back();
    } catch (const std::bad_alloc&) {
      RechargeLocked();
      return Posted::Full;
    }
    back = &queue_.back();
    back->bytes.swap(spare_);
  }
  uint8_t encoded[kFrameHeaderSize];
  EncodeFrameHeader(header, encoded);
  back->bytes.insert(back->bytes.end(), encoded, encoded + kFrameHeaderSize);
  if (copied) {
    back->bytes.insert(back->bytes.end(), payload, payload + copied);
    if (meter_) meter_->Add(copied);
  }
  if (inPlace && header.length) {
    back->tail = payload;
    back->tailSize = header.length;
    if (owned) back->owned = std::move(*owned);
    if (ticket) back->ticket = *ticket = nextTicket_++;
  }
  queued_ += MemoryOf(*back) - backBefore;
  if (grows) RechargeLocked();
  ++framesPosted_;
  if (writing_) return Posted::Queued;  // the thread writing now takes it along
  writing_ = true;
  started_(context_);
  if (handOff && handOff->Decide(idleAt_)) {
    handed_ = true;
    return Posted::Handed;
  }
  NextBatchLocked();
  return Posted::Pending;
}

// The writing thread takes the next batch to write.
void PipeWriter::NextBatchLocked() {
  queued_ -= MemoryOf(queue_.front());
  inflight_ = std::move(queue_.front());
  queue_.pop_front();
  inflightDone_ = 0;
  inflightTail_ = false;
}

// The batch under way is written: its payload in place is freed (or given
// back to its sender) and its buffer kept for the next batch when small.
void PipeWriter::EndBatchLocked() {
  inflight_.bytes.clear();
  if (inflight_.bytes.capacity() <= kBatchBytes && inflight_.bytes.capacity() > spare_.capacity())
    spare_.swap(inflight_.bytes);
  inflight_ = Batch();
  written_.notify_all();
}

void PipeWriter::Release(uint64_t ticket) {
  vq::Lock lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->ticket != ticket) continue;
    // Not begun: its header is the last of the batch's bytes.
    it->bytes.resize(it->bytes.size() - kFrameHeaderSize);
    it->tail = nullptr;
    it->tailSize = 0;
    it->ticket = 0;
    if (it->bytes.empty()) {
      queued_ -= MemoryOf(*it);
      queue_.erase(it);
    }
    RechargeLocked();
    return;
  }
  while (writing_ && inflight_.ticket == ticket) written_.wait(lock);
}

// On the thread that set writing_: writes inflight_, then whatever other
// threads queued meanwhile, each batch's frames in one write and its
// payload in place in another. True when a write is left under way, for
// the drain to wait for. With `more`, it stops after a batch with the next
// one taken (false, *more set): the drain writes it at its next turn.
bool PipeWriter::WriteOut(std::string& failure, bool* more) {
  for (;;) {
    const uint8_t* bytes;
    size_t size;
    {
      // Only the writing thread changes inflight_, so its bytes stay put.
      vq::Lock lock(mutex_);
      bytes = inflightTail_ ? inflight_.tail : inflight_.bytes.data();
      size = inflightTail_ ? inflight_.tailSize : inflight_.bytes.size();
    }
    while (inflightDone_ < size) {
      DWORD put = 0;
      const DWORD length = static_cast<DWORD>(size - inflightDone_);
      const uint64_t serial = writesIssued_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (!PipeWrite(pipe_, bytes + inflightDone_, length, &put, &ov_)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
          since_ = TickNow();
          transfer_->serial = serial;
          NoteLeftWrite(transfer_, serial);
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
    if (!inflightTail_ && inflight_.tail) {
      inflightTail_ = true;  // the frames are out: now the payload in place
      inflightDone_ = 0;
      continue;
    }
    EndBatchLocked();
    if (stopped_ || queue_.empty()) {
      RechargeLocked();
      idleAt_ = PerformanceNow();
      EndWritingLocked();
      return false;
    }
    NextBatchLocked();
    RechargeLocked();
    if (more) {
      *more = true;  // the caller writes it when it comes back
      return false;
    }
  }
}

PipeWriter::Progress PipeWriter::Continue(std::string& failure) {
  bool more = false;
  if (WriteOut(failure, &more)) return Progress::Pending;
  if (more) return Progress::Ready;
  return failure.empty() ? Progress::Done : Progress::Failed;
}

PipeWriter::Progress PipeWriter::Begin(std::string& failure) {
  {
    vq::Lock lock(mutex_);
    // Not handed: Post's caller left its write under way.
    if (!handed_) return Progress::Pending;
    handed_ = false;
    // What was handed may have gone meanwhile (a drop discarded it).
    if (stopped_ || queue_.empty()) {
      EndWritingLocked();
      return Progress::Done;
    }
    NextBatchLocked();
  }
  return Continue(failure);
}

PipeWriter::Progress PipeWriter::Resume(DWORD woke, DWORD waitError, std::string& failure) {
  DWORD put = 0;
  bool done = woke == WAIT_OBJECT_0;
  if (!done) {
    CancelTransfer(pipe_, ov_);
    if (woke == WAIT_TIMEOUT)
      failure = "outgoing frames not taken by the peer within " + std::to_string(drainMs_) + " ms";
    else if (woke == WAIT_FAILED)
      failure = "waiting for a write failed: " + DescribeFailure(PipeCall::Wait, nullptr, waitError);
  } else if (!PipeResult(pipe_, &ov_, &put, FALSE)) {
    // Failed, or cancelled after all (its thread was killed before the peer
    // took it): what the peer got of it is not known, so the stream cannot
    // go on.
    failure = "writing to the peer failed: " +
              DescribeFailure(PipeCall::GetOverlappedResult, nullptr, GetLastError());
    done = false;
  }
  since_ = 0;
  transfer_->serial = 0;  // done: the next write may reuse the OVERLAPPED
  if (!done) {
    vq::Lock lock(mutex_);
    EndWritingLocked();
    return failure.empty() ? Progress::Done : Progress::Failed;
  }
  inflightDone_ += put;
  // WriteOut ends the writing itself unless a write is under way or a
  // batch is left for the next step.
  return Continue(failure);
}

DWORD PipeWriter::Left() const { return TicksLeft(since_.load(), drainMs_); }

void PipeWriter::Discard() {
  vq::Lock lock(mutex_);
  queue_.clear();
  queued_ = 0;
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
    transfer_->serial = 0;
    EndWritingLocked();
  }
  inflight_ = Batch();
  RechargeLocked();
}

}  // namespace relayhub
