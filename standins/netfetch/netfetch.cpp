// Stand-in for the download engine netfetch.dll.
//
// Journal (netfetch.journal), one line per call:
//   StartVQMV first="" second=""
//   StartDown sign=1,2 text1="a" number1=3 number2=4 number3=5 observer=set flag=1 text2="b"
//   StopDown sign=1,2 observer=set text="x"
//   DelRes sign=1,2 observer=null
//   GetResInfo sign=1,2 outNumber=0 outText="" text="x"     (out-values as found on entry)
//   StopAll
//   SetSysMsgWnd window=4660
//   CallEx length=3 fnv=XXXXXXXX data=616263                 (data: the first 32 bytes)
//   fired <slot> ... / fire skipped: no observer / fire skipped: shut down
//
// Commands (netfetch.commands):
//   result <Function> <value>     the function's result from now on (default 0)
//   resinfo <number> [<text>]     GetResInfo's out-number and out-text
//   fire 1 <f,s> <text> <value>   call the observer's events from the engine's
//   fire 2 <f,s>                  own thread; the observer is the one last
//   fire 3 <f,s> <value>          passed to StartDown, StopDown or DelRes
//   fire 4 <f,s> <v1> <v2> <v3>
//   fire 5 <f,s>
//   fire 6 <f,s> <f,s> <text>     ("" is the empty text)
//   fault <Function> / overflow <Function>   fault inside that function's next call
//   fault-callback / overflow-callback       fault on the engine's own thread
//
// StopAll and NetfetchStandinShutdown stop the engine's threads before they
// return; after the shutdown no observer is ever called again.
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "callback_thread.h"
#include "netfetch_standin.h"
#include "standin_journal.h"
#include "standin_noinline.h"
#include "standin_text.h"
#include "vq/hex_text.h"
#include "vq/netfetch.h"
#include "vq/sync.h"

// Faults on demand, for the crash tests. Named so that a backtrace says where
// the fault was made; the null pointer is read from a volatile so the
// compiler cannot see it and must emit a real write.
int* volatile g_netfetchNullTarget = nullptr;
volatile unsigned g_netfetchDepth = 0;

extern "C" STANDIN_NOINLINE void NetfetchWriteThroughNull() { *g_netfetchNullTarget = 1; }

extern "C" STANDIN_NOINLINE unsigned NetfetchRecurseForever(unsigned depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  g_netfetchDepth = depth;
  // The test on a volatile keeps the compiler from proving the recursion endless.
  if (g_netfetchDepth == 0xFFFFFFFFu) return 0;
  return NetfetchRecurseForever(depth + 1) + frame[0];
}

namespace {

std::string SignText(const Sign* sign) {
  if (!sign) return "null";
  return std::to_string(sign->first) + "," + std::to_string(sign->second);
}

bool ParseSign(const std::string& word, Sign& sign) {
  const size_t comma = word.find(',');
  if (comma == std::string::npos) return false;
  return standin::ParseNumber(word.substr(0, comma), sign.first) &&
         standin::ParseNumber(word.substr(comma + 1), sign.second);
}

const char* ObserverText(const P2PObserver* observer) { return observer ? "set" : "null"; }

class Engine {
 public:
  static Engine& Get() {
    // Never destroyed: the threads must not meet static destruction at exit.
    static Engine* engine = new Engine;
    return *engine;
  }

  // Every export starts here: journal the call, run new commands, keep the
  // poll thread going, and make a fault that was asked for this function.
  void Enter(const std::string& function, const std::string& line) {
    journal_.Record(line);
    feed_.Drain();
    {
      std::lock_guard<vq::Mutex> lock(lifecycle_);
      if (!shutDown_) feed_.StartPolling();
    }
    std::string fault;
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      if (faults_.erase(function)) fault = "fault";
      if (overflows_.erase(function)) fault = "overflow";
    }
    if (fault == "fault") NetfetchWriteThroughNull();
    if (fault == "overflow") NetfetchRecurseForever(0);
  }

  int32_t Result(const std::string& function) {
    std::lock_guard<vq::Mutex> lock(mutex_);
    auto it = results_.find(function);
    return it == results_.end() ? 0 : it->second;
  }

  void ResInfo(uint32_t& number, std::string& text) {
    std::lock_guard<vq::Mutex> lock(mutex_);
    number = resNumber_;
    text = resText_;
  }

  void KeepObserver(P2PObserver* observer) { observer_ = observer; }
  void Record(const std::string& line) { journal_.Record(line); }

  // Stops both threads; when this returns, no observer call runs.
  void StopThreads() {
    std::lock_guard<vq::Mutex> lock(lifecycle_);
    feed_.StopPolling();
    callbacks_.Stop();
  }

  void ShutDown() {
    shutDown_ = true;
    observer_ = nullptr;
    StopThreads();
  }

  void StopAllDownloads() {
    observer_ = nullptr;
    StopThreads();
  }

 private:
  Engine() : journal_("netfetch"), feed_("netfetch", [this](const std::string& line) { OnCommand(line); }) {}

  void OnCommand(const std::string& line) {
    const std::vector<std::string> w = standin::SplitWords(line);
    if (w.empty()) return;
    uint32_t number = 0;
    std::lock_guard<vq::Mutex> lock(mutex_);
    if (w[0] == "result" && w.size() == 3 && standin::ParseNumber(w[2], number)) {
      results_[w[1]] = static_cast<int32_t>(number);
    } else if (w[0] == "resinfo" && w.size() >= 2 && standin::ParseNumber(w[1], number)) {
      resNumber_ = number;
      resText_ = w.size() >= 3 ? standin::TextWord(w[2]) : std::string();
    } else if (w[0] == "fault" && w.size() == 2) {
      faults_.insert(w[1]);
    } else if (w[0] == "overflow" && w.size() == 2) {
      overflows_.insert(w[1]);
    } else if (w[0] == "fault-callback") {
      PostUnlessShutDown([] { NetfetchWriteThroughNull(); });
    } else if (w[0] == "overflow-callback") {
      PostUnlessShutDown([] { NetfetchRecurseForever(0); });
    } else if (w[0] == "fire") {
      PostUnlessShutDown([this, w] { Fire(w); });
    } else {
      journal_.Record("unknown command: " + line);
    }
  }

  void PostUnlessShutDown(std::function<void()> job) {
    if (shutDown_) {
      journal_.Record("command skipped: shut down");
      return;
    }
    callbacks_.Post(std::move(job));
  }

  // On the engine's own thread.
  void Fire(const std::vector<std::string>& w) {
    if (shutDown_) {
      journal_.Record("fire skipped: shut down");
      return;
    }
    P2PObserver* observer = observer_.load();
    if (!observer) {
      journal_.Record("fire skipped: no observer");
      return;
    }
    Sign first, second;
    uint32_t v[3] = {0, 0, 0};
    const std::string slot = w.size() >= 2 ? w[1] : "";
    bool ok = w.size() >= 3 && ParseSign(w[2], first);
    std::string text;
    if (ok && slot == "1" && w.size() == 5 && standin::ParseNumber(w[4], v[0])) {
      text = standin::TextWord(w[3]);
      observer->OnDownloadEvent1(first, text.c_str(), v[0]);
    } else if (ok && slot == "2" && w.size() == 3) {
      observer->OnDownloadEvent2(first);
    } else if (ok && slot == "3" && w.size() == 4 && standin::ParseNumber(w[3], v[0])) {
      observer->OnDownloadEvent3(first, v[0]);
    } else if (ok && slot == "4" && w.size() == 6 && standin::ParseNumber(w[3], v[0]) &&
               standin::ParseNumber(w[4], v[1]) && standin::ParseNumber(w[5], v[2])) {
      observer->OnDownloadEvent4(first, v[0], v[1], v[2]);
    } else if (ok && slot == "5" && w.size() == 3) {
      observer->OnDownloadEvent5(first);
    } else if (ok && slot == "6" && w.size() == 5 && ParseSign(w[3], second)) {
      text = standin::TextWord(w[4]);
      observer->OnDownloadEvent6(first, second, text.c_str());
    } else {
      ok = false;
    }
    std::string line;
    for (size_t i = 1; i < w.size(); ++i) line += " " + w[i];
    journal_.Record((ok ? "fired" : "bad fire:") + line);
  }

  standin::Journal journal_;
  standin::CommandFeed feed_;
  vq::Mutex mutex_;
  // Held while the poll thread is started or stopped: calls arrive on
  // several delivery threads at once.
  vq::Mutex lifecycle_;
  std::map<std::string, int32_t> results_;
  uint32_t resNumber_ = 0;
  std::string resText_;
  std::set<std::string> faults_;
  std::set<std::string> overflows_;
  std::atomic<P2PObserver*> observer_{nullptr};
  std::atomic<bool> shutDown_{false};
  standin::CallbackThread callbacks_;
};

uint32_t Fnv1a(const uint8_t* bytes, uint32_t length) {
  uint32_t hash = 2166136261u;
  for (uint32_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

}  // namespace

int32_t StartDown(Sign* sign, const char* text1, uint32_t* number1, uint32_t number2, uint32_t number3,
                  P2PObserver* observer, bool flag, const char* text2) {
  std::ostringstream line;
  line << "StartDown sign=" << SignText(sign) << " text1=" << standin::Quoted(text1)
       << " number1=" << (number1 ? std::to_string(*number1) : std::string("null")) << " number2=" << number2
       << " number3=" << number3 << " observer=" << ObserverText(observer) << " flag=" << (flag ? 1 : 0)
       << " text2=" << standin::Quoted(text2);
  Engine& engine = Engine::Get();
  engine.Enter("StartDown", line.str());
  engine.KeepObserver(observer);
  return engine.Result("StartDown");
}

int32_t StopDown(Sign* sign, P2PObserver* observer, const char* text) {
  Engine& engine = Engine::Get();
  engine.Enter("StopDown", "StopDown sign=" + SignText(sign) + " observer=" + ObserverText(observer) +
                               " text=" + standin::Quoted(text));
  engine.KeepObserver(observer);
  return engine.Result("StopDown");
}

int32_t DelRes(Sign* sign, P2PObserver* observer) {
  Engine& engine = Engine::Get();
  engine.Enter("DelRes", "DelRes sign=" + SignText(sign) + " observer=" + ObserverText(observer));
  engine.KeepObserver(observer);
  return engine.Result("DelRes");
}

int32_t GetResInfo(Sign* sign, uint32_t* outNumber, std::string& outText, const char* text) {
  Engine& engine = Engine::Get();
  engine.Enter("GetResInfo", "GetResInfo sign=" + SignText(sign) +
                                 " outNumber=" + (outNumber ? std::to_string(*outNumber) : std::string("null")) +
                                 " outText=" + standin::Quoted(outText.c_str()) + " text=" + standin::Quoted(text));
  uint32_t number = 0;
  std::string info;
  engine.ResInfo(number, info);
  if (outNumber) *outNumber = number;
  outText = info;
  return engine.Result("GetResInfo");
}

int32_t StopAll() {
  Engine& engine = Engine::Get();
  engine.Enter("StopAll", "StopAll");
  engine.StopAllDownloads();
  return engine.Result("StopAll");
}

int32_t SetSysMsgWnd(uint32_t window) {
  Engine& engine = Engine::Get();
  engine.Enter("SetSysMsgWnd", "SetSysMsgWnd window=" + std::to_string(window));
  return engine.Result("SetSysMsgWnd");
}

int32_t CallEx(void* block, uint32_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  char fnv[16];
  std::snprintf(fnv, sizeof fnv, "%08X", bytes ? Fnv1a(bytes, length) : 0u);
  Engine& engine = Engine::Get();
  engine.Enter("CallEx", "CallEx length=" + std::to_string(length) + " block=" + (bytes ? "set" : "null") +
                             " fnv=" + fnv +
                             " data=" + (bytes ? vq::HexText(bytes, length < 32 ? length : 32) : std::string()));
  return engine.Result("CallEx");
}

int32_t StartVQMV(const char* first, const char* second) {
  Engine& engine = Engine::Get();
  engine.Enter("StartVQMV", "StartVQMV first=" + standin::Quoted(first) + " second=" + standin::Quoted(second));
  return engine.Result("StartVQMV");
}

void NetfetchStandinShutdown() {
  Engine& engine = Engine::Get();
  engine.Record("shutdown");
  engine.ShutDown();
}
