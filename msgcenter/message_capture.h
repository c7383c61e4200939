// The recorder behind the link capture: every message the message center
// receives or sends becomes one record (capture_format.h), appended to a
// bounded pair of files. Off, it costs the message center one test of
// g_pCapture per message; on, an encoded copy and a locked write.
//
// Threads: Received, Replied and Sent from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include "vq/sync.h"
#include <string>

#include "capture_format.h"
#include "vq/callcenter.h"

namespace capture {

// Where the files go: the platform's side (capture_files_win.cpp), or a
// test's. Called under the recorder's lock only.
class Files {
 public:
  virtual ~Files() = default;
  // Creates a new, empty file and makes it the one Write appends to; its
  // name goes to *name. False when it cannot be created.
  virtual bool Create(std::string* name) = 0;
  // False when the write failed or wrote less than `length` bytes.
  virtual bool Write(const uint8_t* data, size_t length) = 0;
  // Cuts the open file back to its first `size` bytes; Write goes on there.
  virtual bool Truncate(uint64_t size) = 0;
  // Closes the file Write appends to.
  virtual void Close() = 0;
  virtual void Remove(const std::string& name) = 0;
  // Logs the last Create, Write or Truncate that failed, at the error level:
  // the call, its file and the system's reason.
  virtual void LogFailure() = 0;
};

// Default bound of one file; two files are kept.
constexpr uint32_t kDefaultFileLimit = 16u * 1024u * 1024u;

// Every file ends with a closing record (capture_format.h) when the
// recorder ends it: at the end of the capture, when it is full, when a write
// fails. A failed or short write is logged once; the file is cut back to its
// last whole record and closed, and the records that follow are dropped
// until a new file takes one whole, so a reader reaches every record that
// was kept. While calls fail, a new file is tried at most once a second (by
// the record that comes first after it), so a full disk costs the link
// almost nothing.
class Recorder {
 public:
  // fileLimit: a file that would grow past it (its closing record included)
  // is closed and the next started; a file always takes at least one record.
  // A monotonic clock in microseconds; tests pass their own.
  using Clock = uint64_t (*)();
  static uint64_t SteadyMicros();
  // Time between tries of a new file while calls fail.
  static constexpr uint64_t kRetryMicros = 1000000;

  Recorder(Files& files, uint32_t fileLimit, uint32_t processId, Clock clock = SteadyMicros);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A message from the client, taken as it arrives; Replied completes it
  // when its handler has returned.
  struct Pending {
    Record record;
    std::chrono::steady_clock::time_point began;
    uint8_t* replyBefore = nullptr;  // what the reply slots held before the handler
    uint32_t replyLengthBefore = 0;
  };
  void Received(const MessageDescriptor& descriptor, Pending* pending);
  void Replied(Pending& pending, const MessageDescriptor& descriptor, VqResult status);

  // A message to the client, once its send has returned.
  void Sent(uint32_t type, const uint8_t* payload, uint32_t payloadLength, bool request, VqResult status,
            const uint8_t* reply, uint32_t replyLength, std::chrono::steady_clock::time_point began,
            uint64_t beganMicros);

  // Appends one encoded record; public for tests of the rotation.
  void Append(const Record& record);

 private:
  bool StartFile() REQUIRES(lock_);
  void EndFile(CloseReason reason) REQUIRES(lock_);
  // After a failed file call: logs it unless this failure's first call was
  // logged already, and ends the open file at its last whole record.
  void Fail() REQUIRES(lock_);

  Files& files_;
  const uint32_t fileLimit_;
  const uint32_t processId_;
  const Clock clock_;
  vq::Mutex lock_;
  bool open_ GUARDED_BY(lock_) = false;
  bool failing_ GUARDED_BY(lock_) = false;          // from a failed call until a record is written again
  uint64_t retryAt_ GUARDED_BY(lock_) = 0;          // while failing_: the clock's time for the next new file
  uint64_t written_ GUARDED_BY(lock_) = 0;          // the open file's whole records, header included
  uint32_t records_ GUARDED_BY(lock_) = 0;          // message records in the open file
  std::deque<std::string> kept_ GUARDED_BY(lock_);  // the files kept, oldest first: at most two
};

// The service's recorder: set by start-up before the link exists when the
// configuration asks for a capture, cleared by shutdown after the message
// center is gone; null otherwise.
extern std::atomic<Recorder*> g_pCapture;

}  // namespace capture
