#include "relay_connection_win.h"

#include <chrono>
#include <cstring>

#include "relayhub.h"

namespace relayhub {

Connection::Connection(HANDLE pipe, bool serverEnd, DWORD peerPid, uint32_t serial, Deliver deliver,
                       Report report)
    : pipe_(pipe),
      serverEnd_(serverEnd),
      peerPid_(peerPid),
      serial_(serial),
      deliver_(std::move(deliver)),
      report_(std::move(report)),
      stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      queued_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

Connection::~Connection() {
  if (reader_.joinable() || writer_.joinable()) {
    Drop("connection destroyed");
    Finish();
  }
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  CloseHandle(stop_);
  CloseHandle(queued_);
}

void Connection::Start() {
  if (!stop_ || !queued_) {
    Drop("no events for the connection");
    return;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  writer_ = std::thread([this] { WriteLoop(); });
}

VqResult Connection::Post(FrameKind kind, uint32_t id, uint32_t type, const uint8_t* payload, uint32_t length) {
  if (dropped_) return kStatusPeerGone;
  std::vector<uint8_t> frame;
  try {
    frame.resize(kFrameHeaderSize + length);
  } catch (const std::bad_alloc&) {
    return kStatusQueueFull;
  }
  EncodeFrameHeader(FrameHeader{kind, id, type, length}, frame.data());
  if (length) std::memcpy(frame.data() + kFrameHeaderSize, payload, length);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queuedBytes_ + frame.size() > kMaxQueuedBytes) return kStatusQueueFull;
    queuedBytes_ += frame.size();
    outgoing_.push_back(std::move(frame));
  }
  SetEvent(queued_);
  return dropped_ ? kStatusPeerGone : VQ_S_OK;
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
  if (!pending->done) return kStatusTimeout;
  if (pending->status == VQ_S_OK) reply.swap(pending->reply);
  return pending->status;
}

void Connection::CompleteRequest(uint32_t id, std::vector<uint8_t> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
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
    outgoing_.clear();
    queuedBytes_ = 0;
  }
  if (report_) report_("dropped connection " + std::to_string(serial_) + " to pid " + std::to_string(peerPid_) + ": " + reason);
}

void Connection::Finish() {
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  if (pipe_ != INVALID_HANDLE_VALUE) {
    if (serverEnd_) DisconnectNamedPipe(pipe_);
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }
}

bool Connection::ReadExact(uint8_t* buffer, uint32_t length, OVERLAPPED& ov) {
  uint32_t done = 0;
  while (done < length) {
    ResetEvent(ov.hEvent);
    DWORD got = 0;
    if (!ReadFile(pipe_, buffer + done, length - done, &got, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      const HANDLE waits[2] = {ov.hEvent, stop_};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_, &ov);
        GetOverlappedResult(pipe_, &ov, &got, TRUE);
        return false;
      }
    }
    if (!GetOverlappedResult(pipe_, &ov, &got, TRUE) || got == 0) return false;
    done += got;
  }
  return true;
}

bool Connection::WriteAll(const uint8_t* buffer, uint32_t length, OVERLAPPED& ov) {
  uint32_t done = 0;
  while (done < length) {
    ResetEvent(ov.hEvent);
    DWORD put = 0;
    if (!WriteFile(pipe_, buffer + done, length - done, &put, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      const HANDLE waits[2] = {ov.hEvent, stop_};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_, &ov);
        GetOverlappedResult(pipe_, &ov, &put, TRUE);
        return false;
      }
    }
    if (!GetOverlappedResult(pipe_, &ov, &put, TRUE) || put == 0) return false;
    done += put;
  }
  return true;
}

void Connection::ReadLoop() {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) {
    Drop("no event for reading");
    return;
  }
  std::string reason = "peer closed the pipe";
  for (;;) {
    uint8_t raw[kFrameHeaderSize];
    if (!ReadExact(raw, kFrameHeaderSize, ov)) break;
    FrameHeader header;
    const FrameCheck check = DecodeFrameHeader(raw, kMaxPayload, header);
    if (check != FrameCheck::Ok) {
      reason = std::string("malformed frame (") + FrameCheckName(check) + ")";
      break;
    }
    std::vector<uint8_t> payload;
    try {
      payload.resize(header.length);
    } catch (const std::bad_alloc&) {
      reason = "no memory for a frame";
      break;
    }
    if (header.length && !ReadExact(payload.data(), header.length, ov)) {
      reason = "peer went away in the middle of a frame";
      break;
    }
    if (header.kind == FrameKind::Reply)
      CompleteRequest(header.id, std::move(payload));
    else
      deliver_(shared_from_this(), header, std::move(payload));
  }
  CloseHandle(ov.hEvent);
  Drop(reason);
}

void Connection::WriteLoop() {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) {
    Drop("no event for writing");
    return;
  }
  for (;;) {
    const HANDLE waits[2] = {stop_, queued_};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    std::deque<std::vector<uint8_t>> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(outgoing_);
    }
    bool failed = false;
    for (const auto& frame : batch) {
      if (!WriteAll(frame.data(), static_cast<uint32_t>(frame.size()), ov)) {
        failed = true;
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Drop may have emptied the count while this batch was on its way.
      queuedBytes_ = queuedBytes_ >= frame.size() ? queuedBytes_ - frame.size() : 0;
    }
    if (failed) {
      Drop("writing to the peer failed");
      break;
    }
  }
  CloseHandle(ov.hEvent);
}

}  // namespace relayhub
