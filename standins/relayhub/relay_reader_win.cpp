#include "relay_reader_win.h"

#include <algorithm>

#include "memory_budget.h"
#include "relay_pipe_win.h"
#include "relayhub.h"

namespace relayhub {
namespace {

// A thread standing by beside another leaves after this long without a
// read (unless it issued the read under way): messages that follow each
// other closer than this keep two threads standing by.
constexpr DWORD kSpareIdleMs = 250;
// How long a read that the taker of a request left for after its delivery
// (see TakeLocked) is left to it: then a thread standing by starts it, so
// that a slow handler holds up the next read by no more than this. A thread
// standing by beside a read's issuer looks this often.
constexpr DWORD kLeftReadMs = 10;
// Threads that stand by on a connection's pipe while messages flow: one to
// read while another delivers what it read, with no thread to wake in
// between. A thread back from a delivery beside as many leaves.
constexpr uint32_t kStandbyReaders = 2;
// Short waits for a completion that was signalled before its result shows.
constexpr uint32_t kRechecks = 100;
// How often a reader held by the channel's budget looks for room again.
constexpr DWORD kBudgetRetryMs = 20;

}  // namespace

PipeReader::PipeReader(HANDLE pipe, HANDLE stop, const std::atomic<bool>& stopped, uint32_t partialFrameMs,
                       bool takesHello, Delegate& delegate, BudgetAccount* account, CopyMeter* meter)
    : pipe_(pipe),
      stop_(stop),
      stopped_(stopped),
      partialFrameMs_(partialFrameMs),
      takesHello_(takesHello),
      delegate_(delegate),
      account_(account),
      frames_(kMaxPayload, FrameReader::kDefaultChunk, meter) {
  // A read signals one of two events, chosen as it starts (which resets
  // it): the auto-reset one wakes one thread standing by, the manual-reset
  // one all of them.
  wakeOne_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  wakeAll_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ov_.hEvent = wakeOne_;
}

PipeReader::~PipeReader() {
  {
    vq::Lock lock(mutex_);
    FreeBufferLocked();
  }
  if (wakeOne_) CloseHandle(wakeOne_);
  if (wakeAll_) CloseHandle(wakeAll_);
}

PipeReader::Step PipeReader::Next(std::vector<Work>& work, std::string& failure, std::function<void()>& evict,
                                  bool arriving) {
  uint32_t recheck = 0;  // short waits left for a completion that was signalled early
  const DWORD arrived = TickNow();
  for (;;) {
    Step step = Step::Stopped;
    DWORD waitMs = kSpareIdleMs;
    uint32_t read = 0;  // the read this thread waits for
    bool forRead = true;
    const bool standing = StandBy(step, failure, waitMs, read, forRead, evict, arriving);
    arriving = false;
    // No lock is held here.
    delegate_.Unlocked();
    if (evict) {
      evict();
      evict = nullptr;
    }
    if (!standing) return step;
    DWORD left = waitMs;  // INFINITE for the keeper
    if (const DWORD since = partialSince_.load()) left = std::min<DWORD>(left, TicksLeft(since, partialFrameMs_));
    if (recheck) left = 1;
    // The stop event first: when both are set, the read's event is left to
    // the thread that cancels the read. A thread beside the read's issuer
    // leaves out the read's own event (see StandBy).
    const HANDLE forReadWaits[3] = {stop_, wakeOne_, wakeAll_};
    const HANDLE besideWaits[2] = {stop_, wakeAll_};
    const DWORD woke = forRead ? PipeWait(3, forReadWaits, FALSE, left) : PipeWait(2, besideWaits, FALSE, left);
    const DWORD waitError = GetLastError();
    vq::Lock lock(mutex_);
    --standing_;
    if (forRead) --forReadWaiting_;
    if (reading_ != Reading::None && issuer_ == GetCurrentThreadId()) issuerWaits_ = false;
    if (waitMs == INFINITE) keeper_ = false;
    const Woke why = Classify(woke, read, forRead);
    if (why == Woke::Completed) counts_.quietWakes = 0;
    // A wake for a read left to start (see TakeLocked) is no quiet one.
    else if (why != Woke::Stop && why != Woke::Handed && !standing_ && !coming_ && !deferredAt_)
      ++counts_.quietWakes;
    switch (why) {
      case Woke::Stop:
        CancelLocked();
        if (stopped_) FreeBufferLocked();
        if (woke != WAIT_FAILED) return Step::Stopped;
        failure = "waiting for a read failed: " + DescribeFailure(PipeCall::Wait, nullptr, waitError);
        return Step::Failed;
      case Woke::Early:
        // Woken before the read's result shows (or by one already taken):
        // look again every millisecond for a while, as the wake-up is spent.
        recheck = kRechecks;
        break;
      case Woke::Handed:
        // Another thread took the read and delivers it: the next read is
        // this thread's to start (StandBy does).
      case Woke::Missed:
        // Another thread took the read and has started the next already.
        recheck = 0;
        break;
      case Woke::Idle:
        // It may leave once neither it nor the connection has read for a
        // while: a thread beside the read's issuer takes no read while
        // requests come one at a time (see TakeLocked), and is needed all
        // the same.
        if (!OnIdleLocked(recheck, OlderThan(arrived, kSpareIdleMs) && OlderThan(lastTake_, kSpareIdleMs), step,
                          failure))
          return step;
        break;
      case Woke::Completed:
        recheck = 0;
        if (!TakeLocked(work, step, failure, evict)) return step;
        break;
    }
    // It stands by again, and counts as on its way meanwhile, so that one
    // coming back from a delivery in between neither takes it for gone
    // (becoming the keeper, which would send it away) nor calls another.
    ++coming_;
    arriving = true;
  }
}

// Before a wait: a read must be under way (or reading paused) for this
// thread to stand by. It waits without a time-out when it is the keeper.
bool PipeReader::StandBy(Step& step, std::string& failure, DWORD& waitMs, uint32_t& read, bool& forRead,
                         std::function<void()>& evict, bool arriving) {
  vq::Lock lock(mutex_);
  if (arriving && coming_) --coming_;
  if (stopped_) {
    step = Step::Stopped;
    return false;
  }
  // The keeper waits for its own read, and nothing wakes it when another
  // takes that read: so no other thread stands by beside it.
  if (keeper_) {
    step = Step::Leave;
    return false;
  }
  // A thread that starts the read another left to it (see TakeLocked) does
  // not keep alone: the other comes back from its delivery to stand by.
  const bool takesOver = handed_;
  // A read left for after a request's delivery is its taker's to start,
  // until the delivery has run kLeftReadMs: another thread waits till then
  // (for the stop and a read handed over only, as beside a read's issuer).
  bool leftToTaker = false;
  if (reading_ == Reading::None && deferredAt_ && deferrer_ != GetCurrentThreadId()) {
    leftToTaker = !OlderThan(deferredAt_, kLeftReadMs);
    if (!leftToTaker) ++counts_.lateStarts;
  }
  if (reading_ == Reading::None && !leftToTaker && !delegate_.Paused() && IssueLocked(evict) == Issue::Failed) {
    failure = GoneLocked(PipeCall::ReadFile, issueError_);
    step = Step::Failed;
    return false;
  }
  if (handed_) QuietLocked();  // reading paused meanwhile: no read to start
  read = issued_;
  // While the thread that started a read stands by for it, it alone waits
  // for that read's event (when the read wakes one thread): the system has
  // that thread finish the read (under Wine it wakes for every completion
  // of its reads), so a thread beside it that took the read would be one
  // more thread woken before the message is delivered. The thread beside it
  // waits for the stop and for a read handed over, and looks every
  // kLeftReadMs for a read left to start (see TakeLocked).
  if (reading_ == Reading::Pending && issuer_ == GetCurrentThreadId()) issuerWaits_ = true;
  forRead = !leftToTaker && !(reading_ == Reading::Pending && ov_.hEvent == wakeOne_ && issuerWaits_ &&
                              issuer_ != GetCurrentThreadId());
  if (held_) {
    waitMs = kBudgetRetryMs;
  } else if (leftToTaker) {
    waitMs = std::max<DWORD>(1, TicksLeft(deferredAt_, kLeftReadMs));
  } else if (!forRead) {
    waitMs = kLeftReadMs;
  } else if (!takesOver && KeeperLocked()) {
    waitMs = INFINITE;
    keeper_ = true;
  }
  ++standing_;
  if (forRead) ++forReadWaiting_;
  return true;
}

// The thread about to stand by is the one that stays: no other stands by or
// is on its way, the read under way is its own (or reading is paused, and
// whoever resumes it wakes this thread), and nothing needs a time-out.
bool PipeReader::KeeperLocked() {
  if (standing_ || coming_ || held_ || partialSince_.load()) return false;
  if (reading_ == Reading::Pending) return issuer_ == GetCurrentThreadId();
  return reading_ == Reading::None && delegate_.Paused();
}

// `forRead`: it waited for the read's own event. A thread beside the read's
// issuer that finds the read completed as it looks for a read left to
// start leaves it to the issuer, which wakes for it all the same.
PipeReader::Woke PipeReader::Classify(DWORD woke, uint32_t read, bool forRead) {
  if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED || stopped_) return Woke::Stop;
  const bool done = reading_ == Reading::Pending && HasOverlappedIoCompleted(&ov_);
  if (done && (forRead || !issuerWaits_)) return Woke::Completed;
  if (reading_ == Reading::None && handed_) return Woke::Handed;
  if (woke == WAIT_TIMEOUT) return Woke::Idle;
  return reading_ == Reading::Pending && issued_ != read ? Woke::Missed : Woke::Early;
}

// A wait that ran out with no read completed; `idleLong`: neither this
// thread nor another has taken a read for kSpareIdleMs. True to stand by
// again.
bool PipeReader::OnIdleLocked(uint32_t& recheck, bool idleLong, Step& step, std::string& failure) {
  if (recheck) {
    --recheck;
    return true;
  }
  if (idleLong && SurplusLocked(1)) {
    step = Step::Leave;
    return false;
  }
  if (!OlderThan(partialSince_.load(), partialFrameMs_)) return true;
  failure = "frame not completed within " + std::to_string(partialFrameMs_) + " ms";
  CancelLocked();
  step = Step::Failed;
  return false;
}

// The read completed: its frames go to the delegate, and the next read
// starts. True to stand by again (nothing to deliver).
bool PipeReader::TakeLocked(std::vector<Work>& work, Step& step, std::string& failure,
                            std::function<void()>& evict) {
  if (issuer_ != GetCurrentThreadId()) ++counts_.foreignTakes;
  reading_ = Reading::Taken;
  lastTake_ = TickNow();
  DWORD got = 0;
  if (!PipeResult(pipe_, &ov_, &got, FALSE)) {
    const DWORD error = GetLastError();
    reading_ = Reading::None;
    // A read whose thread ended is cancelled on Windows: read again.
    if (error == ERROR_OPERATION_ABORTED && !stopped_) return true;
    failure = GoneLocked(PipeCall::GetOverlappedResult, error);
    step = Step::Failed;
    return false;
  }
  frames_.Commit(got);
  size_t frames = 0;
  bool oneWayOnly = true;
  if (!SplitLocked(work, failure, frames, oneWayOnly)) {
    reading_ = Reading::None;
    step = Step::Failed;
    return false;
  }
  // Reading goes on while what was read is delivered, unless too much of
  // it waits: then the next read starts once deliveries have caught up.
  // With a thread standing by beside this one, the next read is left to it
  // (a read that woke every thread leaves its event set until a read
  // starts; otherwise this one sets it), so that it starts the read it
  // waits for while this one delivers; except after requests, whose
  // replies go out first: this one starts the next read once it has
  // delivered. Waking the other thread and starting its read would be two
  // calls to the system (under Wine, two requests to its server, which
  // serves one at a time) before the reply's write, and a request's peer
  // sends nothing more until it has the reply, most often. The threads
  // beside look for the read left to them within kLeftReadMs, for a slow
  // handler; a handler that sends a request starts it at once
  // (StartLeftRead). That takes threads that wait for the stop and a read
  // handed over only: one that waits for the read's own event too (it
  // stood by while the read's issuer was away) would take the read this
  // one starts, a second thread woken; it is handed this one instead, and
  // waits as it should from then on.
  reading_ = Reading::None;
  if (ov_.hEvent == wakeAll_ && !standing_ && !coming_) ++counts_.loneTakesAlone;
  alone_ = !atOnce_ && frames == 1 && oneWayOnly;
  if (delegate_.HoldBack()) {
    partialSince_ = 0;  // the wait is this end's, not the peer's
    QuietLocked();
  } else if (ov_.hEvent == wakeAll_ && standing_) {
    handed_ = true;
  } else if ((standing_ || coming_) && !forReadWaiting_ && RequestsOnly(work)) {
    // (One on its way, between two of its waits, counts.)
    deferredAt_ = TickNow();
    deferrer_ = GetCurrentThreadId();
  } else if (standing_ && !work.empty()) {
    // A thread stands by beside this one: it starts the next read and
    // waits for it, while this one delivers at once.
    HandLocked();
  } else if (IssueLocked(evict) == Issue::Failed && work.empty()) {
    failure = GoneLocked(PipeCall::ReadFile, issueError_);
    step = Step::Failed;
    return false;
  }  // else deliver what came first; the next pass reports the failure
  step = Step::Work;
  return work.empty();
}

// Takes the complete frames out of the buffer, in order.
bool PipeReader::SplitLocked(std::vector<Work>& work, std::string& failure, size_t& frames, bool& oneWayOnly) {
  bool took = false;
  for (;;) {
    // Once the hello is in (at the service end), the one-way frames at the
    // front go on in one piece.
    if (!takesHello_ || greeted_) {
      Payload run;
      if (const size_t inRun = frames_.TakeOneWayRun(run)) {
        took = true;
        frames += inRun;
        delegate_.OnOneWayRun(std::move(run), inRun);
        continue;
      }
    }
    Work next;
    FrameCheck why = FrameCheck::Ok;
    const FrameReader::Result result = frames_.Next(next.header, next.payload, why);
    if (result == FrameReader::Result::NeedMore) break;
    if (result == FrameReader::Result::Malformed) {
      failure = std::string("malformed frame (") + FrameCheckName(why) + ")";
      return false;
    }
    took = true;
    ++frames;
    if (next.header.kind != FrameKind::OneWay) oneWayOnly = false;
    if (takesHello_ && !greeted_ && next.header.kind == FrameKind::OneWay && next.header.type == kHelloFrameType) {
      greeted_ = true;
      delegate_.FramesTaken(work);
      // reading_ is Taken, so no other thread reads or takes frames
      // meanwhile; the delegate may take the channel's lock, which comes
      // before this one.
      mutex_.unlock();
      delegate_.HelloArrived(next.payload);
      mutex_.lock();
      // A drop meanwhile may have given the buffer back: nothing more to take.
      if (stopped_) break;
      continue;
    }
    delegate_.OnFrame(std::move(next), work);
  }
  delegate_.FramesTaken(work);
  if (!frames_.Held()) partialSince_ = 0;
  else if (took || !partialSince_.load()) partialSince_ = TickNow();  // a new frame began
  return true;
}

// With no read under way: the next read into the buffer. It may complete at
// once; its event then says so.
PipeReader::Issue PipeReader::IssueLocked(std::function<void()>& evict) {
  deferredAt_ = 0;  // held or failed, the usual ways take over
  held_ = !MakeRoomLocked(evict);
  if (held_) {
    QuietLocked();
    return Issue::Held;
  }
  size_t room = 0;
  uint8_t* at = frames_.Space(room);
  RechargeLocked();
  DWORD got = 0;
  // After a read that waited for a one-way message and brought it alone,
  // the next one most likely brings one alone too: every thread standing
  // by wakes for it, so that one delivers it while another reads on.
  // Otherwise one thread wakes and starts the next read itself: messages
  // come faster than they are read (several came, or the bytes were there
  // at once), and a thread more to wake would cost more than it saves; or
  // the read brings a request or a reply, whose delivery the thread that
  // starts the read beside it would only slow down. Starting a read resets
  // its own event only.
  if ((ov_.hEvent == wakeAll_ || handed_) && !alone_) ResetEvent(wakeAll_);
  ov_.hEvent = alone_ ? wakeAll_ : wakeOne_;
  handed_ = false;  // starting the read resets its event
  atOnce_ = PipeRead(pipe_, at, static_cast<DWORD>(room), &got, &ov_) != FALSE;
  if (!atOnce_) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      issueError_ = error;
      QuietLocked();
      return Issue::Failed;
    }
  }
  reading_ = Reading::Pending;
  issuer_ = GetCurrentThreadId();
  issuerWaits_ = false;  // until it stands by for it
  ++issued_;
  return Issue::Started;
}

// No read under way, and none to start now: the read's event must not stay
// set, or the threads standing by would wake for nothing.
void PipeReader::QuietLocked() {
  handed_ = false;
  ResetEvent(wakeAll_);
}

// Charges the buffer the next read needs. The first chunk is always
// granted, so that a peer with small frames is never held; a buffer grown
// for a large frame must fit in the channel's budget.
bool PipeReader::MakeRoomLocked(std::function<void()>& evict) {
  const uint64_t size = frames_.SpaceSize();
  if (!account_ || size <= charged_) return true;
  if (size <= FrameReader::kDefaultChunk) {
    account_->Charge(size - charged_);
  } else if (!account_->TryCharge(size - charged_, evict)) {
    return false;
  }
  charged_ = size;
  return true;
}

// Once stopped, with no read under way: the memory goes back at once, not
// when the connection is finished.
void PipeReader::FreeBufferLocked() {
  frames_.Clear();
  RechargeLocked();
}

// Why reading ended, with the call that failed.
std::string PipeReader::GoneLocked(PipeCall call, DWORD error) {
  const char* why = frames_.Held() ? "peer went away in the middle of a frame" : "peer closed the pipe";
  return std::string(why) + ": " + DescribeFailure(call, nullptr, error);
}

// The account follows what the buffer takes.
void PipeReader::RechargeLocked() {
  const uint64_t now = frames_.Capacity();
  if (!account_ || now == charged_) return;
  if (now < charged_) account_->Release(charged_ - now);
  else account_->Charge(now - charged_);
  charged_ = now;
}

void PipeReader::Resume() {
  std::function<void()> evict;
  {
    vq::Lock lock(mutex_);
    if (stopped_ || reading_ != Reading::None) return;
    if (frames_.Held()) partialSince_ = TickNow();  // the peer's frame counts again from here
    StartLocked(evict);
  }
  if (evict) evict();
}

void PipeReader::StartLeftRead() {
  std::function<void()> evict;
  {
    vq::Lock lock(mutex_);
    if (stopped_ || reading_ != Reading::None || !deferredAt_) return;
    StartLocked(evict);
  }
  if (evict) evict();
}

// A thread standing by starts the read and waits for it, as TakeLocked
// hands it on; with none, this one starts it, and a thread that stands by
// later waits for it. When it cannot even start, one of them tries again
// and finds that out for itself.
void PipeReader::StartLocked(std::function<void()>& evict) {
  deferredAt_ = 0;
  if (standing_ || IssueLocked(evict) != Issue::Started) HandLocked();
}

// No read: the next one is for a thread standing by to start.
void PipeReader::HandLocked() {
  handed_ = true;
  ++counts_.handOffs;
  SetEvent(wakeAll_);
}

bool PipeReader::RequestsOnly(const std::vector<Work>& work) {
  return !work.empty() && std::none_of(work.begin(), work.end(), [](const Work& w) { return w.drain; });
}

// At least `others` threads stand by, and this one may end: the read under
// way, if any, is not its own, and no read is left for after a delivery
// (this thread would start it).
bool PipeReader::SurplusLocked(uint32_t others) {
  return !deferredAt_ && standing_ >= others && (reading_ != Reading::Pending || issuer_ != GetCurrentThreadId());
}

bool PipeReader::Surplus() {
  vq::Lock lock(mutex_);
  return SurplusLocked(kStandbyReaders);
}

bool PipeReader::CallReader() {
  vq::Lock lock(mutex_);
  if (standing_ || coming_) return false;
  ++coming_;
  return true;
}

ReaderCounts PipeReader::Counts() {
  vq::Lock lock(mutex_);
  return counts_;
}

void ReaderCounts::KeepMost(const ReaderCounts& other) {
  quietWakes = std::max(quietWakes, other.quietWakes);
  loneTakesAlone = std::max(loneTakesAlone, other.loneTakesAlone);
  foreignTakes = std::max(foreignTakes, other.foreignTakes);
  handOffs = std::max(handOffs, other.handOffs);
  lateStarts = std::max(lateStarts, other.lateStarts);
}

void PipeReader::NotComing() {
  vq::Lock lock(mutex_);
  if (coming_) --coming_;
}

void PipeReader::Cancel() {
  vq::Lock lock(mutex_);
  CancelLocked();
  FreeBufferLocked();
}

// Waits for the read under way and ends it (cancelled).
void PipeReader::CancelLocked() {
  if (reading_ != Reading::Pending) return;
  CancelTransfer(pipe_, ov_);
  reading_ = Reading::None;
}

}  // namespace relayhub
