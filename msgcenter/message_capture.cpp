#include "message_capture.h"

#include <cstring>
#include <new>

#include "common/breadcrumbs.h"
#include "vq/service_protocol.h"

namespace capture {

std::atomic<Recorder*> g_pCapture{nullptr};

namespace {

uint32_t MicrosSince(std::chrono::steady_clock::time_point began) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
  return elapsed < 0 ? 0 : elapsed > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsed);
}

// Only commands and events (types 1 and 2) begin with a code; the control
// messages carry none, whatever their payload holds.
void FillMessage(Record& record, uint32_t type, const uint8_t* payload, uint32_t length) {
  record.type = type;
  record.hasCode = (type == MSG_DOWNLOAD || type == MSG_PLAYBACK) && PayloadCode(payload, length, &record.code);
  if (payload && length) record.payload.assign(payload, payload + length);
}

// The slots' contents as bytes: the library may not have set them before
// the handler runs, so they are read without taking them for pointers.
template <typename T>
T Peek(const T* slot) {
  T value;
  std::memcpy(&value, slot, sizeof value);
  return value;
}

std::vector<uint8_t> ClosingRecord(CloseReason reason, uint32_t records) {
  Closing closing;
  closing.timeMicros = breadcrumbs::WallClockMicros();
  closing.reason = reason;
  closing.records = records;
  return EncodeClosing(closing);
}

}  // namespace

uint64_t Recorder::SteadyMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Recorder::Recorder(Files& files, uint32_t fileLimit, uint32_t processId, Clock clock)
    : files_(files), fileLimit_(fileLimit), processId_(processId), clock_(clock) {}

Recorder::~Recorder() {
  vq::Lock guard(lock_);
  if (open_) EndFile(CloseReason::kStopped);
}

void Recorder::Received(const MessageDescriptor& descriptor, Pending* pending) {
  pending->began = std::chrono::steady_clock::now();
  try {
    pending->record.timeMicros = breadcrumbs::WallClockMicros();
    pending->record.direction = Direction::kReceived;
    FillMessage(pending->record, descriptor.type, descriptor.payload,
                descriptor.payload ? descriptor.payloadLength : 0);
  } catch (const std::bad_alloc&) {
    pending->record.payload.clear();
  }
  pending->record.request = descriptor.replyBuffer && descriptor.replyLength;
  if (pending->record.request) {
    pending->replyBefore = Peek(descriptor.replyBuffer);
    pending->replyLengthBefore = Peek(descriptor.replyLength);
  }
}

void Recorder::Replied(Pending& pending, const MessageDescriptor& descriptor, VqResult status) {
  Record& record = pending.record;
  record.latencyMicros = MicrosSince(pending.began);
  record.status = status;
  if (record.request) {
    // The handler stored a reply when it changed the slots.
    uint8_t* buffer = Peek(descriptor.replyBuffer);
    const uint32_t length = Peek(descriptor.replyLength);
    record.hasReply = buffer && (buffer != pending.replyBefore || length != pending.replyLengthBefore);
    try {
      if (record.hasReply && length) record.reply.assign(buffer, buffer + length);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  Append(record);
}

void Recorder::Sent(uint32_t type, const uint8_t* payload, uint32_t payloadLength, bool request, VqResult status,
                    const uint8_t* reply, uint32_t replyLength, std::chrono::steady_clock::time_point began,
                    uint64_t beganMicros) {
  try {
    Record record;
    record.timeMicros = beganMicros;
    record.direction = Direction::kSent;
    FillMessage(record, type, payload, payloadLength);
    record.request = request;
    if (request) {
      record.status = status;
      record.latencyMicros = MicrosSince(began);
      record.hasReply = reply != nullptr;
      if (reply && replyLength) record.reply.assign(reply, reply + replyLength);
    }
    Append(record);
  } catch (const std::bad_alloc&) {
    // No memory for the copy: this message is missing from the capture.
  }
}

void Recorder::Append(const Record& record) {
  std::vector<uint8_t> bytes;
  try {
    bytes = EncodeRecord(record);
  } catch (const std::bad_alloc&) {
    return;
  }
  vq::Lock guard(lock_);
  if (open_ && records_ > 0 && written_ + bytes.size() + kClosingSize > fileLimit_) EndFile(CloseReason::kRotated);
  if (!open_) {
    if (failing_ && clock_() < retryAt_) return;  // dropped: a call failed a moment ago
    if (!StartFile()) return;
  }
  if (!files_.Write(bytes.data(), bytes.size())) {
    Fail();
    return;
  }
  written_ += bytes.size();
  ++records_;
  failing_ = false;
}

bool Recorder::StartFile() {
  std::string name;
  if (!files_.Create(&name)) {
    Fail();
    return false;
  }
  kept_.push_back(name);
  open_ = true;
  written_ = 0;
  records_ = 0;
  Header header;
  header.processId = processId_;
  header.startMicros = breadcrumbs::WallClockMicros();
  const std::vector<uint8_t> bytes = EncodeHeader(header);
  if (!files_.Write(bytes.data(), bytes.size())) {
    Fail();
    return false;
  }
  written_ = bytes.size();
  // Two files are kept: the one before and this one. An older file goes only
  // once this one has taken its header.
  while (kept_.size() > 2) {
    files_.Remove(kept_.front());
    kept_.pop_front();
  }
  return true;
}

void Recorder::EndFile(CloseReason reason) {
  const std::vector<uint8_t> bytes = ClosingRecord(reason, records_);
  if (!files_.Write(bytes.data(), bytes.size())) {
    Fail();
    return;
  }
  files_.Close();
  open_ = false;
}

void Recorder::Fail() {
  if (!failing_) files_.LogFailure();
  failing_ = true;
  retryAt_ = clock_() + kRetryMicros;
  if (!open_) return;
  open_ = false;
  if (records_ == 0) {
    // Nothing worth keeping: a header at most.
    files_.Close();
    files_.Remove(kept_.back());
    kept_.pop_back();
    return;
  }
  // Back to the last whole record, then say why the file ends there. The
  // space the torn record took may be enough for that; if not, the file ends
  // at its last record, as an abrupt end.
  if (files_.Truncate(written_)) {
    const std::vector<uint8_t> bytes = ClosingRecord(CloseReason::kWriteFailed, records_);
    if (!files_.Write(bytes.data(), bytes.size())) files_.Truncate(written_);
  }
  files_.Close();
}

}  // namespace capture
