// Stand-in for the peer-to-peer library VqMV.dll.
//
// Journal (VqMV.journal): "StartP2P_V1 callback=set result=1", "StopP2P",
// "status <name> <value>" for each status reported, and skipped commands.
//
// Commands (VqMV.commands), drained at the start of each call and by a poll
// thread once started, so a file written before the service starts is in
// force for StartP2P_V1:
//   start-result <value>                StartP2P_V1's result (default 1)
//   status-during-start <name> <value>  report this status from a thread of
//                                       the library while StartP2P_V1 runs,
//                                       before it returns
//   status <name> <value>               report a status from the library's
//                                       own thread once started
//   fault <Function> / overflow <Function>   fault inside that export's next call
//   fault-callback / overflow-callback       fault on the library's own thread
//   ("" is the empty name)
//
// StopP2P stops the library's threads, and the download stand-in's, before it
// returns; after it no status is ever reported.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "callback_thread.h"
#include "netfetch_standin.h"
#include "standin_journal.h"
#include "standin_noinline.h"
#include "standin_text.h"
#include "vq/vqmv.h"
#include "vq/sync.h"

int* volatile g_vqmvNullTarget = nullptr;
volatile unsigned g_vqmvDepth = 0;

extern "C" STANDIN_NOINLINE void VqMVWriteThroughNull() { *g_vqmvNullTarget = 1; }

extern "C" STANDIN_NOINLINE unsigned VqMVRecurseForever(unsigned depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  g_vqmvDepth = depth;
  // The test on a volatile keeps the compiler from proving the recursion endless.
  if (g_vqmvDepth == 0xFFFFFFFFu) return 0;
  return VqMVRecurseForever(depth + 1) + frame[0];
}

namespace {

class Machinery {
 public:
  static Machinery& Get() {
    // Never destroyed: the threads must not meet static destruction at exit.
    static Machinery* machinery = new Machinery;
    return *machinery;
  }

  int32_t Start(P2PStatusCallback callback) {
    feed_.Drain();
    int32_t result;
    std::vector<std::pair<std::string, int32_t>> duringStart;
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      result = startResult_;
      duringStart.swap(duringStart_);
      if (!stopped_) callback_ = callback;
    }
    journal_.Record(std::string("StartP2P_V1 callback=") + (callback ? "set" : "null") +
                    " result=" + std::to_string(result));
    FaultIfAsked("StartP2P_V1");
    // Reported from a thread of the library, and finished before the start
    // returns: the service sees them before its message loop runs.
    for (const auto& status : duringStart) {
      std::thread reporter([this, status] { Report(status.first, status.second); });
      reporter.join();
    }
    if (!stopped_) feed_.StartPolling();
    return result;
  }

  void Stop() {
    journal_.Record("StopP2P");
    feed_.Drain();
    FaultIfAsked("StopP2P");
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      stopped_ = true;
      callback_ = nullptr;
    }
    feed_.StopPolling();
    callbacks_.Stop();
    NetfetchStandinShutdown();
  }

 private:
  Machinery() : journal_("VqMV"), feed_("VqMV", [this](const std::string& line) { OnCommand(line); }) {}

  void FaultIfAsked(const std::string& function) {
    std::string fault;
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      if (faults_.erase(function)) fault = "fault";
      if (overflows_.erase(function)) fault = "overflow";
    }
    if (fault == "fault") VqMVWriteThroughNull();
    if (fault == "overflow") VqMVRecurseForever(0);
  }

  void Report(const std::string& name, int32_t status) {
    P2PStatusCallback callback;
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      callback = stopped_ ? nullptr : callback_;
    }
    if (!callback) {
      journal_.Record("status skipped: " + std::string(stopped_ ? "stopped" : "not started"));
      return;
    }
    journal_.Record("status " + name + " " + std::to_string(status));
    callback(name.c_str(), status);
  }

  void OnCommand(const std::string& line) {
    const std::vector<std::string> w = standin::SplitWords(line);
    if (w.empty()) return;
    uint32_t number = 0;
    std::lock_guard<vq::Mutex> lock(mutex_);
    if (w[0] == "start-result" && w.size() == 2 && standin::ParseNumber(w[1], number)) {
      startResult_ = static_cast<int32_t>(number);
    } else if (w[0] == "status-during-start" && w.size() == 3 && standin::ParseNumber(w[2], number)) {
      duringStart_.emplace_back(standin::TextWord(w[1]), static_cast<int32_t>(number));
    } else if (w[0] == "status" && w.size() == 3 && standin::ParseNumber(w[2], number)) {
      const std::string name = standin::TextWord(w[1]);
      const int32_t status = static_cast<int32_t>(number);
      PostUnlessStopped([this, name, status] { Report(name, status); });
    } else if (w[0] == "fault" && w.size() == 2) {
      faults_.insert(w[1]);
    } else if (w[0] == "overflow" && w.size() == 2) {
      overflows_.insert(w[1]);
    } else if (w[0] == "fault-callback") {
      PostUnlessStopped([] { VqMVWriteThroughNull(); });
    } else if (w[0] == "overflow-callback") {
      PostUnlessStopped([] { VqMVRecurseForever(0); });
    } else {
      journal_.Record("unknown command: " + line);
    }
  }

  // Called with mutex_ held.
  void PostUnlessStopped(std::function<void()> job) {
    if (stopped_) {
      journal_.Record("command skipped: stopped");
      return;
    }
    callbacks_.Post(std::move(job));
  }

  standin::Journal journal_;
  standin::CommandFeed feed_;
  vq::Mutex mutex_;
  int32_t startResult_ = 1;
  std::vector<std::pair<std::string, int32_t>> duringStart_;
  std::set<std::string> faults_;
  std::set<std::string> overflows_;
  P2PStatusCallback callback_ = nullptr;
  std::atomic<bool> stopped_{false};
  standin::CallbackThread callbacks_;
};

}  // namespace

int32_t StartP2P_V1(P2PStatusCallback callback) { return Machinery::Get().Start(callback); }

int32_t StopP2P() {
  Machinery::Get().Stop();
  return 0;
}
