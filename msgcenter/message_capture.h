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
  virtual bool Write(const uint8_t* data, size_t length) = 0;
  // Closes the file Write appends to.
  virtual void Close() = 0;
  virtual void Remove(const std::string& name) = 0;
};

// Default bound of one file; two files are kept.
constexpr uint32_t kDefaultFileLimit = 16u * 1024u * 1024u;

class Recorder {
 public:
  // fileLimit: a file that would grow past it is closed and the next
  // started; a file always takes at least one record.
  Recorder(Files& files, uint32_t fileLimit, uint32_t processId);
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
  void Sent(uint32_t type, const uint8_t* payload, uint32_t payloadLength, bool request,
            VqResult status, const uint8_t* reply, uint32_t replyLength,
            std::chrono::steady_clock::time_point began, uint64_t beganMicros);

  // Appends one encoded record; public for tests of the rotation.
  void Append(const Record& record);

 private:
  bool StartFile() REQUIRES(lock_);

  Files& files_;
  const uint32_t fileLimit_;
  const uint32_t processId_;
  vq::Mutex lock_;
  bool open_ GUARDED_BY(lock_) = false;
  bool failed_ GUARDED_BY(lock_) = false;  // a file could not be made: recording stops
  uint64_t written_ GUARDED_BY(lock_) = 0;
  std::string current_ GUARDED_BY(lock_);
  std::string previous_ GUARDED_BY(lock_);
};

// The service's recorder: set by start-up before the link exists when the
// configuration asks for a capture, cleared by shutdown after the message
// center is gone; null otherwise.
extern std::atomic<Recorder*> g_pCapture;

}  // namespace capture
