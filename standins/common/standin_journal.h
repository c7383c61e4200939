// What every stand-in shares: a journal of the calls it received, and a
// command file through which a test steers it.
//
//   %VQ_STANDIN_DIR%\<component>.journal   one line per call, appended, flushed
//   %VQ_STANDIN_DIR%\<component>.commands  lines a test appends; the stand-in
//                                         runs each new line once
//   %VQ_STANDIN_DIR%\sequence.journal      every component's lines in the order
//                                         they were recorded, each as
//                                         "<ms> <component> <line>" (<ms>: a
//                                         monotonic millisecond clock), so
//                                         tests can check order and gaps
//                                         across components
//
// Without VQ_STANDIN_DIR the directory is the one the stand-in's module lies
// in. A stand-in drains the command file at the start of each call it
// receives, so a command written before a request is in force for it, and a
// poll thread drains it every 20 ms for commands that act on their own
// (firing callbacks).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

namespace standin {

// The directory journals and command files live in.
std::string StandinDirectory();

class Journal {
 public:
  explicit Journal(const std::string& component);
  // Appends one line (a newline is added); thread-safe.
  void Record(const std::string& line);

 private:
  std::mutex mutex_;
  std::string component_;
  std::string path_;
};

class CommandFeed {
 public:
  using Handler = std::function<void(const std::string& line)>;
  CommandFeed(const std::string& component, Handler handler);
  ~CommandFeed();
  // Runs every complete line added since the last drain, in order.
  void Drain();
  // Starts or stops the 20 ms poll thread. Stop joins it; never call it from
  // the handler.
  void StartPolling();
  void StopPolling();

 private:
  std::recursive_mutex mutex_;
  std::string path_;
  Handler handler_;
  unsigned long long offset_ = 0;
  std::atomic<bool> polling_{false};
  std::thread poller_;
};

// Splits a command line at spaces.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace standin
