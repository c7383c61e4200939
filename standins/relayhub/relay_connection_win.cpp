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
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (dropped_) return kStatusPeerGone;
    const size_t need = queue_.size() + frame;
    // The limit counts the memory the buffers take, not only the frames.
    if (need + inflight_.capacity() > kMaxQueuedBytes) return kStatusQueueFull;
    if (need > queue_.capacity()) {
      // Doubling, but never past the limit.
      const size_t most = static_cast<size_t>(kMaxQueuedBytes) - inflight_.capacity();
      try {
        queue_.reserve(std::max(need, std::min(2 * queue_.capacity(), most)));
      } catch (const std::bad_alloc&) {
        return kStatusQueueFull;
      }
    }
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(FrameHeader{kind, id, type, length}, header);
    queue_.insert(queue_.end(), header, header + kFrameHeaderSize);
    if (length) queue_.insert(queue_.end(), payload, payload + length);
    if (writing_) return VQ_S_OK;  // the thread writing now takes it along
    writing_ = true;
    inflight_.swap(queue_);
    queue_.clear();
    inflightDone_ = 0;
    CountIo();  // so that Finish waits for this write
  }
  std::string failure;
  if (WriteOut(failure)) {
    if (!PostIo(&Connection::WriteWork, true)) Drop("no thread to finish a write");
  } else {
    IoEnded();
    if (!failure.empty()) {
      Drop(failure);
      return kStatusPeerGone;
    }
  }
  return VQ_S_OK;
}

// On the thread that set writing_: writes inflight_, then whatever other
// threads queued meanwhile, all of it in one write each time. True when a
// write is left under way, for WriteWork to wait for.
bool Connection::WriteOut(std::string& failure) {
  for (;;) {
    // Only the writing thread touches inflight_'s bytes.
    while (inflightDone_ < inflight_.size()) {
      DWORD put = 0;
      const DWORD length = static_cast<DWORD>(inflight_.size() - inflightDone_);
      if (!WriteFile(pipe_, inflight_.data() + inflightDone_, length, &put, &writeOv_)) {
        if (GetLastError() == ERROR_IO_PENDING) {
          writeSince_ = Now();
          return true;
        }
        failure = "writing to the peer failed";
        std::lock_guard<std::mutex> lock(writeMutex_);
        writing_ = false;
        return false;
      }
      inflightDone_ += put;
    }
    std::lock_guard<std::mutex> lock(writeMutex_);
    inflight_.clear();
    inflightDone_ = 0;
    if (inflight_.capacity() > kKeptWriteBuffer) std::vector<uint8_t>().swap(inflight_);
    if (dropped_ || queue_.empty()) {
      writing_ = false;
      return false;
    }
    inflight_.swap(queue_);
  }
}

void Connection::WriteWork() {
  std::string failure;
  for (;;) {
    const DWORD left = Left(writeSince_.load(), limits_.drainMs);
    const HANDLE waits[2] = {writeOv_.hEvent, stop_};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, left);
    DWORD put = 0;
    bool done = woke == WAIT_OBJECT_0;
    if (!done) {
      CancelIoEx(pipe_, &writeOv_);
      GetOverlappedResult(pipe_, &writeOv_, &put, TRUE);
      if (woke == WAIT_TIMEOUT)
        failure = "outgoing frames not taken by the peer within " + std::to_string(limits_.drainMs) + " ms";
    } else if (!GetOverlappedResult(pipe_, &writeOv_, &put, FALSE)) {
      failure = "writing to the peer failed";
      done = false;
    }
    writeSince_ = 0;
    if (!done) {
      std::lock_guard<std::mutex> lock(writeMutex_);
      writing_ = false;
      break;
    }
    inflightDone_ += put;
    // WriteOut ends the writing itself when it returns false.
    if (!WriteOut(failure)) break;
  }
  if (!failure.empty()) Drop(failure);
  IoEnded();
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
