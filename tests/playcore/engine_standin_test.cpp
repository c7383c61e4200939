// The AudioEngine.dll stand-in on its own: what it journals, what a test can
// make it answer, and that its callbacks come from its own thread and stop
// with Uninitialize. Each test runs in its own process and loads the library
// only after pointing VQ_STANDIN_DIR at a fresh folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vq/audio_engine.h"
#include "win_test_support.h"

namespace {

using Lines = std::vector<std::string>;
using std::chrono::seconds;

class RecordingCallback : public IMediaCallback {
 public:
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
  std::atomic<uint32_t> firstValue{0};  // of the first call since calls was last 0
  std::atomic<uint32_t> lastValue{0};
  std::string lastText;
  std::vector<uint8_t> lastRecordHead;  // GetWord17 and GetPercent20 of slot 6

  void Note(uint32_t value = 0) {
    if (calls == 0) firstValue = value;
    lastValue = value;
    thread = GetCurrentThreadId();
    ++calls;
  }
  void OnEvent1() override { Note(); }
  void OnEvent2(uint8_t v) override { Note(v); }
  void OnEvent3() override { Note(); }
  void OnEvent4() override { Note(); }
  void OnEvent5() override { Note(); }
  void OnEvent6(uint32_t v) override { Note(v); }
  void OnEvent7(IMediaInfo* info) override {
    if (info) {
      uint32_t percent = 0, second = 0;
      info->GetPercent20(&percent, &second);
      Note(info->GetWord17() + percent + second);
    } else {
      Note(0xFFFFFFFF);
    }
  }
  void OnEvent8() override { Note(); }
  void OnEvent9() override { Note(); }
  void OnEvent10(uint32_t a, uint32_t b) override { Note(a * 1000 + b); }
  void OnEvent11(uint32_t a, uint32_t b, uint32_t c, uint32_t d, const char* text) override {
    lastText = text;
    Note(a + b + c + d);
  }
  void OnEvent12() override { Note(); }
  void OnEvent13() override { Note(); }
  void OnEvent14() override { Note(); }
  void OnEvent15() override { Note(); }
  void OnEvent16(uint32_t v) override { Note(v); }
  void OnEvent17() override { Note(); }
  void OnEvent18() override { Note(); }
  void OnEvent19() override { Note(); }
  void OnEvent21() override { Note(21); }
};

class EngineStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vqtest::MakeTempDirectory("engine-standin");
    // Both copies: the process's and the C run time's, which getenv reads.
    SetEnvironmentVariableA("VQ_STANDIN_DIR", dir_.c_str());
    _putenv(("VQ_STANDIN_DIR=" + dir_).c_str());
    module_ = LoadLibraryA((vqtest::BinDirectory() + "\\AudioEngine.dll").c_str());
    ASSERT_NE(module_, nullptr);
    auto factory = reinterpret_cast<GetAudioEngineFn>(reinterpret_cast<void*>(GetProcAddress(module_,
                                                                                             "GetAudioEngine")));
    ASSERT_NE(factory, nullptr);
    engine_ = factory();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  void Command(const std::string& line) {
    std::ofstream(dir_ + "\\AudioEngine.commands", std::ios::app) << line << "\n";
  }
  Lines Journal() { return vqtest::ReadLines(dir_ + "\\AudioEngine.journal"); }

  std::string dir_;
  HMODULE module_ = nullptr;
  IAudioEngine* engine_ = nullptr;
  RecordingCallback callback_;
};

TEST_F(EngineStandinTest, CallsAreJournaledAndAnswerWithTheSetResults) {
  Command("result Request7 7");
  Command("result Request4098 0x80004005");
  uint32_t quad[4] = {1, 2, 3, 4};
  uint8_t data[5] = {'a', 'b', 'c', 0, 0};
  MediaItem item;
  std::memset(static_cast<void*>(&item), 0, sizeof item);
  item.word0 = 9;
  item.text1[0] = 0xAB;
  static const struct {
    std::function<uint32_t(IAudioEngine*)> call;
    const char* line;
    uint32_t result;
  } kCases[] = {
      {[](IAudioEngine* e) { return e->Request7(5, 6); }, "Request7 5 6", 7},
      {[](IAudioEngine* e) { return e->Request10(0.25f); }, "Request10 0.25", 0},
      {[&](IAudioEngine* e) { return e->Request12(quad); }, "Request12 1 2 3 4", 0},
      {[&](IAudioEngine* e) { return e->Request4098(5, data, 3); }, "Request4098 5 3 616263 +0000", 0x80004005u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.call(engine_), c.result);
    EXPECT_EQ(Journal().back(), c.line);
  }
  engine_->SubmitItem(&item);
  const std::string submit = Journal().back();
  EXPECT_EQ(submit.substr(0, 16), "SubmitItem hash=");
  EXPECT_NE(submit.find(" word0=9 text1=ab"), std::string::npos) << submit;
}

// Calls from many threads at once: every line reaches both journals whole,
// once, and in each thread's order, readable while the library stays loaded.
TEST_F(EngineStandinTest, ConcurrentCallsLeaveWholeOrderedLines) {
  constexpr uint32_t kThreads = 8, kCalls = 300;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (uint32_t i = 0; i < kCalls; ++i) engine_->Request7(t, i);
    });
  for (std::thread& thread : threads) thread.join();

  const auto check = [&](const Lines& lines, const std::string& prefix) {
    std::vector<uint32_t> next(kThreads, 0);
    size_t calls = 0;
    for (const std::string& line : lines) {
      const size_t at = line.find(prefix);
      if (at == std::string::npos) continue;
      unsigned t = 0, i = 0;
      char rest = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + at + prefix.size(), "%u %u%c", &t, &i, &rest), 2) << line;
      ASSERT_LT(t, kThreads) << line;
      EXPECT_EQ(i, next[t]++) << line;
      ++calls;
    }
    EXPECT_EQ(calls, size_t{kThreads} * kCalls);
  };
  check(Journal(), "Request7 ");
  check(vqtest::ReadLines(dir_ + "\\sequence.journal"), " AudioEngine Request7 ");
}

TEST_F(EngineStandinTest, CallbacksComeFromItsOwnThreadUntilUninitialize) {
  Command("mediainfo word17=10 percent20=20 second20=30");
  engine_->Initialize(&callback_, 0, 0, 0);
  static const struct {
    const char* fire;
    uint32_t value;
  } kCases[] = {
      {"fire 5 77", 77}, {"fire 9 3 4", 3004}, {"fire 6", 60}, {"fire 6 null", 0xFFFFFFFF}, {"fire 19", 21}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fire);
    const int before = callback_.calls;
    Command(c.fire);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return callback_.calls > before; }, seconds(10)));
    EXPECT_EQ(callback_.lastValue, c.value);
    EXPECT_NE(callback_.thread, GetCurrentThreadId());
  }
  Command("fire 10 1 2 3 4 text");
  ASSERT_TRUE(vqtest::WaitUntil([&] { return callback_.lastText == "text"; }, seconds(10)));

  engine_->Uninitialize();
  const int after = callback_.calls;
  Command("fire 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(callback_.calls, after) << "no callback after Uninitialize";
  EXPECT_EQ(Journal().back(), "Uninitialize done");
}

// fire-repeat and fire-paced call one slot the given number of times, all
// from the callback thread, and journal one line once the last call has
// returned.
TEST_F(EngineStandinTest, FireRepeatAndPacedCallTheSlotCountTimesFromItsThread) {
  engine_->Initialize(&callback_, 0, 0, 0);
  static const struct {
    const char* command;
    const char* journaled;
    int calls;
    uint32_t lastValue;
  } kCases[] = {
      {"fire-repeat 2000 5 77", "fired-repeat 2000 5 77", 2000, 77},
      {"fire-repeat 3 9 1 2", "fired-repeat 3 9 1 2", 3, 1002},
      {"fire-repeat 0 19", "fired-repeat 0 19", 0, 1002},
      {"fire-paced 5 2000 9 4 5", "fired-paced 5 2000 9 4 5", 5, 4005},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    const int before = callback_.calls;
    Command(c.command);
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] {
          const Lines lines = Journal();
          return std::find(lines.begin(), lines.end(), c.journaled) != lines.end();
        },
        seconds(30)));
    EXPECT_EQ(callback_.calls, before + c.calls);
    EXPECT_EQ(callback_.lastValue, c.lastValue);
    if (c.calls) {
      EXPECT_NE(callback_.thread, GetCurrentThreadId());
    }
  }
  engine_->Uninitialize();
}

// "qpc" as an argument is the machine-wide counter taken at each call: it
// lies between the readings before the command was written and after the
// callbacks came. "qpc-first" takes it for the first call only; the later
// ones get 0.
TEST_F(EngineStandinTest, QpcArgumentsStampTheCallsWithThePerformanceCounter) {
  static constexpr struct {
    const char* command;
    int calls;
    bool lastStamped;
  } kCases[] = {
      {"fire 5 qpc", 1, true},
      {"fire-repeat 3 5 qpc", 3, true},
      {"fire-repeat 3 5 qpc-first", 3, false},
  };
  engine_->Initialize(&callback_, 0, 0, 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    callback_.calls = 0;
    LARGE_INTEGER before, after;
    QueryPerformanceCounter(&before);
    Command(c.command);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return callback_.calls >= c.calls; }, seconds(10)));
    QueryPerformanceCounter(&after);
    const uint32_t begin = static_cast<uint32_t>(before.QuadPart);
    const uint32_t span = static_cast<uint32_t>(after.QuadPart) - begin;
    EXPECT_LE(callback_.firstValue - begin, span);
    if (c.lastStamped) {
      EXPECT_LE(callback_.lastValue - begin, span);
    } else {
      EXPECT_EQ(callback_.lastValue, 0u);
    }
  }
  engine_->Uninitialize();
}

// hold makes every later call of one operation wait before it returns its
// result; hold 0 ends it. Only lower bounds are checked: a loaded machine
// makes calls slower, never faster.
TEST_F(EngineStandinTest, HoldDelaysEveryLaterCallOfTheOperationUntilCleared) {
  using Clock = std::chrono::steady_clock;
  Command("result Request4 9");
  Command("hold Request4 300");
  const auto start = Clock::now();
  EXPECT_EQ(engine_->Request4(), 9u);
  EXPECT_EQ(engine_->Request4(), 9u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600)) << "both calls are held";
  EXPECT_EQ(Journal().back(), "Request4");

  // A hold of ten minutes, ended before the next call: the call returns.
  Command("hold Request5 600000");
  Command("hold Request5 0");
  std::atomic<bool> returned{false};
  std::thread call([&] {
    engine_->Request5();
    returned = true;
  });
  const bool done = vqtest::WaitUntil([&] { return returned.load(); }, seconds(60));
  if (done) {
    call.join();
  } else {
    call.detach();
  }
  EXPECT_TRUE(done) << "hold 0 ends the hold";
}

TEST(EngineStandinNoExportTest, HasNoFactory) {
  HMODULE module = LoadLibraryA((vqtest::BinDirectory() + "\\noexport\\AudioEngine.dll").c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetProcAddress(module, "GetAudioEngine"), nullptr);
  FreeLibrary(module);
}

}  // namespace
