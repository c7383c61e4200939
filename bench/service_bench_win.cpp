// vq_service_bench: the service's figures as its main client sees them. It
// links to the service's channel first, then starts the service (so it times
// process start to event 21 at a linked client), runs one mode, and shuts the
// service down. It answers the watchdog's liveness queries, as the client
// does. Run it with the deployment's environment (VQ_DATA_DIR, VQ_STANDIN_DIR
// and the others). Each mode prints "key value" lines.
//   vq_service_bench SERVICE start                 only the start and the shutdown
//   vq_service_bench SERVICE figures COUNT THREADS EVENTS [SAMPLES]
//       COUNT liveness round trips and COUNT set-volume round trips (playback
//       command 10) from one thread, COUNT liveness round trips from each of
//       THREADS threads at once, and EVENTS engine events (the playback
//       stand-in's fire-repeat); SAMPLES gets the one-thread liveness
//       latencies (us), one a line
//   vq_service_bench SERVICE idle SECONDS          linked and idle for SECONDS;
//       prints "ready" once the service has sent event 21
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process_win.h"
#include "bench_stats.h"
#include "msgcenter/service_msg_center.h"
#include "vq/callcenter.h"
#include "vq/little_endian.h"
#include "vq/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kEventCode = 6, kEventValue = 77;

std::string Setting(const char* name) {
  char value[MAX_PATH] = "";
  const DWORD n = GetEnvironmentVariableA(name, value, MAX_PATH);
  return n > 0 && n < MAX_PATH ? value : "";
}

class BenchClient : public IMessageCallBack {
 public:
  bool Link(const std::string& dataDir) {
    center_ = RS_InitializeCallCenter("vqtu", dataDir.c_str(), kCallCenterVersion);
    if (center_) channel_ = center_->OpenChannel(kEndpointClient, 0, this, 0);
    return channel_ != nullptr;
  }
  void Unlink() {
    if (channel_) center_->CloseChannel(channel_);
    channel_ = nullptr;
  }

  // One request; true when it was answered.
  bool Request(uint32_t type, const std::vector<uint8_t>& payload) {
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    const VqResult status = channel_->Send(kEndpointService, 0, type, payload.empty() ? nullptr : payload.data(),
                                           static_cast<uint32_t>(payload.size()), &reply, &length,
                                           kReplyTimeoutDefault);
    if (reply) center_->FreeBuffer(reply);
    return status == VQ_S_OK && reply != nullptr;
  }
  void Tell(uint32_t type) { channel_->Send(kEndpointService, 0, type, nullptr, 0, nullptr, nullptr, 0); }

  bool WaitFor21(std::chrono::milliseconds timeout) {
    std::unique_lock<vq::Mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return got21_; });
  }
  Clock::time_point At21() {
    std::lock_guard<vq::Mutex> lock(mutex_);
    return at21_;
  }
  // Waits until the events asked for by ResetEvents have come, or none came
  // for `quiet`. The handler wakes this thread only for the last event: a
  // wake-up per event would cost the delivering thread a system call each
  // and slow the stream it measures, with the watchdog's queries behind it.
  uint32_t WaitForEvents(std::chrono::milliseconds quiet) {
    std::unique_lock<vq::Mutex> lock(mutex_);
    for (;;) {
      const uint32_t before = events_;
      if (changed_.wait_for(lock, quiet, [&] { return events_ >= wanted_; })) return events_;
      if (events_ == before) return before;
    }
  }
  // From `since` to the last event's arrival.
  double EventSeconds(Clock::time_point since) {
    std::lock_guard<vq::Mutex> lock(mutex_);
    return std::chrono::duration<double>(lastEvent_ - since).count();
  }
  void ResetEvents(uint32_t wanted) {
    std::lock_guard<vq::Mutex> lock(mutex_);
    events_ = 0;
    wanted_ = wanted;
  }

  VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) override {
    *out = iid == kIID_IUnknown || iid == kIID_IMessageCallBack ? this : nullptr;
    return *out ? VQ_S_OK : VQ_E_FAIL;
  }
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL OnMessage(IMessage* message) override {
    MessageDescriptor* d = nullptr;
    if (!message || message->GetDescriptor(&d) != 0 || !d) return VQ_E_FAIL;
    if (d->type == MSG_QUERY_ALIVE && d->replyBuffer && d->replyLength) {
      if (uint8_t* buffer = center_->AllocBuffer(4)) {
        buffer[0] = 1;
        buffer[1] = buffer[2] = buffer[3] = 0;
        *d->replyBuffer = buffer;
        *d->replyLength = 4;
      }
    } else if (d->type == MSG_PLAYBACK && d->payload && d->payloadLength >= 4) {
      const uint32_t code = vq::LoadLE32(d->payload);
      const auto now = Clock::now();
      std::lock_guard<vq::Mutex> lock(mutex_);
      if (code == 21 && !got21_) {
        got21_ = true;
        at21_ = now;
        changed_.notify_all();
      } else if (code == kEventCode && d->payloadLength == 8 && vq::LoadLE32(d->payload + 4) == kEventValue) {
        lastEvent_ = now;
        if (++events_ == wanted_) changed_.notify_all();
      }
    }
    return VQ_S_OK;
  }

 private:
  ICallCenter* center_ = nullptr;
  IChannel* channel_ = nullptr;
  vq::Mutex mutex_;
  vq::CondVar changed_;
  bool got21_ = false;
  Clock::time_point at21_;
  uint32_t events_ = 0;
  uint32_t wanted_ = 0;
  Clock::time_point lastEvent_;
};

std::vector<double> RoundTrips(BenchClient& client, uint32_t type, const std::vector<uint8_t>& payload, int count,
                               int* failed) {
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!client.Request(type, payload)) ++*failed;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

// Round trips a second over all threads, each doing `count`.
double ParallelRoundTrips(BenchClient& client, int threads, int count, int* failed) {
  std::atomic<int> ready{0}, failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < count; ++i)
        if (!client.Request(MSG_QUERY_ALIVE, {})) ++failures;
    });
  while (ready < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *failed += failures;
  return seconds > 0 ? threads * count / seconds : 0;
}

void Fire(uint32_t count) {
  const std::string line = "fire-repeat " + std::to_string(count) + " 5 " + std::to_string(kEventValue) + "\n";
  std::ofstream(Setting("VQ_STANDIN_DIR") + "\\AudioEngine.commands", std::ios::binary | std::ios::app)
      << line << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the top of service_bench_win.cpp\n");
    return 2;
  }
  const std::string service = argv[1], mode = argv[2];
  // The main client is a desktop program with windows of its own, so the
  // session's desktop is up before the service starts. Under Wine the first
  // window of a session starts the desktop process (tens of milliseconds);
  // without this window the service's start would pay for it.
  HWND window = CreateWindowExA(0, "STATIC", "vq_service_bench", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  if (!window) {
    std::fprintf(stderr, "cannot create the client's window\n");
    return 1;
  }
  BenchClient client;
  if (!client.Link(Setting("VQ_DATA_DIR"))) {
    std::fprintf(stderr, "cannot open the client end\n");
    return 1;
  }
  const std::string command = "\"" + service + "\"";
  const auto started = Clock::now();
  const HANDLE process = bench::StartProcess(command);
  if (!process) {
    std::fprintf(stderr, "cannot start %s\n", service.c_str());
    return 1;
  }
  if (!client.WaitFor21(std::chrono::seconds(30))) {
    std::fprintf(stderr, "no event 21 within 30 s\n");
    TerminateProcess(process, 1);
    return 1;
  }
  std::printf("start_to_21_ms %.2f\n", std::chrono::duration<double, std::milli>(client.At21() - started).count());
  std::fflush(stdout);

  int status = 0;
  if (mode == "figures" && argc >= 6) {
    const int count = std::atoi(argv[3]), threads = std::atoi(argv[4]);
    const uint32_t events = static_cast<uint32_t>(std::atoi(argv[5]));
    int failed = 0;
    RoundTrips(client, MSG_QUERY_ALIVE, {}, 100, &failed);  // warm up
    const std::vector<double> alive = RoundTrips(client, MSG_QUERY_ALIVE, {}, count, &failed);
    bench::PrintLatencies("alive_rtt", alive);
    if (argc >= 7) bench::WriteSamples(argv[6], alive);
    // Command 10 with the float 0.5.
    const std::vector<uint8_t> volume = {10, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F};
    bench::PrintLatencies("volume_rtt", RoundTrips(client, MSG_PLAYBACK, volume, count, &failed));
    std::printf("alive_parallel_per_s %.1f\n", ParallelRoundTrips(client, threads, count / threads + 1, &failed));
    std::printf("round_trips_failed %d\n", failed);

    // Timed from the command's writing: the stand-in takes it within its
    // 20 ms poll, and events that come in bursts still count their wait.
    client.ResetEvents(events);
    const auto fired = Clock::now();
    Fire(events);
    const uint32_t got = client.WaitForEvents(std::chrono::seconds(10));
    const double seconds = client.EventSeconds(fired);
    std::printf("events_requested %u\nevents_count %u\n", events, got);
    std::printf("events_per_s %.1f\n", seconds > 0 ? got / seconds : 0.0);
    if (failed || got != events) status = 1;
  } else if (mode == "idle" && argc >= 4) {
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::atoi(argv[3])) * 1000);
  } else if (mode != "start") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    status = 2;
  }

  client.Tell(MSG_SHUTDOWN);
  if (WaitForSingleObject(process, 30000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "the service did not end\n");
    TerminateProcess(process, 1);
    status = 1;
  }
  client.Unlink();
  DestroyWindow(window);
  return status;
}
