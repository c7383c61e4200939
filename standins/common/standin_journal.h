// What every stand-in shares: a journal of the calls it received, and a
// command file through which a test steers it.
//
//   %VQ_STANDIN_DIR%\<component>.journal   one line per call, appended
//   %VQ_STANDIN_DIR%\<component>.commands  lines a test appends; each line
//                                         steers one run (below)
//   %VQ_STANDIN_DIR%\<component>.commands.taken
//                                         how far the command file has been
//                                         taken, as a decimal byte offset
//   %VQ_STANDIN_DIR%\sequence.journal      every component's lines in the order
//                                         they were recorded, each as
//                                         "<ms> <component> <line>" (<ms>: a
//                                         monotonic millisecond clock), so
//                                         tests can check order and gaps
//                                         across components
//
// Without VQ_STANDIN_DIR the directory is the one the stand-in's module lies
// in.
//
// Journals stay out of the way of the calls they record: each file is opened
// once, on its first line, and kept open for appending only. Every line goes
// out in one write, so a reader sees it as soon as Record returns, and lines
// from several threads, modules and processes never interleave: each write
// lands whole at the file's end. An append-only handle alone promises that on
// Windows, but Wine finds the end and writes there in two steps, so a process
// appending in between lost its line's beginning under the next one. Record
// therefore also holds a lock shared by every process that journals into the
// same folder (a word in a named shared section) around its two writes. A
// holder that died is taken over; one that does not let go within two
// seconds (a process stopped in a debugger) is not waited for any longer:
// the line is written without the lock.
//
// Commands apply once. A stand-in takes the complete lines of its command
// file in order and moves the shared mark in <component>.commands.taken past
// each line before it runs it. A process begins where the mark stands when it
// first finds lines in the file, so:
//   - lines written while no process has the stand-in loaded (a test writes
//     them before it starts the service) steer the next process that loads
//     it, and no later one;
//   - lines written while a process runs steer that process, and every other
//     process of the same folder that is reading the file at the time;
//   - a line that makes its process crash is taken all the same, so the next
//     run does not crash again.
// A command file that shrank (rewritten by a test) is read again from its
// start. Checking for new lines costs one look at the size of the file, which
// the stand-in opens once (creating it empty when it is missing) and keeps
// open.
//
// A stand-in drains the command file at the start of each call it receives,
// so a command written before a request is in force for it, and a poll thread
// drains it every 20 ms for commands that act on their own (firing
// callbacks).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include "vq/sync.h"
#include <string>
#include <thread>
#include <vector>

namespace standin {

// The directory journals and command files live in.
std::string StandinDirectory();

// A file opened on the first append and kept open, appending only. Each
// Append is one write of the whole text.
class AppendOnlyFile {
 public:
  explicit AppendOnlyFile(std::string path);
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;
  // Not thread-safe: the caller serialises appends on one object.
  void Append(const std::string& text);

 private:
  std::string path_;
  void* handle_ = nullptr;  // HANDLE on Windows, FILE* elsewhere; null until opened
};

// The lock of one journal folder, shared by every process that journals
// into it; Record takes it around its writes.
class FolderLock {
 public:
  explicit FolderLock(const std::string& directory);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Blocks until the lock is held, or gives up after two seconds (Release
  // then does nothing).
  void Acquire();
  void Release();
  // The process id that holds the lock now, 0 when nobody does (or the lock
  // cannot be had at all).
  long Holder();

 private:
  bool Map();

  std::string name_;
  void* handle_ = nullptr;         // the shared section on Windows; null until first used
  volatile long* word_ = nullptr;  // its lock word: the holder's process id, or 0
  bool held_ = false;
};

class Journal {
 public:
  explicit Journal(const std::string& component);
  // Appends one line (a newline is added) to the component's journal and to
  // the sequence journal; thread-safe.
  void Record(const std::string& line);

 private:
  vq::Mutex mutex_;
  std::string component_;
  FolderLock folder_;
  AppendOnlyFile own_;
  AppendOnlyFile sequence_;
};

class CommandFile;

class CommandFeed {
 public:
  using Handler = std::function<void(const std::string& line)>;
  CommandFeed(const std::string& component, Handler handler);
  ~CommandFeed();
  // Runs every complete line added since the last drain, in order, taking
  // them as the header describes.
  void Drain();
  // Starts or stops the 20 ms poll thread. Stop joins it; never call it from
  // the handler.
  void StartPolling();
  void StopPolling();

 private:
  // Takes the complete lines from this process's offset (or, on the first
  // take, from the shared mark) up to the file's end, and moves the mark.
  std::vector<std::string> Take(unsigned long long size);

  std::recursive_mutex mutex_;
  std::string path_;
  std::string markPath_;
  std::unique_ptr<CommandFile> file_;
  Handler handler_;
  bool started_ = false;  // offset_ has been set from the shared mark
  unsigned long long offset_ = 0;
  std::atomic<bool> polling_{false};
  std::thread poller_;
};

// Splits a command line at spaces.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace standin
