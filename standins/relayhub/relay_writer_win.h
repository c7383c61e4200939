// The outgoing side of a connection: a sender writes its own frame when no
// write is under way, unless it hands it off; frames sent while one is
// under way wait and go out together in the next write (at most 64 KiB of
// frames a write), which a pool thread issues when the one under way
// completes (the drain: Begin, Continue, Resume). A frame handed off (its
// sender sends many in a row) is written by a pool thread too, with
// everything that queued meanwhile, so that the sender does not write each
// frame itself and the writes gather them. A payload over kInPlacePayload
// bytes whose buffer outlives the write is not copied: it goes out in a
// write of its own, straight from that buffer, after the write of the
// frames before it and its header.
//
// A write under way belongs to the thread that issued it, and the system
// cancels it when that thread ends. A pipe write cancelled after the peer
// took part of it loses the rest and reports nothing taken, so the peer's
// stream could not go on. So a thread that leaves a write under way (a
// sender whose write the pipe could not take at once) waits, as it ends,
// until that write is done: until the peer took it, or the drain gave the
// connection up (at most the drain bound and a second). A write cancelled
// all the same (a thread killed outright) drops the connection.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "payload.h"
#include "relay_frame.h"
#include "vq/sync.h"
#include "vq/thread_annotations.h"

namespace relayhub {

class BudgetAccount;
struct WriteUnderWay;

class PipeWriter {
 public:
  enum class Posted {
    Queued,   // behind the write under way, which takes it along
    Written,  // this caller wrote it, and everything queued meanwhile
    Pending,  // this caller's write is under way: the drain must finish it
    Handed,   // queued for a pool thread to write: the drain must write it
    Full,     // the queue's bound (or the channel's budget) leaves no room
    Stopped,  // the connection dropped
    Failed,   // this caller's write failed (`failure` says why)
  };
  // Called under the writer's lock when a caller of Post starts writing
  // (Written, Pending and Failed follow), so that the connection counts the
  // write before the pipe can be closed under it.
  using Started = void (*)(void* context);
  // Asked by Post, under the writer's lock, only when the frame finds no
  // write under way: true leaves the write to a pool thread (Handed).
  // `idleAt` is when this writer's last write ended (performance counter;
  // 0 before the first).
  class HandOff {
   public:
    virtual bool Decide(LONGLONG idleAt) = 0;

   protected:
    ~HandOff() = default;
  };

  // Payloads longer than this may go out from where they are (PostInPlace);
  // shorter ones are copied, so that many of them go out in one write.
  static constexpr size_t kInPlacePayload = 64 * 1024;

  // `stopped` is the connection's: set once it dropped. `account` (may be
  // null) is charged with the queue's memory; a charge it refuses leaves in
  // `evict` of Post what to run (see BudgetAccount::TryCharge). `meter` (may
  // be null) counts the payload bytes copied into the queue.
  PipeWriter(HANDLE pipe, HANDLE stop, const std::atomic<bool>& stopped, uint32_t drainMs, BudgetAccount* account,
             Started started, void* context, CopyMeter* meter = nullptr);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  bool Ready() const { return ov_.hEvent != nullptr; }

  // Queues a frame with a copy of the payload and writes it when no write
  // is under way (unless handOff, when given, leaves that write to the drain);
  // never waits for the peer.
  Posted Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload, uint32_t length, HandOff* handOff,
              std::string& failure, std::function<void()>& evict) EXCLUDES(mutex_);
  // Like Post, but the payload is written from where it is. With `owned`
  // holding it (`payload` points into it), the writer keeps that memory,
  // charged to the account, until the frame is written or dropped. Without
  // (`owned` empty), the bytes are the caller's: `ticket` gets the number to
  // give to Release, and the caller keeps them until Release returned.
  Posted PostInPlace(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload, uint32_t length,
                     Payload owned, uint64_t* ticket, std::string& failure, std::function<void()>& evict)
      EXCLUDES(mutex_);
  // The caller of PostInPlace is done with its bytes. A frame that has not
  // begun to go out is taken off the queue (the peer never sees any of it);
  // one that is being written is waited for until its write is done, failed
  // or cancelled (a write the peer does not take within the drain bound
  // drops the connection, which cancels it). After it the writer touches
  // the caller's bytes no more.
  void Release(uint64_t ticket) EXCLUDES(mutex_);
  // On a pool thread, after Post gave Pending or Handed, in steps, so that
  // one thread can drain several writers at once. Begin writes what was
  // handed, one batch. Ready: the next batch waits for Continue, which
  // writes it. Pending: a write is under way; wait for Event() or
  // StopEvent() for at most Left() milliseconds, then give Resume what the
  // wait returned (WAIT_OBJECT_0 for Event(), WAIT_TIMEOUT, WAIT_FAILED
  // with its error, anything else for the stop): it finishes that write
  // and writes the next batch. Done: nothing is left (or the connection
  // dropped). Failed: the write failed or the peer took too long, with
  // `failure` set.
  enum class Progress { Pending, Ready, Done, Failed };
  Progress Begin(std::string& failure) EXCLUDES(mutex_);
  Progress Continue(std::string& failure) EXCLUDES(mutex_);
  Progress Resume(DWORD woke, DWORD waitError, std::string& failure) EXCLUDES(mutex_);
  HANDLE Event() const { return ov_.hEvent; }
  HANDLE StopEvent() const { return stop_; }
  DWORD Left() const;
  // Frees the queue and wakes Flush (after the connection dropped).
  void Discard() EXCLUDES(mutex_);
  // Waits until nothing is queued or under way, the connection dropped, or
  // the deadline (GetTickCount) passed.
  void Flush(DWORD deadline) EXCLUDES(mutex_);
  // Cancels a write nobody waits for any more (closing the pipe).
  void Cancel() EXCLUDES(mutex_);

  size_t QueuedBytes() EXCLUDES(mutex_);
  // TickNow() when the write under way began, else 0.
  DWORD Since() const { return since_.load(); }
  // Frames posted and writes issued so far (each WriteFile call counts).
  uint64_t FramesPosted() EXCLUDES(mutex_);
  uint64_t WritesIssued() const { return writesIssued_.load(std::memory_order_relaxed); }

 private:
  // Frames that go out together: their bytes in one write, then (when
  // `tail` is set) one payload in place, in a write of its own. A tail ends
  // its batch: the frames after it go in the next one.
  struct Batch {
    std::vector<uint8_t> bytes;     // headers, and the payloads copied with them
    const uint8_t* tail = nullptr;  // the last frame's payload, written from where it is
    size_t tailSize = 0;
    Payload owned;        // the tail's memory, when the writer owns it
    uint64_t ticket = 0;  // the tail's sender, when the bytes are the sender's
  };

  Posted PostLocked(const FrameHeader& header, const uint8_t* payload, Payload* owned, uint64_t* ticket,
                    HandOff* handOff, std::function<void()>& evict) REQUIRES(mutex_);
  // With `more`, returns (false, *more set) once a batch is out and the
  // next one taken, rather than writing it too.
  bool WriteOut(std::string& failure, bool* more = nullptr) EXCLUDES(mutex_);
  void NextBatchLocked() REQUIRES(mutex_);
  void EndBatchLocked() REQUIRES(mutex_);
  void EndWritingLocked() REQUIRES(mutex_);
  uint64_t MemoryLocked() REQUIRES(mutex_);
  static uint64_t MemoryOf(const Batch& batch) { return batch.bytes.capacity() + batch.owned.Committed(); }
  void RechargeLocked() REQUIRES(mutex_);

  const HANDLE pipe_;
  const HANDLE stop_;
  const std::atomic<bool>& stopped_;
  const uint32_t drainMs_;
  BudgetAccount* const account_;
  const Started started_;
  void* const context_;
  CopyMeter* const meter_;
  // The write's OVERLAPPED, shared with the threads that wait at their end
  // for a write they issued.
  const std::shared_ptr<WriteUnderWay> transfer_;
  OVERLAPPED& ov_;
  std::atomic<DWORD> since_{0};
  // Only the writing thread: how far the write of inflight_ has come.
  size_t inflightDone_ = 0;
  bool inflightTail_ = false;  // its bytes are out; the tail is being written
  std::atomic<uint64_t> writesIssued_{0};

  vq::Mutex mutex_;
  std::deque<Batch> queue_ GUARDED_BY(mutex_);     // frames waiting for the write under way
  Batch inflight_ GUARDED_BY(mutex_);              // the frames of the write under way
  std::vector<uint8_t> spare_ GUARDED_BY(mutex_);  // a written batch's buffer, for the next one
  bool writing_ GUARDED_BY(mutex_) = false;        // a thread writes, or a write is under way
  bool handed_ GUARDED_BY(mutex_) = false;         // the drain is to write the queue first
  LONGLONG idleAt_ GUARDED_BY(mutex_) = 0;         // when the last write ended
  uint64_t charged_ GUARDED_BY(mutex_) = 0;        // what the account holds for the buffers
  uint64_t queued_ GUARDED_BY(mutex_) = 0;         // the memory of the batches in queue_
  uint64_t framesPosted_ GUARDED_BY(mutex_) = 0;
  uint64_t nextTicket_ GUARDED_BY(mutex_) = 1;
  vq::CondVar written_;  // writing_ went false, or a batch was written
};

}  // namespace relayhub
