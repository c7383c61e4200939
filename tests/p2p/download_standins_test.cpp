// The download and peer-to-peer stand-ins through their real exports: calls
// come back on the stand-ins' own threads, and nothing comes back once they
// have been stopped. The stand-ins keep process-wide state, so the cases run
// in the order of a real run: downloads first, the peer-to-peer stop last.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netfetch_standin.h"
#include "vq/netfetch.h"
#include "vq/vqmv.h"
#include "win_test_support.h"

namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;

// One folder for the whole program: the stand-ins read it on their first call.
const std::string& StandinDir() {
  static const std::string dir = [] {
    const std::string made = vqtest::MakeTempDirectory("download-standins");
    SetEnvironmentVariableA("VQ_STANDIN_DIR", made.c_str());
    _putenv(("VQ_STANDIN_DIR=" + made).c_str());
    return made;
  }();
  return dir;
}

void Command(const std::string& component, const std::string& line) {
  std::ofstream out(StandinDir() + "\\" + component + ".commands", std::ios::binary | std::ios::app);
  out << (line + "\n") << std::flush;
}

Lines Journal(const std::string& component) {
  return vqtest::ReadLines(StandinDir() + "\\" + component + ".journal");
}

bool JournalHas(const std::string& component, const std::string& line) {
  for (const std::string& l : Journal(component))
    if (l == line) return true;
  return false;
}

class RecordingObserver : public P2PObserver {
 public:
  void OnDownloadEvent2(Sign& sign) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("2 " + std::to_string(sign.first) + "," + std::to_string(sign.second));
    threads_.push_back(GetCurrentThreadId());
  }
  void OnDownloadEvent6(Sign& a, Sign& b, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("6 " + std::to_string(a.first) + "," + std::to_string(b.second) + " " + text);
    threads_.push_back(GetCurrentThreadId());
  }
  Lines Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<DWORD> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  Lines calls_;
  std::vector<DWORD> threads_;
};

TEST(NetfetchStandinTest, RecordsCallsAndFiresFromItsOwnThread) {
  StandinDir();
  Command("netfetch", "result StartDown 0x1234");
  Command("netfetch", "resinfo 7 abc");
  RecordingObserver observer;
  Sign sign;
  sign.first = 1;
  sign.second = 2;
  uint32_t number1 = 3;
  EXPECT_EQ(StartDown(&sign, "a", &number1, 4, 5, &observer, true, "b"), 0x1234);
  uint32_t outNumber = 0;
  std::string outText;
  GetResInfo(&sign, &outNumber, outText, "q");
  EXPECT_EQ(outNumber, 7u);
  EXPECT_EQ(outText, "abc");
  const uint8_t block[] = {0x61, 0x00, 0xFF};
  CallEx(const_cast<uint8_t*>(block), 3);
  EXPECT_EQ(Journal("netfetch"),
            (Lines{"StartDown sign=1,2 text1=\"a\" number1=3 number2=4 number3=5 observer=set flag=1 text2=\"b\"",
                   "GetResInfo sign=1,2 outNumber=0 outText=\"\" text=\"q\"",
                   "CallEx length=3 block=set fnv=A5F49661 data=6100FF"}));

  Command("netfetch", "fire 2 5,6");
  Command("netfetch", "fire 6 1,2 3,4 t");
  ASSERT_TRUE(vqtest::WaitUntil([&] { return observer.Calls().size() == 2; }, seconds(10)));
  EXPECT_EQ(observer.Calls(), (Lines{"2 5,6", "6 1,4 t"}));
  for (DWORD thread : observer.Threads()) EXPECT_NE(thread, GetCurrentThreadId());

  // StopAll stops the engine's threads and lets go of the observer.
  StopAll();
  Command("netfetch", "fire 2 7,8");
  SetSysMsgWnd(1);  // drains the command on this thread
  ASSERT_TRUE(vqtest::WaitUntil([] { return JournalHas("netfetch", "fire skipped: no observer"); }, seconds(10)));
  EXPECT_EQ(observer.Calls().size(), 2u);
  // The calls above started the engine's threads again: stop them, as the
  // service's shutdown does, so that none still runs while the process exits.
  NetfetchStandinShutdown();
}

TEST(VqMVStandinTest, ReportsStatusesUntilStopped) {
  StandinDir();
  static std::atomic<DWORD> callerThread{0};
  static std::mutex mutex;
  static Lines statuses;
  static std::vector<DWORD> threads;
  auto callback = [](const char* name, int32_t status) {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(std::string(name) + " " + std::to_string(status));
    threads.push_back(GetCurrentThreadId());
  };
  auto reported = [] {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  };

  Command("VqMV", "status-during-start boot -7");
  Command("VqMV", "start-result 0x55");
  callerThread = GetCurrentThreadId();
  EXPECT_EQ(StartP2P_V1(callback), 0x55);
  // Reported before the start returned, from another thread.
  EXPECT_EQ(reported(), (Lines{"boot -7"}));

  Command("VqMV", "status peer 3");
  ASSERT_TRUE(vqtest::WaitUntil([&] { return reported().size() == 2; }, seconds(10)));
  EXPECT_EQ(reported().back(), "peer 3");
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (DWORD thread : threads) EXPECT_NE(thread, callerThread.load());
  }

  // Keep the download side busy with an observer, then stop: afterwards
  // neither library calls back again.
  RecordingObserver observer;
  Sign sign;
  StopDown(&sign, &observer, "");
  StopP2P();
  Command("VqMV", "status late -1");
  Command("netfetch", "fire 2 1,1");
  // Calls drain the commands: each library turns its command down.
  SetSysMsgWnd(1);
  StopP2P();
  ASSERT_TRUE(vqtest::WaitUntil([] { return JournalHas("netfetch", "command skipped: shut down"); }, seconds(10)));
  ASSERT_TRUE(vqtest::WaitUntil([] { return JournalHas("VqMV", "command skipped: stopped"); }, seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reported().size(), 2u);
  EXPECT_TRUE(observer.Calls().empty());
  const Lines journal = Journal("VqMV");
  EXPECT_EQ(journal.front(), "StartP2P_V1 callback=set result=85");
  EXPECT_TRUE(JournalHas("VqMV", "StopP2P"));
  EXPECT_TRUE(JournalHas("netfetch", "shutdown"));
}

}  // namespace
