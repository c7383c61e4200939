// vq_relaunch_bench: how long a client of the client library is without its
// service after a crash, beside a cold start of the service in the same run.
// Run it with the deployment's environment (VQ_DATA_DIR, VQ_STANDIN_DIR and
// the others).
//   vq_relaunch_bench SERVICE ROUNDS
// Each round prints "key value" lines:
//   cold_start_to_21_ms   the service started by this program, to its event 21
//                         at a client linked before the start
//   crash_to_21_ms        the engine stand-in told to crash the service (its
//                         callback thread faults within 20 ms), to event 21 of
//                         the service the library started again
//   crash_to_lost_ms      the same crash to OnServiceLost (the crash handler
//                         writes the dump and starts the uploader meanwhile)
//   lost_to_21_ms         OnServiceLost to event 21 of the new service
//   relaunch_calls        set-volume calls made in a loop from OnServiceLost
//                         until the first one answered by the new service
//   relaunch_failed       how many of them failed
//   crash_failed          calls begun before OnServiceLost that failed (those
//                         under way at the crash, or begun while the service
//                         was in its crash handler)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process_win.h"
#include "vq/client.h"
#include "vq/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Setting(const char* name) {
  char value[MAX_PATH] = "";
  const DWORD n = GetEnvironmentVariableA(name, value, MAX_PATH);
  return n > 0 && n < MAX_PATH ? value : "";
}

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The moments a round waits for, as the library's callbacks report them.
class TimedEvents : public vq::ClientEvents {
 public:
  void OnServiceStarted() override {
    Note([this] { at21_.push_back(Clock::now()); });
  }
  void OnServiceLost(const vq::ServiceLoss&) override {
    Note([this] { lost_.push_back(Clock::now()); });
  }
  // Waits until `count` events 21 (or losses) have come; false after 30 s.
  bool WaitFor21(size_t count, Clock::time_point* at) { return WaitFor(at21_, count, at); }
  bool WaitForLost(size_t count, Clock::time_point* at) { return WaitFor(lost_, count, at); }

 private:
  template <class F>
  void Note(F note) {
    std::lock_guard<vq::Mutex> guard(lock_);
    note();
    changed_.notify_all();
  }
  bool WaitFor(const std::vector<Clock::time_point>& times, size_t count, Clock::time_point* at) {
    std::unique_lock<vq::Mutex> guard(lock_);
    if (!changed_.wait_for(guard, std::chrono::seconds(30), [&] { return times.size() >= count; })) return false;
    *at = times[count - 1];
    return true;
  }
  vq::Mutex lock_;
  vq::CondVar changed_;
  std::vector<Clock::time_point> at21_, lost_;
};

vq::ClientSettings Settings() {
  vq::ClientSettings settings;
  settings.linkWaitMs = 30000;
  return settings;
}

bool WaitForExit(HANDLE process) {
  const bool ended = WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// The service started by hand, timed to its event 21 at a client linked first.
bool ColdStart(const std::string& service) {
  TimedEvents events;
  vq::Client client(Settings());
  if (!client.Open(&events)) return false;
  const auto started = Clock::now();
  const HANDLE process = bench::StartProcess("\"" + service + "\"");
  Clock::time_point at21;
  if (!process || !events.WaitFor21(1, &at21)) return false;
  std::printf("cold_start_to_21_ms %.3f\n", Ms(started, at21));
  client.Shutdown();
  return WaitForExit(process);
}

struct Call {
  Clock::time_point begun;
  bool ok;
};

// The library starts the service, the engine crashes it, the library starts
// it again; a thread sets the volume in a loop all along.
bool Relaunch(const std::string& service) {
  TimedEvents events;
  vq::ClientSettings settings = Settings();
  settings.launch.servicePath = service;
  vq::Client client(settings);
  if (!client.Open(&events)) return false;
  Clock::time_point at21;
  if (!events.WaitFor21(1, &at21) || !client.SetVolume(0.5f)) return false;

  std::atomic<bool> stop{false};
  vq::Mutex callsLock;
  std::vector<Call> calls;
  std::thread caller([&] {
    while (!stop) {
      const auto begun = Clock::now();
      const bool ok = client.SetVolume(0.5f).ok();
      std::lock_guard<vq::Mutex> guard(callsLock);
      calls.push_back({begun, ok});
    }
  });
  const auto crash = Clock::now();
  std::ofstream(Setting("VQ_STANDIN_DIR") + "\\AudioEngine.commands", std::ios::app) << "fault-callback\n";
  Clock::time_point lost, back;
  const bool relaunched = events.WaitForLost(1, &lost) && events.WaitFor21(2, &back);
  // Until a call begun after the new service's event 21 has been answered.
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  bool answered = false;
  while (relaunched && !answered && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<vq::Mutex> guard(callsLock);
    for (const Call& c : calls) answered = answered || (c.begun > back && c.ok);
  }
  stop = true;
  caller.join();
  if (!answered) return false;
  int relaunchCalls = 0, relaunchFailed = 0, crashFailed = 0;
  bool reached = false;
  for (const Call& c : calls) {
    if (c.begun < lost) {
      crashFailed += c.ok ? 0 : 1;
    } else if (!reached) {
      ++relaunchCalls;
      relaunchFailed += c.ok ? 0 : 1;
      reached = c.ok && c.begun > back;
    }
  }
  std::printf("crash_to_21_ms %.3f\ncrash_to_lost_ms %.3f\nlost_to_21_ms %.3f\n", Ms(crash, back), Ms(crash, lost),
              Ms(lost, back));
  std::printf("relaunch_calls %d\nrelaunch_failed %d\ncrash_failed %d\n", relaunchCalls, relaunchFailed,
              crashFailed);
  std::fflush(stdout);
  client.Shutdown();
  return events.WaitForLost(2, &lost);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 0;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: vq_relaunch_bench SERVICE ROUNDS\n");
    return 2;
  }
  const std::string service = argv[1];
  // As vq_service_bench: a window of the client's own, so that the session's
  // desktop is up before the service starts.
  HWND window = CreateWindowExA(0, "STATIC", "vq_relaunch_bench", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  if (!window) {
    std::fprintf(stderr, "cannot create the client's window\n");
    return 1;
  }
  for (int round = 0; round < rounds; ++round) {
    if (!ColdStart(service)) {
      std::fprintf(stderr, "the cold start of round %d failed\n", round + 1);
      return 1;
    }
    if (!Relaunch(service)) {
      std::fprintf(stderr, "the relaunch of round %d failed\n", round + 1);
      return 1;
    }
    std::fflush(stdout);
  }
  DestroyWindow(window);
  return 0;
}
