// The incoming side of a connection. One read is under way at a time, into
// a buffer that takes every frame the read brought; threads stand by for it
// on the read's event. The first to take a completed read hands its frames
// to the delegate and returns what is to be delivered. The next read starts
// before that, unless the delegate holds reading back, or the read brought
// requests and another thread stands by: then their replies go out first,
// and the taker starts the next read once it has delivered (a thread
// standing by starts it when that takes long). A completion wakes one
// thread, which starts the next read itself, except after a read that
// waited for its bytes and brought one one-way message alone: then the next
// one wakes every thread standing by (a manual-reset event), and the taker
// leaves the next read to one that woke beside it, so that a message that
// comes alone is delivered with no call to the system in between. At the
// service end the taker takes the peer's hello itself (kHelloFrameType, the
// first of them only) and hands it to the delegate.
//
// Who stands by: while messages flow, two threads (one reads while the
// other delivers, with no thread to wake in between); a thread that stood
// by for kSpareIdleMs, while the connection read nothing for as long, leaves
// while another stands by and it did not issue the read under way (on
// Windows a read is cancelled when the thread that issued it ends). The one
// that stays, alone with its own read under way (or reading paused), no
// frame unfinished and no budget hold, waits without a time-out: it wakes
// only for what it reads. While it waits so (the keeper), no other thread
// stands by: one that comes leaves at once, so the read it waits for is
// never taken by another.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "payload.h"
#include "relay_frame.h"
#include "relay_pipe_win.h"
#include "vq/sync.h"
#include "vq/thread_annotations.h"

namespace relayhub {

class BudgetAccount;

// What a read found to deliver: one request, or the start of a drain of the
// one-way messages.
struct Work {
  bool drain = false;
  FrameHeader header{};
  Payload payload;
};

// What a reader counts of the wakes of its threads (for tests).
struct ReaderCounts {
  // Wakes without a read of a thread standing by alone (no other standing
  // by nor on its way) since the last read completed.
  uint32_t quietWakes = 0;
  // Reads of a message that came alone, after another that did, taken with
  // no other thread standing by nor on its way: the taker then started the
  // next read, and calls another thread, before it delivered.
  uint32_t loneTakesAlone = 0;
  // Reads taken by a thread other than the one that started them.
  uint32_t foreignTakes = 0;
  // Reads handed to a thread standing by to start, which wakes for it.
  uint32_t handOffs = 0;
  // Reads left for after a request's delivery and started by another
  // thread, which looked for them.
  uint32_t lateStarts = 0;

  // Each count the larger of the two.
  void KeepMost(const ReaderCounts& other);
};

class PipeReader {
 public:
  // Called under the reader's lock, with no read under way.
  class Delegate {
   public:
    // A complete frame; what must be delivered for it goes into `work`.
    virtual void OnFrame(Work&& frame, std::vector<Work>& work) = 0;
    // A run of `frames` whole one-way frames (see FrameReader::TakeOneWayRun),
    // in their place among the frames given to OnFrame.
    virtual void OnOneWayRun(Payload run, size_t frames) = 0;
    // The frames given to OnFrame since the last call are all there is for
    // now (before a hello, and at the end of a pass): the place to hand on
    // together what OnFrame gathered.
    virtual void FramesTaken(std::vector<Work>& work) = 0;
    // True while reading must wait for deliveries to catch up; the delegate
    // then resumes it with Resume.
    virtual bool HoldBack() = 0;
    virtual bool Paused() = 0;
    // The peer's hello, once, at the service end. Called WITHOUT the
    // reader's lock (so that it may take the channel's, which comes first),
    // while the read's frames are being taken: no other thread reads, and
    // the frames after the hello are taken once it returns.
    virtual void HelloArrived(const Payload& hello) = 0;
    // Called without the reader's lock, after a pass that may have called
    // the others: the place for what they must not do under it (journal).
    virtual void Unlocked() = 0;

   protected:
    ~Delegate() = default;
  };

  enum class Step {
    Work,     // frames to deliver are in `work`
    Stopped,  // the connection dropped
    Failed,   // `failure` says why
    Leave,    // enough threads stand by without this one, which may end
  };

  // takesHello: the service end, which takes the peer's hello itself.
  // `meter` (may be null) counts the payload bytes copied.
  PipeReader(HANDLE pipe, HANDLE stop, const std::atomic<bool>& stopped, uint32_t partialFrameMs, bool takesHello,
             Delegate& delegate, BudgetAccount* account, CopyMeter* meter = nullptr);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  bool Ready() const { return wakeOne_ != nullptr && wakeAll_ != nullptr; }

  // Stands by until the read under way completes and takes its frames
  // (several threads may). `arriving`: the first call of a thread that
  // CallReader counted. When the channel's budget has no room for the
  // buffer the next read needs, reading waits until it has, and the
  // connection that holds the most is dropped (`evict`, to run once no lock
  // is held, as the caller does with what is left in it on return).
  Step Next(std::vector<Work>& work, std::string& failure, std::function<void()>& evict, bool arriving)
      EXCLUDES(mutex_);
  // After the delegate ended a pause: starts the next read.
  void Resume() EXCLUDES(mutex_);
  // Before a wait for the peer (a request sent): starts the read that the
  // taker of a request left for after its delivery, if any.
  void StartLeftRead() EXCLUDES(mutex_);
  // After a delivery: true when enough threads stand by and this thread did
  // not issue the read under way (which would be cancelled with it on
  // Windows).
  bool Surplus() EXCLUDES(mutex_);
  // True when no thread stands by nor is on its way: the caller starts one,
  // whose first Next says it arrived (or calls NotComing when it cannot).
  bool CallReader() EXCLUDES(mutex_);
  void NotComing() EXCLUDES(mutex_);
  // Cancels a read left by a thread that went on to deliver (closing).
  void Cancel() EXCLUDES(mutex_);
  // TickNow() when an unfinished frame began (or counts again from), else 0.
  DWORD PartialSince() const { return partialSince_.load(); }
  // The peer's hello has arrived (the service end only).
  bool Greeted() const { return greeted_.load(); }
  ReaderCounts Counts() EXCLUDES(mutex_);

 private:
  enum class Reading { None, Pending, Taken };
  // How starting a read went: held when the channel's budget has no room
  // for the buffer it needs (a standing thread tries again soon).
  enum class Issue { Started, Failed, Held };
  // What ended a wait for the read.
  // Handed: another took the read and left the next one to start; Missed:
  // another took it and started the next already.
  enum class Woke { Stop, Completed, Early, Idle, Handed, Missed };

  // `read`: the read it stands by for (see issued_); `forRead`: whether it
  // waits for the read's own event (see StandBy).
  bool StandBy(Step& step, std::string& failure, DWORD& waitMs, uint32_t& read, bool& forRead,
               std::function<void()>& evict, bool arriving) EXCLUDES(mutex_);
  bool KeeperLocked() REQUIRES(mutex_);
  Woke Classify(DWORD woke, uint32_t read, bool forRead) REQUIRES(mutex_);
  bool OnIdleLocked(uint32_t& recheck, bool idleLong, Step& step, std::string& failure) REQUIRES(mutex_);
  bool TakeLocked(std::vector<Work>& work, Step& step, std::string& failure, std::function<void()>& evict)
      REQUIRES(mutex_);
  // Adds the frames taken to `frames`, and clears `oneWayOnly` when one of
  // them is a request or a reply.
  bool SplitLocked(std::vector<Work>& work, std::string& failure, size_t& frames, bool& oneWayOnly) REQUIRES(mutex_);
  Issue IssueLocked(std::function<void()>& evict) REQUIRES(mutex_);
  bool MakeRoomLocked(std::function<void()>& evict) REQUIRES(mutex_);
  void FreeBufferLocked() REQUIRES(mutex_);
  void CancelLocked() REQUIRES(mutex_);
  void QuietLocked() REQUIRES(mutex_);
  void StartLocked(std::function<void()>& evict) REQUIRES(mutex_);
  void HandLocked() REQUIRES(mutex_);
  static bool RequestsOnly(const std::vector<Work>& work);
  bool SurplusLocked(uint32_t others) REQUIRES(mutex_);
  void RechargeLocked() REQUIRES(mutex_);
  std::string GoneLocked(PipeCall call, DWORD error) REQUIRES(mutex_);

  const HANDLE pipe_;
  const HANDLE stop_;
  const std::atomic<bool>& stopped_;
  const uint32_t partialFrameMs_;
  const bool takesHello_;
  Delegate& delegate_;
  BudgetAccount* const account_;
  HANDLE wakeOne_ = nullptr;  // auto-reset
  HANDLE wakeAll_ = nullptr;  // manual-reset
  OVERLAPPED ov_ = {};        // its event is one of the two, set as a read starts
  std::atomic<DWORD> partialSince_{0};
  std::atomic<bool> greeted_{false};

  vq::Mutex mutex_;
  FrameReader frames_ GUARDED_BY(mutex_);
  Reading reading_ GUARDED_BY(mutex_) = Reading::None;
  uint32_t standing_ GUARDED_BY(mutex_) = 0;        // threads waiting for the read to complete
  uint32_t forReadWaiting_ GUARDED_BY(mutex_) = 0;  // of them, those that wait for its own event
  uint32_t coming_ GUARDED_BY(mutex_) = 0;          // threads called that have not stood by yet
  bool keeper_ GUARDED_BY(mutex_) = false;          // one of them waits without a time-out
  DWORD issuer_ GUARDED_BY(mutex_) = 0;             // the thread that issued the read under way
  uint32_t issued_ GUARDED_BY(mutex_) = 0;          // reads started so far
  bool handed_ GUARDED_BY(mutex_) = false;          // no read: wakeAll_ is set for one standing by to start it
  bool issuerWaits_ GUARDED_BY(mutex_) = false;     // the read's issuer stands by for it (see StandBy)
  // No read: its taker starts it after delivering (TakeLocked), left since
  // this TickNow() (else 0).
  DWORD deferredAt_ GUARDED_BY(mutex_) = 0;
  DWORD deferrer_ GUARDED_BY(mutex_) = 0;    // that taker
  DWORD lastTake_ GUARDED_BY(mutex_) = 0;    // TickNow() as the last read was taken
  bool atOnce_ GUARDED_BY(mutex_) = false;   // the read under way completed as it started
  bool alone_ GUARDED_BY(mutex_) = false;    // the last read taken waited for one one-way message
  uint64_t charged_ GUARDED_BY(mutex_) = 0;  // what the account holds for the buffer
  DWORD issueError_ GUARDED_BY(mutex_) = 0;  // of the last read that could not start
  bool held_ GUARDED_BY(mutex_) = false;     // no read: the budget has no room for its buffer
  ReaderCounts counts_ GUARDED_BY(mutex_);
};

}  // namespace relayhub
