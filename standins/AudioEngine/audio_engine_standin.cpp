// Stand-in for the playback engine AudioEngine.dll. It does no playback: it
// records every call it receives in AudioEngine.journal, answers with the
// results a test sets, and calls the bridge's callbacks when a test asks.
//
// Command lines (AudioEngine.commands):
//   result <Operation> <value>     result of an operation from now on (default 0)
//   mediainfo none                 QueryMediaInfo and `fire 6` give no object
//   mediainfo <field>=<value> ...  getter results of the media information object:
//                                  word<N>=, flag2=, block3=<hex>, percent20=,
//                                  second20=, list16=1,2,3 | list16=null,
//                                  count16=<n> (default: the list's size),
//                                  text<N>=<text> | text<N>=repeat:<char>:<n>
//                                  (n bytes, no NUL when n >= the buffer)
//   fire <slot> [args...]          calls callback slot 0..19 on the callback
//                                  thread; slot 6 takes "null" or the object,
//                                  slot 10 takes four values and a text
//   fire-repeat <count> <slot> [args...]
//                                  calls the slot count times in a row on the
//                                  callback thread, as fast as it can, and
//                                  journals one "fired-repeat" line after the last
//   fire-paced <count> <interval_us> <slot> [args...]
//                                  calls the slot count times on the callback
//                                  thread, one call every interval_us
//                                  microseconds (as near as the sleep allows),
//                                  and journals one "fired-paced" line after the last
//   In the arguments of fire, fire-repeat and fire-paced, "qpc" stands for
//   the low 32 bits of QueryPerformanceCounter taken just before each call,
//   a machine-wide clock a receiver can compare with its own; "qpc-first"
//   for the same taken before the first call only, and 0 in the later ones
//   (a run timed from its first call pays no clock reading per call).
//   hold <Operation> <ms>          every later call of the operation waits ms
//                                  milliseconds before it returns its result
//                                  (journaled on entry); 0 ends the hold
//   fault <Operation>              the next call of the operation writes through null
//   overflow <Operation>           the next call of the operation overflows the stack
//   fault-callback                 the callback thread writes through null
//   overflow-callback              the callback thread overflows its stack
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "callback_thread.h"
#include "standin_journal.h"
#include "standin_noinline.h"
#include "vq/audio_engine.h"
#include "vq/hex_text.h"
#include "vq/sync.h"

namespace {

const char kComponent[] = "AudioEngine";

standin::Journal& Log() {
  static standin::Journal* journal = new standin::Journal(kComponent);  // outlives DLL detach
  return *journal;
}

uint32_t ParseNumber(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// Bytes in the journal: lower-case hex digits, no separators.
std::string HexOf(const uint8_t* data, size_t length) { return vq::HexText(data, length, vq::HexCase::kLower); }

std::vector<uint8_t> ParseHexBytes(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

uint32_t Fnv1a(const uint8_t* data, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

}  // namespace

// ---- deliberate crashes, named so a dump's backtrace shows where ----

static int* volatile g_nullTarget = nullptr;
static volatile bool g_neverTrue = false;

extern "C" STANDIN_NOINLINE void StandinFaultInOperation() { *g_nullTarget = 0x0BAD; }
extern "C" STANDIN_NOINLINE void StandinFaultOnCallbackThread() { *g_nullTarget = 0x0BAD; }

// A frame below a page: a larger one makes the compiler probe the stack in a
// helper without debug information, where the fault would then land.
extern "C" STANDIN_NOINLINE int StandinOverflowStack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_neverTrue) return frame[0];
  return StandinOverflowStack(depth + 1) + frame[0];
}
extern "C" STANDIN_NOINLINE void StandinOverflowInOperation() { StandinOverflowStack(0); }
extern "C" STANDIN_NOINLINE void StandinOverflowOnCallbackThread() { StandinOverflowStack(0); }

namespace {

// ---- the media information object ----

class StandinMediaInfo : public IMediaInfo {
 public:
  // Applies one "field=value" word; false for an unknown field.
  bool Set(const std::string& word) {
    std::lock_guard<vq::Mutex> lock(mutex_);
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    const std::string field = word.substr(0, eq), value = word.substr(eq + 1);
    if (field.compare(0, 4, "word") == 0) {
      const unsigned n = ParseNumber(field.substr(4));
      if (n >= 22) return false;
      words_[n] = ParseNumber(value);
    } else if (field == "flag2") {
      flag_ = static_cast<uint8_t>(ParseNumber(value));
    } else if (field == "block3") {
      std::memset(block_, 0, sizeof block_);
      std::vector<uint8_t> bytes = ParseHexBytes(value);
      std::memcpy(block_, bytes.data(), bytes.size() < 56 ? bytes.size() : 56);
    } else if (field == "percent20") {
      percent_ = ParseNumber(value);
    } else if (field == "second20") {
      second_ = ParseNumber(value);
    } else if (field == "list16") {
      list_.clear();
      listSet_ = value != "null";
      if (listSet_) {
        for (const std::string& item : standin::SplitWords(ReplaceCommas(value))) list_.push_back(ParseNumber(item));
      }
      count_ = static_cast<uint32_t>(list_.size());
    } else if (field == "count16") {
      count_ = ParseNumber(value);
      if (count_ > list_.size()) list_.resize(count_);  // the engine never points past its list
    } else if (field.compare(0, 4, "text") == 0) {
      const unsigned n = ParseNumber(field.substr(4));
      if (n < 6 || n > 9) return false;
      texts_[n] = ExpandText(value);
    } else {
      return false;
    }
    return true;
  }

  uint32_t Reserved0() override { return Get("Reserved0", 0); }
  uint32_t GetWord1() override { return Get("GetWord1", words_[1]); }
  uint8_t GetFlag2() override { return static_cast<uint8_t>(Get("GetFlag2", flag_)); }
  void GetBlock3(uint8_t* block56) override {
    Get("GetBlock3", 0);
    std::lock_guard<vq::Mutex> lock(mutex_);
    std::memcpy(block56, block_, sizeof block_);
  }
  uint32_t GetWord4() override { return Get("GetWord4", words_[4]); }
  uint32_t GetWord5() override { return Get("GetWord5", words_[5]); }
  void GetText6(char* b, uint32_t c) override { Text(6, b, c); }
  void GetText7(char* b, uint32_t c) override { Text(7, b, c); }
  void GetText8(char* b, uint32_t c) override { Text(8, b, c); }
  void GetText9(char* b, uint32_t c) override { Text(9, b, c); }
  uint32_t GetWord10() override { return Get("GetWord10", words_[10]); }
  uint32_t GetWord11() override { return Get("GetWord11", words_[11]); }
  uint32_t GetWord12() override { return Get("GetWord12", words_[12]); }
  uint32_t GetWord13() override { return Get("GetWord13", words_[13]); }
  uint32_t GetWord14() override { return Get("GetWord14", words_[14]); }
  uint32_t GetWord15() override { return Get("GetWord15", words_[15]); }
  void GetList16(const uint32_t** items, uint32_t* count) override {
    Get("GetList16", 0);
    std::lock_guard<vq::Mutex> lock(mutex_);
    if (listSet_) *items = list_.data();
    *count = count_;
  }
  uint32_t GetWord17() override { return Get("GetWord17", words_[17]); }
  uint32_t Reserved18() override { return Get("Reserved18", 0); }
  uint32_t GetWord19() override { return Get("GetWord19", words_[19]); }
  void GetPercent20(uint32_t* percent, uint32_t* second) override {
    Get("GetPercent20", 0);
    std::lock_guard<vq::Mutex> lock(mutex_);
    *percent = percent_;
    *second = second_;
  }
  uint32_t GetWord21() override { return Get("GetWord21", words_[21]); }

 private:
  static std::string ReplaceCommas(std::string text) {
    for (char& ch : text)
      if (ch == ',') ch = ' ';
    return text;
  }
  static std::string ExpandText(const std::string& value) {
    // repeat:<char>:<count>
    if (value.compare(0, 7, "repeat:") == 0 && value.size() >= 10 && value[8] == ':')
      return std::string(ParseNumber(value.substr(9)), value[7]);
    return value;
  }
  uint32_t Get(const char* getter, uint32_t value) {
    Log().Record(std::string("MediaInfo ") + getter);
    return value;
  }
  void Text(int n, char* buffer, uint32_t capacity) {
    Get(("GetText" + std::to_string(n)).c_str(), 0);
    std::lock_guard<vq::Mutex> lock(mutex_);
    const std::string& text = texts_[n];
    // Like a getter that fills the whole buffer: the NUL only when it fits.
    const size_t count = text.size() < capacity ? text.size() : capacity;
    std::memcpy(buffer, text.data(), count);
    if (count < capacity) buffer[count] = '\0';
  }

  vq::Mutex mutex_;
  uint32_t words_[22] = {};
  uint8_t flag_ = 0;
  uint8_t block_[56] = {};
  uint32_t percent_ = 0, second_ = 0;
  bool listSet_ = false;
  std::vector<uint32_t> list_;
  uint32_t count_ = 0;
  std::map<int, std::string> texts_;
};

// ---- the engine ----

class StandinEngine : public IAudioEngine {
 public:
  StandinEngine() : feed_(kComponent, [this](const std::string& line) { OnCommand(line); }) {}

  uint32_t Initialize(IMediaCallback* callback, uint32_t a, uint32_t b, uint32_t c) override {
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      callback_ = callback;
    }
    callbacks_.Start();
    feed_.StartPolling();
    return Enter("Initialize", std::string(callback ? "callback" : "null") + " " + std::to_string(a) + " " +
                                   std::to_string(b) + " " + std::to_string(c));
  }
  uint32_t Uninitialize() override {
    const uint32_t result = Enter("Uninitialize", "");
    // No callback may come after this returns.
    feed_.StopPolling();
    callbacks_.Stop();
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      callback_ = nullptr;
    }
    Log().Record("Uninitialize done");
    return result;
  }
  uint32_t SubmitItem(MediaItem* item) override { return Enter("SubmitItem", DescribeItem(item)); }
  uint32_t Request4() override { return Enter("Request4", ""); }
  uint32_t Request5() override { return Enter("Request5", ""); }
  uint32_t Request6(uint32_t v) override { return Enter("Request6", Words({v})); }
  uint32_t Request7(uint32_t a, uint32_t b) override { return Enter("Request7", Words({a, b})); }
  uint32_t Request8(uint32_t v) override { return Enter("Request8", Words({v})); }
  uint32_t Request9(uint8_t v) override { return Enter("Request9", Words({v})); }
  uint32_t Request10(float v) override {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return Enter("Request10", text);
  }
  uint32_t Request11(uint32_t v) override { return Enter("Request11", Words({v})); }
  uint32_t Request12(uint32_t* b) override { return Enter("Request12", Words({b[0], b[1], b[2], b[3]})); }
  uint32_t Request13(uint32_t v) override { return Enter("Request13", Words({v})); }
  uint32_t Request4096(uint32_t v) override { return Enter("Request4096", Words({v})); }
  uint32_t Request4097() override { return Enter("Request4097", ""); }
  uint32_t Request4098(uint32_t first, uint8_t* data, int32_t length) override {
    // first, length, up to 32 bytes of the data, and the two bytes after it.
    const size_t shown = length > 32 ? 32 : static_cast<size_t>(length > 0 ? length : 0);
    std::string args = std::to_string(first) + " " + std::to_string(length) + " " + HexOf(data, shown);
    if (length > 0) args += " +" + HexOf(data + length, 2);
    return Enter("Request4098", args);
  }
  uint32_t Request4099(uint32_t a, uint32_t b) override { return Enter("Request4099", Words({a, b})); }
  uint32_t Request4100(uint32_t v) override { return Enter("Request4100", Words({v})); }
  uint32_t Request14(uint32_t v) override { return Enter("Request14", Words({v})); }
  uint32_t Request15(uint8_t* block) override { return Enter("Request15", HexOf(block, 56)); }
  uint32_t Request16(uint32_t v) override { return Enter("Request16", Words({v})); }
  uint32_t Request17(uint32_t v) override { return Enter("Request17", Words({v})); }
  uint32_t Request18(uint32_t v) override { return Enter("Request18", Words({v})); }
  uint32_t Request19() override { return Enter("Request19", ""); }
  uint32_t QueryMediaInfo(IMediaInfo** out) override {
    const uint32_t result = Enter("QueryMediaInfo", "");
    std::lock_guard<vq::Mutex> lock(mutex_);
    *out = haveMediaInfo_ ? &mediaInfo_ : nullptr;
    return result;
  }
  uint32_t Request21() override { return Enter("Request21", ""); }

 private:
  static std::string Words(std::initializer_list<uint32_t> values) {
    std::string out;
    for (uint32_t v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
    return out;
  }

  // The item's hash over all 8748 bytes, then its non-zero fields.
  static std::string DescribeItem(const MediaItem* item) {
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(item);
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08x", Fnv1a(raw, sizeof *item));
    std::string out = std::string("hash=") + hash;
    const struct {
      const char* name;
      uint32_t value;
    } words[] = {{"word0", item->word0}, {"word1", item->word1}, {"word2", item->word2},
                 {"word3", item->word3}, {"word4", item->word4}, {"word5", item->word5},
                 {"word6", item->word6}, {"word7", item->word7}, {"word8", item->word8}};
    for (const auto& w : words)
      if (w.value) out += std::string(" ") + w.name + "=" + std::to_string(w.value);
    if (item->sign.first || item->sign.second)
      out += " sign=" + std::to_string(item->sign.first) + "," + std::to_string(item->sign.second);
    const struct {
      const char* name;
      const uint8_t* bytes;
      size_t size;
    } texts[] = {{"text0", item->text0, 512}, {"text1", item->text1, 512}, {"text2", item->text2, 512},
                 {"text3", item->text3, 512}, {"text4", item->text4, 512}, {"text5", item->text5, 2046},
                 {"text6", item->text6, 4096}};
    for (const auto& t : texts) {
      size_t used = t.size;
      while (used > 0 && t.bytes[used - 1] == 0) --used;
      if (used) out += std::string(" ") + t.name + "=" + HexOf(t.bytes, used > 16 ? 16 : used);
    }
    if (item->padding[0] || item->padding[1]) out += " padding=" + HexOf(item->padding, 2);
    return out;
  }

  // Every operation: take new commands, journal the call, crash if told to,
  // answer with the set result.
  uint32_t Enter(const std::string& operation, const std::string& args) {
    feed_.Drain();
    Log().Record(args.empty() ? operation : operation + " " + args);
    std::string crash;
    uint32_t result = 0;
    uint32_t hold = 0;
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      auto it = crashes_.find(operation);
      if (it != crashes_.end()) {
        crash = it->second;
        crashes_.erase(it);
      }
      auto r = results_.find(operation);
      if (r != results_.end()) result = r->second;
      auto h = holds_.find(operation);
      if (h != holds_.end()) hold = h->second;
    }
    if (crash == "fault") StandinFaultInOperation();
    if (crash == "overflow") StandinOverflowInOperation();
    if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    return result;
  }

  // Callbacks come only between Initialize and Uninitialize.
  void PostCallback(std::function<void()> job) {
    if (!callbacks_.PostWhileRunning(std::move(job)))
      Log().Record("dropped: no callback thread (before Initialize or after Uninitialize)");
  }

  void OnCommand(const std::string& line) {
    const std::vector<std::string> w = standin::SplitWords(line);
    if (w.empty()) return;
    std::lock_guard<vq::Mutex> lock(mutex_);
    if (w[0] == "result" && w.size() == 3) {
      results_[w[1]] = ParseNumber(w[2]);
    } else if (w[0] == "mediainfo" && w.size() == 2 && w[1] == "none") {
      haveMediaInfo_ = false;
    } else if (w[0] == "mediainfo") {
      haveMediaInfo_ = true;
      for (size_t i = 1; i < w.size(); ++i)
        if (!mediaInfo_.Set(w[i])) Log().Record("bad mediainfo field: " + w[i]);
    } else if ((w[0] == "fault" || w[0] == "overflow") && w.size() == 2) {
      crashes_[w[1]] = w[0];
    } else if (w[0] == "fire" && w.size() >= 2) {
      PostCallback([this, w] {
        if (Fire(w, 1)) Log().Record(Joined("fired", w, 1));
      });
    } else if (w[0] == "fire-repeat" && w.size() >= 3) {
      const uint32_t count = ParseNumber(w[1]);
      PostCallback([this, w, count] {
        if (Fire(w, count)) Log().Record(Joined("fired-repeat", w, 1));
      });
    } else if (w[0] == "fire-paced" && w.size() >= 4) {
      const uint32_t count = ParseNumber(w[1]);
      const auto interval = std::chrono::microseconds(ParseNumber(w[2]));
      PostCallback([this, w, count, interval] {
        if (Fire(w, count, interval)) Log().Record(Joined("fired-paced", w, 1));
      });
    } else if (w[0] == "hold" && w.size() == 3) {
      const uint32_t ms = ParseNumber(w[2]);
      if (ms) holds_[w[1]] = ms;
      else holds_.erase(w[1]);
    } else if (w[0] == "fault-callback") {
      PostCallback([] { StandinFaultOnCallbackThread(); });
    } else if (w[0] == "overflow-callback") {
      PostCallback([] { StandinOverflowOnCallbackThread(); });
    } else {
      Log().Record("bad command: " + line);
    }
  }

  static std::string Joined(const char* head, const std::vector<std::string>& w, size_t from) {
    std::string line = head;
    for (size_t i = from; i < w.size(); ++i) line += " " + w[i];
    return line;
  }

  // Runs on the callback thread: calls the slot named by the words after the
  // command (and, for fire-repeat and fire-paced, its count and interval)
  // `count` times, one call every `interval` (zero: in a row). False when no
  // call was made: no callback registered, or an unknown slot.
  bool Fire(const std::vector<std::string>& command, uint32_t count,
            std::chrono::microseconds interval = std::chrono::microseconds(0)) {
    IMediaCallback* cb;
    {
      std::lock_guard<vq::Mutex> lock(mutex_);
      cb = callback_;
    }
    // The slot and its arguments, wherever the command put them.
    const size_t skip = command[0] == "fire-repeat" ? 1 : command[0] == "fire-paced" ? 2 : 0;
    const std::vector<std::string> w(command.begin() + skip, command.end());
    const int slot = static_cast<int>(ParseNumber(w[1]));
    if (slot < 0 || slot > 19) {
      Log().Record("bad slot: " + w[1]);
      return false;
    }
    if (!cb) return false;
    // The arguments, parsed once: a number, or a reading of the counter.
    enum class Stamp { None, EachCall, FirstCall };
    struct Argument {
      uint32_t value = 0;
      Stamp stamp = Stamp::None;
    };
    Argument args[4];
    for (size_t i = 0; i < 4 && i + 2 < w.size(); ++i) {
      const std::string& word = w[i + 2];
      if (word == "qpc") args[i].stamp = Stamp::EachCall;
      else if (word == "qpc-first") args[i].stamp = Stamp::FirstCall;
      else args[i].value = ParseNumber(word);
    }
    uint32_t call = 0;
    auto arg = [&args, &call](size_t i) {
      const Argument& a = args[i];
      if (a.stamp == Stamp::None || (a.stamp == Stamp::FirstCall && call > 0)) return a.value;
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      return static_cast<uint32_t>(now.QuadPart);
    };
    const std::string text = w.size() > 6 ? w[6] : "";
    IMediaInfo* info = w.size() > 2 && w[2] == "null" ? nullptr : &mediaInfo_;
    auto next = std::chrono::steady_clock::now();
    for (; call < count; ++call) {
      if (interval.count() > 0) {
        std::this_thread::sleep_until(next);
        next += interval;
      }
      switch (slot) {
        case 0: cb->OnEvent1(); break;
        case 1: cb->OnEvent2(static_cast<uint8_t>(arg(0))); break;
        case 2: cb->OnEvent3(); break;
        case 3: cb->OnEvent4(); break;
        case 4: cb->OnEvent5(); break;
        case 5: cb->OnEvent6(arg(0)); break;
        case 6: cb->OnEvent7(info); break;
        case 7: cb->OnEvent8(); break;
        case 8: cb->OnEvent9(); break;
        case 9: cb->OnEvent10(arg(0), arg(1)); break;
        case 10: cb->OnEvent11(arg(0), arg(1), arg(2), arg(3), text.c_str()); break;
        case 11: cb->OnEvent12(); break;
        case 12: cb->OnEvent13(); break;
        case 13: cb->OnEvent14(); break;
        case 14: cb->OnEvent15(); break;
        case 15: cb->OnEvent16(arg(0)); break;
        case 16: cb->OnEvent17(); break;
        case 17: cb->OnEvent18(); break;
        case 18: cb->OnEvent19(); break;
        case 19: cb->OnEvent21(); break;
      }
    }
    return true;
  }

  vq::Mutex mutex_;
  IMediaCallback* callback_ = nullptr;
  std::map<std::string, uint32_t> results_;
  std::map<std::string, std::string> crashes_;  // operation -> "fault" | "overflow"
  std::map<std::string, uint32_t> holds_;       // operation -> ms each call waits
  bool haveMediaInfo_ = true;
  StandinMediaInfo mediaInfo_;
  standin::CallbackThread callbacks_;
  standin::CommandFeed feed_;
};

}  // namespace

#if !defined(STANDIN_NO_EXPORT)
extern "C" IAudioEngine* GetAudioEngine() {
  // Never destroyed: its threads end in Uninitialize, and nothing may run
  // while the loader unloads the library.
  static StandinEngine* engine = new StandinEngine;
  Log().Record("GetAudioEngine");
  return engine;
}
#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) Log().Record("DLL_PROCESS_ATTACH");
  if (reason == DLL_PROCESS_DETACH) Log().Record("DLL_PROCESS_DETACH");
  return TRUE;
}
