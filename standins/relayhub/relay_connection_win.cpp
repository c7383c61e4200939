#include "relay_connection_win.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "relayhub.h"

namespace relayhub {
namespace {

// Written buffers larger than this are given back rather than kept for the
// next write.
constexpr size_t kKeptWriteBuffer = 64 * 1024;

DWORD Now() { return GetTickCount() | 1; }  // never 0, which means "not running"

// Milliseconds since a time from Now(), which may lie one ahead.
DWORD Elapsed(DWORD since) {
  const int32_t passed = static_cast<int32_t>(GetTickCount() - since);
  return passed < 0 ? 0 : static_cast<DWORD>(passed);
}

bool Older(DWORD since, uint32_t ms) { return since && Elapsed(since) > ms; }

// What is left of a bound that began at `since`.
DWORD Left(DWORD since, uint32_t bound) {
  const DWORD passed = Elapsed(since);
  return passed >= bound ? 0 : bound - passed;
}

}  // namespace

Connection::Connection(HANDLE pipe, bool serverEnd, DWORD peerPid, uint32_t serial, DeliveryPool& pool,
                       Limits limits, Deliver deliver, Report report)
    : pipe_(pipe),
      serverEnd_(serverEnd),
      peerPid_(peerPid),
      serial_(serial),
      pool_(pool),
      limits_(limits),
      deliver_(std::move(deliver)),
      report_(std::move(report)),
      stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      reader_(kMaxPayload) {
  readOv_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  writeOv_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

Connection::~Connection() {
  Drop("connection destroyed");
  Finish();
  for (HANDLE h : {stop_, readOv_.hEvent, writeOv_.hEvent})
    if (h) CloseHandle(h);
}

void Connection::Start() {
  if (!stop_ || !readOv_.hEvent || !writeOv_.hEvent) {
    Drop("no events for the connection");
    return;
  }
  if (!PostIo(&Connection::ReadWork)) Drop("no thread to read the connection");
}

void Connection::CountIo() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++ioWork_;
}

bool Connection::PostIo(void (Connection::*work)(), bool counted) {
  if (!counted) CountIo();
  std::shared_ptr<Connection> self = shared_from_this();
  bool posted = false;
  try {
    posted = pool_.PostIo([self, work] { ((*self).*work)(); });  // the work calls IoEnded
  } catch (const std::bad_alloc&) {
  }
  if (!posted) IoEnded();
  return posted;
}

void Connection::IoEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--ioWork_ == 0) ioDone_.notify_all();
}

size_t Connection::QueuedBytes() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return queue_.capacity() + inflight_.capacity();
}

VqResult Connection::Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload, uint32_t length) {
  if (dropped_) return kStatusPeerGone;
  const size_t frame = kFrameHeaderSize + length;
  Issue issued;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (dropped_) return kStatusPeerGone;
    const size_t need = queue_.size() + frame;
    // The limit counts the memory the buffers take, not only the frames.
    if (need + inflight_.capacity() > kMaxQueuedBytes) return kStatusQueueFull;
    if (need > queue_.capacity()) {
      const size_t grown = std::max(need, 2 * queue_.capacity());
      try {
        queue_.reserve(grown + inflight_.capacity() <= kMaxQueuedBytes ? grown : need);
      } catch (const std::bad_alloc&) {
        return kStatusQueueFull;
      }
    }
    const size_t at = queue_.size();
    queue_.resize(need);
    EncodeFrameHeader(FrameHeader{kind, id, type, length}, queue_.data() + at);
    if (length) std::memcpy(queue_.data() + at + kFrameHeaderSize, payload, length);
    if (writing_) return VQ_S_OK;  // goes out with the next write
    issued = IssueLocked();
    // Counted before the lock goes, so that Finish waits for the write.
    if (issued == Issue::Pending) CountIo();
  }
  if (issued == Issue::Pending && !PostIo(&Connection::WriteWork, true)) issued = Issue::Failed;
  if (issued == Issue::Failed) {
    Drop("writing to the peer failed");
    return kStatusPeerGone;
  }
  return VQ_S_OK;
}

Connection::Issue Connection::IssueLocked() {
  if (inflightDone_ == inflight_.size()) {
    if (queue_.empty()) return Issue::Done;
    inflight_.swap(queue_);
    inflightDone_ = 0;
    queue_.clear();
    if (queue_.capacity() > kKeptWriteBuffer) std::vector<uint8_t>().swap(queue_);
  }
  while (inflightDone_ < inflight_.size()) {
    DWORD put = 0;
    const DWORD length = static_cast<DWORD>(inflight_.size() - inflightDone_);
    if (!WriteFile(pipe_, inflight_.data() + inflightDone_, length, &put, &writeOv_)) {
      if (GetLastError() != ERROR_IO_PENDING) return Issue::Failed;
      writing_ = true;
      writeSince_ = Now();
      return Issue::Pending;
    }
    inflightDone_ += put;
  }
  inflight_.clear();
  inflightDone_ = 0;
  if (inflight_.capacity() > kKeptWriteBuffer) std::vector<uint8_t>().swap(inflight_);
  return Issue::Done;
}

void Connection::WriteWork() {
  WriteQueued();
  IoEnded();
}

// Waits for the write under way, then writes what was queued meanwhile, in
// one write, until nothing is left or a write stays unfinished too long.
void Connection::WriteQueued() {
  std::string failure;
  for (;;) {
    const DWORD left = Left(writeSince_.load(), limits_.drainMs);
    const HANDLE waits[2] = {writeOv_.hEvent, stop_};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, left);
    DWORD put = 0;
    if (woke != WAIT_OBJECT_0) {
      CancelIoEx(pipe_, &writeOv_);
      GetOverlappedResult(pipe_, &writeOv_, &put, TRUE);
      if (woke == WAIT_TIMEOUT)
        failure = "outgoing frames not taken by the peer within " + std::to_string(limits_.drainMs) + " ms";
      break;
    }
    if (!GetOverlappedResult(pipe_, &writeOv_, &put, FALSE)) {
      failure = "writing to the peer failed";
      break;
    }
    std::lock_guard<std::mutex> lock(writeMutex_);
    inflightDone_ += put;
    writing_ = false;
    writeSince_ = 0;
    if (dropped_) return;
    const Issue issued = IssueLocked();
    if (issued == Issue::Done) return;
    if (issued == Issue::Failed) {
      failure = "writing to the peer failed";
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    writing_ = false;
    writeSince_ = 0;
  }
  if (!failure.empty()) Drop(failure);
}

VqResult Connection::Request(uint32_t type, const uint8_t* payload, uint32_t length, uint32_t timeoutMs,
                             std::vector<uint8_t>& reply) {
  auto pending = std::make_shared<Pending>();
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropped_) return kStatusPeerGone;
    id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    pending_[id] = pending;
  }
  const VqResult posted = Post(FrameKind::Request, id, type, payload, length);
  std::unique_lock<std::mutex> lock(mutex_);
  if (posted == VQ_S_OK)
    pending->ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pending->done; });
  pending_.erase(id);
  if (posted != VQ_S_OK && !pending->done) return posted;
  if (!pending->done) {
    unanswered_ = true;
    return kStatusTimeout;
  }
  if (pending->status == VQ_S_OK) reply.swap(pending->reply);
  return pending->status;
}

void Connection::CompleteRequest(uint32_t id, std::vector<uint8_t> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  unanswered_ = false;
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // its sender stopped waiting
  it->second->reply.swap(reply);
  it->second->done = true;
  it->second->ready.notify_one();
}

bool Connection::QueueOneWay(const FrameHeader& header, std::vector<uint8_t> payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  oneWay_.emplace_back(header, std::move(payload));
  if (draining_) return false;
  draining_ = true;
  return true;
}

bool Connection::NextOneWay(FrameHeader& header, std::vector<uint8_t>& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (oneWay_.empty()) {
    draining_ = false;
    return false;
  }
  header = oneWay_.front().first;
  payload.swap(oneWay_.front().second);
  oneWay_.pop_front();
  return true;
}

void Connection::ForgetOneWay() {
  std::lock_guard<std::mutex> lock(mutex_);
  oneWay_.clear();
  draining_ = false;
}

bool Connection::Stalled(uint32_t stallMs) const {
  return Older(partialSince_.load(), stallMs) || Older(writeSince_.load(), stallMs);
}

void Connection::Drop(const std::string& reason) {
  if (dropped_.exchange(true)) return;
  if (stop_) SetEvent(stop_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : pending_) {
      entry.second->status = kStatusPeerGone;
      entry.second->done = true;
      entry.second->ready.notify_one();
    }
  }
  {
    // Any Post under way ends before this; later ones see the drop.
    std::lock_guard<std::mutex> lock(writeMutex_);
    std::vector<uint8_t>().swap(queue_);
  }
  if (report_) report_("dropped connection " + std::to_string(serial_) + " to pid " + std::to_string(peerPid_) + ": " + reason);
}

void Connection::Finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ioDone_.wait(lock, [this] { return ioWork_ == 0; });
  }
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (writing_) {  // nobody was left to wait for it
      DWORD put = 0;
      CancelIoEx(pipe_, &writeOv_);
      GetOverlappedResult(pipe_, &writeOv_, &put, TRUE);
      writing_ = false;
    }
    std::vector<uint8_t>().swap(inflight_);
  }
  if (serverEnd_) DisconnectNamedPipe(pipe_);
  CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
}

void Connection::ReadWork() {
  std::vector<Work> work;
  std::string failure;
  const bool stopped = ReadFrames(work, failure);
  if (!stopped) {
    if (!failure.empty())
      Drop(failure);
    else
      PostIo(&Connection::ReadWork);  // the next reader, while this thread delivers
  }
  IoEnded();  // from here on this thread delivers: Finish need not wait for it
  Hand(work);
}

// Reads until there is something to deliver or the connection fails; true
// when it was dropped meanwhile.
bool Connection::ReadFrames(std::vector<Work>& work, std::string& failure) {
  while (work.empty()) {
    size_t room = 0;
    uint8_t* at = reader_.Space(room);
    DWORD got = 0;
    if (!ReadFile(pipe_, at, static_cast<DWORD>(room), &got, &readOv_)) {
      const DWORD error = GetLastError();
      bool ok = false;
      if (error == ERROR_IO_PENDING) {
        DWORD left = INFINITE;
        if (const DWORD since = partialSince_.load()) left = Left(since, limits_.partialFrameMs);
        const HANDLE waits[2] = {readOv_.hEvent, stop_};
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, left);
        if (woke == WAIT_OBJECT_0) {
          ok = GetOverlappedResult(pipe_, &readOv_, &got, FALSE) != 0;
        } else {
          CancelIoEx(pipe_, &readOv_);
          ok = GetOverlappedResult(pipe_, &readOv_, &got, TRUE) != 0 && got > 0;
          if (!ok && woke == WAIT_TIMEOUT)
            failure = "frame not completed within " + std::to_string(limits_.partialFrameMs) + " ms";
          if (woke != WAIT_TIMEOUT) return true;
        }
      }
      if (!ok) {
        if (failure.empty())
          failure = reader_.Held() ? "peer went away in the middle of a frame" : "peer closed the pipe";
        break;
      }
    }
    reader_.Commit(got);
    bool took = false;
    for (;;) {
      Work next;
      FrameCheck why = FrameCheck::Ok;
      const FrameReader::Result result = reader_.Next(next.header, next.payload, why);
      if (result == FrameReader::Result::NeedMore) break;
      if (result == FrameReader::Result::Malformed) {
        failure = std::string("malformed frame (") + FrameCheckName(why) + ")";
        break;
      }
      took = true;
      if (next.header.kind == FrameKind::Reply) {
        CompleteRequest(next.header.id, std::move(next.payload));
      } else if (next.header.kind == FrameKind::Request) {
        work.push_back(std::move(next));
      } else if (QueueOneWay(next.header, std::move(next.payload))) {
        Work drain;
        drain.drain = true;
        work.push_back(std::move(drain));
      }
    }
    if (!failure.empty()) break;
    if (!reader_.Held())
      partialSince_ = 0;
    else if (took || !partialSince_.load())
      partialSince_ = Now();  // a new frame began
  }
  return false;
}

// Runs the last piece of work on this thread when a delivery slot is free,
// and posts the others.
void Connection::Hand(std::vector<Work>& work) {
  if (work.empty()) return;
  std::shared_ptr<Connection> self = shared_from_this();
  for (size_t i = 0; i < work.size(); ++i) {
    const bool last = i + 1 == work.size();
    if (last && pool_.BeginDelivery()) {
      RunWork(work[i]);
      pool_.EndDelivery();
      break;
    }
    auto item = std::make_shared<Work>(std::move(work[i]));
    bool posted = false;
    try {
      posted = pool_.PostDelivery([self, item] { self->RunWork(*item); });
    } catch (const std::bad_alloc&) {
    }
    if (posted) continue;
    if (item->drain)
      ForgetOneWay();
    else  // a request that cannot be delivered still gets its (empty) answer
      Post(FrameKind::Reply, item->header.id, item->header.type, nullptr, 0);
  }
}

void Connection::RunWork(Work& work) {
  std::shared_ptr<Connection> self = shared_from_this();
  if (!work.drain) {
    deliver_(self, work.header, work.payload);
    return;
  }
  FrameHeader header;
  std::vector<uint8_t> payload;
  while (NextOneWay(header, payload)) deliver_(self, header, payload);
}

}  // namespace relayhub
