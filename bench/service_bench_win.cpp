// vq_service_bench: the service's figures as its main client sees them. It
// links to the service's channel first, then starts a fresh service (so it
// times process start to event 21 at a linked client), runs one mode, and
// shuts the service down. It answers the watchdog's liveness queries, as the
// client does. Run it with the deployment's environment (VQ_DATA_DIR,
// VQ_STANDIN_DIR and the others). Each mode prints "key value" lines.
//   vq_service_bench SERVICE start                 only the start and the shutdown
//   vq_service_bench SERVICE rtt COUNT THREADS [ALIVE_SAMPLES [VOLUME_SAMPLES [RAW_SAMPLES]]]
//       COUNT liveness round trips and COUNT set-volume round trips (playback
//       command 10) from one thread, taking turns with COUNT raw pipe round
//       trips (vq_floor_bench pipe-rtt's, beside this program), then COUNT
//       liveness round trips spread over THREADS threads at once; the sample
//       files get the one-thread latencies (us), one a line
//   vq_service_bench SERVICE paced COUNT INTERVAL_US [SAMPLES]
//       COUNT engine events one at a time, one every INTERVAL_US (the
//       stand-in's fire-paced), each timed from the engine's callback (its
//       performance-counter stamp) to its delivery here
//   vq_service_bench SERVICE burst EVENTS CLIENTS
//       EVENTS engine events in a row (fire-repeat, the first one stamped)
//       while CLIENTS clients are linked (this one and CLIENTS-1 listener
//       processes); the rate at this client and over all of them, from the
//       engine's first callback to the last delivery
//   vq_service_bench SERVICE sizes COUNT SIZE...
//       liveness requests carrying SIZE payload bytes each (the service
//       answers 4 bytes whatever the payload); COUNT round trips up to
//       64 KiB, fewer above (bench::SweepCount)
//   vq_service_bench SERVICE idle SECONDS
//       linked and idle for SECONDS; prints "ready" once the service has
//       sent event 21, and at the end this process's threads before it
//       linked, and at rest: the count seen most often over the last 3 s,
//       and the highest
// A listener (started by burst): vq_service_bench --listen EVENTS RESULT LINKED
//   links, sets the event LINKED once a request has been answered, counts
//   EVENTS events and writes "count first-stamp last-stamp" to RESULT.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_process_win.h"
#include "bench_stats.h"
#include "common/thread_count_win.h"
#include "vq/callcenter.h"
#include "vq/little_endian.h"
#include "vq/service_protocol.h"
#include "vq/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kEventCode = 6;  // the stand-in's slot 5: code 6 and one u32, here a stamp

std::string Setting(const char* name) {
  char value[MAX_PATH] = "";
  const DWORD n = GetEnvironmentVariableA(name, value, MAX_PATH);
  return n > 0 && n < MAX_PATH ? value : "";
}

// What a client saw of a run of engine events.
struct EventTally {
  uint32_t count = 0;
  uint32_t firstStamp = 0;   // the engine's stamp in the first event
  uint32_t lastArrival = 0;  // the stamp taken when the last one came
  std::vector<double> us;    // callback to delivery, per event, when kept
  double Seconds() const { return count ? bench::StampMicros(firstStamp, lastArrival) / 1e6 : 0; }
  double PerSecond() const { return Seconds() > 0 ? count / Seconds() : 0; }
};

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
  bool Request(uint32_t type, const std::vector<uint8_t>& payload, uint32_t timeout = kReplyTimeoutDefault) {
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    const VqResult status = channel_->Send(kEndpointService, 0, type, payload.empty() ? nullptr : payload.data(),
                                           static_cast<uint32_t>(payload.size()), &reply, &length, timeout);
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
  // Counts the events that come from now on, up to `wanted`; with
  // `latencies`, keeps each one's time from the engine's callback.
  void ExpectEvents(uint32_t wanted, bool latencies) {
    std::lock_guard<vq::Mutex> lock(mutex_);
    tally_ = EventTally();
    if (latencies) tally_.us.reserve(wanted);
    keepLatencies_.store(latencies, std::memory_order_relaxed);
    burstCount_.store(0, std::memory_order_relaxed);
    burstFirst_.store(0, std::memory_order_relaxed);
    burstLast_.store(0, std::memory_order_relaxed);
    wanted_.store(wanted, std::memory_order_release);
  }
  // Waits until the events expected have come, or none came for `quiet`.
  // The handler wakes this thread only for the last event: a wake-up per
  // event would cost the delivering thread a system call each and slow the
  // stream it measures.
  EventTally WaitForEvents(std::chrono::milliseconds quiet) {
    std::unique_lock<vq::Mutex> lock(mutex_);
    const bool burst = !keepLatencies_.load(std::memory_order_relaxed);
    const auto count = [&] { return burst ? burstCount_.load(std::memory_order_acquire) : tally_.count; };
    for (;;) {
      const uint32_t before = count();
      if (changed_.wait_for(lock, quiet, [&] { return count() >= wanted_.load(std::memory_order_relaxed); })) break;
      if (count() == before) break;
    }
    wanted_.store(0, std::memory_order_relaxed);
    if (burst) {
      // Read after the count (acquire): the stamps stored before it are seen.
      tally_.count = count();
      tally_.firstStamp = burstFirst_.load(std::memory_order_relaxed);
      tally_.lastArrival = burstLast_.load(std::memory_order_relaxed);
    }
    return tally_;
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
      if (code == kEventCode && d->payloadLength == 8 && !keepLatencies_.load(std::memory_order_relaxed)) {
        CountBurstEvent(vq::LoadLE32(d->payload + 4));
        return VQ_S_OK;
      }
      std::lock_guard<vq::Mutex> lock(mutex_);
      if (code == 21 && !got21_) {
        got21_ = true;
        // Read only here: each reading costs about 0.1 us under Wine, which
        // every event of a burst would pay.
        at21_ = Clock::now();
        changed_.notify_all();
      } else if (code == kEventCode && d->payloadLength == 8 && tally_.count < wanted_) {
        // One at a time: each one's latency.
        const uint32_t stamp = vq::LoadLE32(d->payload + 4);
        if (tally_.count == 0) tally_.firstStamp = stamp;
        const uint32_t arrival = bench::Stamp();
        tally_.lastArrival = arrival;
        tally_.us.push_back(bench::StampMicros(stamp, arrival));
        if (++tally_.count == wanted_) changed_.notify_all();
      }
    }
    return VQ_S_OK;
  }

 private:
  // An event of a burst, counted without a lock (the raw stream's receiver
  // takes none per message either). A connection's one-way messages come one
  // at a time, in order, so one thread at a time runs this; the waiter reads
  // the stamps once the count says the last one came (or none came for a
  // while). The counter is read for the last event, and not for each one
  // (about 0.1 us each under Wine, which the raw stream's receiver does not
  // pay either); every 1024th all the same, so that a burst that stops short
  // still ends near its last event.
  void CountBurstEvent(uint32_t stamp) {
    const uint32_t n = burstCount_.load(std::memory_order_relaxed);
    const uint32_t wanted = wanted_.load(std::memory_order_acquire);
    if (n >= wanted) return;
    if (n == 0) burstFirst_.store(stamp, std::memory_order_relaxed);
    if (n + 1 == wanted || n % 1024 == 0) burstLast_.store(bench::Stamp(), std::memory_order_relaxed);
    burstCount_.store(n + 1, std::memory_order_release);
    if (n + 1 == wanted) {
      std::lock_guard<vq::Mutex> lock(mutex_);
      changed_.notify_all();
    }
  }

  ICallCenter* center_ = nullptr;
  IChannel* channel_ = nullptr;
  vq::Mutex mutex_;
  vq::CondVar changed_;
  bool got21_ = false;
  Clock::time_point at21_;
  EventTally tally_;  // one event at a time (with latencies)
  std::atomic<uint32_t> wanted_{0};
  std::atomic<bool> keepLatencies_{false};
  std::atomic<uint32_t> burstCount_{0};
  std::atomic<uint32_t> burstFirst_{0};  // the engine's stamp in the first event
  std::atomic<uint32_t> burstLast_{0};   // the stamp taken when the last one came
};

// The raw floor of the one-thread round trips, measured beside them: the
// round trip of vq_floor_bench pipe-rtt, 4 bytes each way over a duplex
// named pipe, with that program's echo mode as the second process.
class RawPipePair {
 public:
  RawPipePair() {
    std::string program = bench::SelfPath();
    program.resize(program.find_last_of('\\') + 1);
    pipe_ = bench::ServePeer(program + "vq_floor_bench.exe", "rtt", "pipe-echo", "", &peer_);
  }
  ~RawPipePair() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);  // the peer ends at the pipe's end
    if (peer_) {
      WaitForSingleObject(peer_, 5000);
      CloseHandle(peer_);
    }
  }
  bool Up() const { return pipe_ != INVALID_HANDLE_VALUE; }
  bool RoundTrip() {
    uint32_t word = ++sequence_;
    return bench::WriteAll(pipe_, &word, 4) && bench::ReadAll(pipe_, &word, 4);
  }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE peer_ = nullptr;
  uint32_t sequence_ = 0;
};

// Times `count` calls of a round trip into *us; counts the failed ones.
template <typename RoundTrip>
void TimeRoundTrips(RoundTrip roundTrip, int count, std::vector<double>* us, int* failed) {
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!roundTrip()) ++*failed;
    us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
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

// One line for the engine stand-in, taken within its 20 ms poll.
void Command(const std::string& line) {
  std::ofstream(Setting("VQ_STANDIN_DIR") + "\\AudioEngine.commands", std::ios::binary | std::ios::app)
      << line << "\n"
      << std::flush;
}

// Asks until the service answers: the link is up (the first Send may come
// before the pipe is connected).
bool WaitLinked(BenchClient& client) {
  for (int i = 0; i < 300; ++i) {
    if (client.Request(MSG_QUERY_ALIVE, {}, 200)) return true;
    Sleep(20);
  }
  return false;
}

// The liveness and set-volume round trips and their raw floor take turns in
// blocks of 50, each kind first in its turn, until each has `count`: a change
// of the machine's state while the figure runs (within minutes the raw round
// trip alone moves by a fifth here) then reaches the figures and their floor
// alike, which two runs one after the other cannot promise.
int Rtt(BenchClient& client, int count, int threads, const char* aliveSamples, const char* volumeSamples,
        const char* rawSamples) {
  RawPipePair raw;
  if (!raw.Up()) {
    std::fprintf(stderr, "cannot start the raw pipe's second process\n");
    return 1;
  }
  // Command 10 with the float 0.5.
  const std::vector<uint8_t> volume = {10, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F};
  const std::function<bool()> kinds[] = {
      [&] { return raw.RoundTrip(); },
      [&] { return client.Request(MSG_QUERY_ALIVE, {}); },
      [&] { return client.Request(MSG_PLAYBACK, volume); },
  };
  constexpr int kKinds = 3, kBlock = 50;
  std::vector<double> us[kKinds];
  int failed[kKinds] = {};
  for (int k = 0; k < kKinds; ++k) {
    std::vector<double> warmUp;
    TimeRoundTrips(kinds[k], 100, &warmUp, &failed[k]);
    us[k].reserve(count);
  }
  for (int done = 0, block = 0; done < count; done += kBlock, ++block) {
    const int n = std::min(kBlock, count - done);
    for (int turn = 0; turn < kKinds; ++turn) {
      const int k = (block + turn) % kKinds;
      TimeRoundTrips(kinds[k], n, &us[k], &failed[k]);
    }
  }
  bench::PrintLatencies("pipe_rtt_beside", us[0]);
  bench::PrintLatencies("alive_rtt", us[1]);
  bench::PrintLatencies("volume_rtt", us[2]);
  if (rawSamples) bench::WriteSamples(rawSamples, us[0]);
  if (aliveSamples) bench::WriteSamples(aliveSamples, us[1]);
  if (volumeSamples) bench::WriteSamples(volumeSamples, us[2]);
  int serviceFailed = failed[1] + failed[2];
  std::printf("alive_parallel_per_s %.1f\n",
              ParallelRoundTrips(client, threads, count / threads + 1, &serviceFailed));
  std::printf("round_trips_failed %d\nraw_round_trips_failed %d\n", serviceFailed, failed[0]);
  return serviceFailed || failed[0] ? 1 : 0;
}

int Paced(BenchClient& client, uint32_t count, int intervalUs, const char* samples) {
  client.ExpectEvents(count, true);
  Command("fire-paced " + std::to_string(count) + " " + std::to_string(intervalUs) + " 5 qpc");
  const EventTally tally = client.WaitForEvents(std::chrono::seconds(10));
  std::printf("paced_requested %u\npaced_count %u\n", count, tally.count);
  bench::PrintLatencies("paced", tally.us);
  if (samples) bench::WriteSamples(samples, tally.us);
  return tally.count == count ? 0 : 1;
}

// A listener's result file: "count first-stamp last-arrival".
bool ReadTally(const std::string& path, EventTally* tally) {
  std::ifstream in(path);
  return static_cast<bool>(in >> tally->count >> tally->firstStamp >> tally->lastArrival);
}

int Burst(BenchClient& client, uint32_t events, int clients) {
  struct Listener {
    HANDLE process;
    HANDLE linked;
    std::string result;
  };
  std::vector<Listener> listeners;
  const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
  for (int i = 1; i < clients; ++i) {
    const std::string name = "vq-bench-linked-" + tag + "-" + std::to_string(i);
    Listener l;
    l.linked = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    l.result = Setting("VQ_LOG_DIR") + "\\burst-listener-" + tag + "-" + std::to_string(i) + ".txt";
    l.process = bench::StartProcess("\"" + bench::SelfPath() + "\" --listen " + std::to_string(events) + " \"" +
                                    l.result + "\" " + name);
    if (!l.linked || !l.process) return 1;
    listeners.push_back(l);
  }
  for (const Listener& l : listeners) {
    const HANDLE both[] = {l.linked, l.process};
    if (WaitForMultipleObjects(2, both, FALSE, 30000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "a listener did not link\n");
      return 1;
    }
  }
  client.ExpectEvents(events, false);
  Command("fire-repeat " + std::to_string(events) + " 5 qpc-first");
  const EventTally own = client.WaitForEvents(std::chrono::seconds(10));
  uint32_t total = own.count;
  uint32_t lastAfterFirst = own.lastArrival - own.firstStamp;
  int status = own.count == events ? 0 : 1;
  for (const Listener& l : listeners) {
    EventTally theirs;
    if (WaitForSingleObject(l.process, 30000) != WAIT_OBJECT_0 || !ReadTally(l.result, &theirs)) {
      std::fprintf(stderr, "a listener gave no result\n");
      return 1;
    }
    if (theirs.count != events) status = 1;
    total += theirs.count;
    // Every client measures from the same first callback: the stamp is the
    // engine's.
    lastAfterFirst = std::max<uint32_t>(lastAfterFirst, theirs.lastArrival - own.firstStamp);
    CloseHandle(l.process);
    CloseHandle(l.linked);
    DeleteFileA(l.result.c_str());
  }
  const double seconds = bench::StampMicros(0, lastAfterFirst) / 1e6;
  std::printf("burst_requested %u\nburst_clients %d\nburst_count %u\n", events, clients, own.count);
  std::printf("burst_per_s %.1f\n", own.PerSecond());
  std::printf("burst_total_count %u\nburst_total_per_s %.1f\n", total, seconds > 0 ? total / seconds : 0.0);
  return status;
}

int Listen(uint32_t events, const std::string& resultPath, const std::string& linkedName) {
  BenchClient client;
  if (!client.Link(Setting("VQ_DATA_DIR")) || !WaitLinked(client)) return 1;
  client.ExpectEvents(events, false);
  HANDLE linked = OpenEventA(EVENT_MODIFY_STATE, FALSE, linkedName.c_str());
  if (!linked) return 1;
  SetEvent(linked);
  CloseHandle(linked);
  const EventTally tally = client.WaitForEvents(std::chrono::seconds(15));
  std::ofstream(resultPath) << tally.count << " " << tally.firstStamp << " " << tally.lastArrival << "\n";
  client.Unlink();
  return 0;
}

int Sizes(BenchClient& client, int count, const std::vector<long>& sizes) {
  int failed = 0;
  for (long size : sizes) {
    const std::vector<uint8_t> payload(static_cast<size_t>(size), 0x5A);
    const auto request = [&] { return client.Request(MSG_QUERY_ALIVE, payload); };
    std::vector<double> us;
    TimeRoundTrips(request, 3, &us, &failed);  // warm up
    us.clear();
    TimeRoundTrips(request, bench::SweepCount(count, size), &us, &failed);
    bench::PrintLatencies(("size_" + std::to_string(size)).c_str(), us);
  }
  std::printf("size_failed %d\n", failed);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--listen")
    return Listen(static_cast<uint32_t>(std::atoi(argv[2])), argv[3], argv[4]);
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
  const int threadsUnlinked = vq::ThreadsOfThisProcess();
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

  auto arg = [&](int i) { return i < argc ? argv[i] : nullptr; };
  auto number = [&](int i) { return i < argc ? std::atoi(argv[i]) : 0; };
  int status = 0;
  if (mode == "rtt" && argc >= 5) {
    status = Rtt(client, number(3), number(4), arg(5), arg(6), arg(7));
  } else if (mode == "paced" && argc >= 5) {
    status = Paced(client, static_cast<uint32_t>(number(3)), number(4), arg(5));
  } else if (mode == "burst" && argc >= 5) {
    status = Burst(client, static_cast<uint32_t>(number(3)), number(4));
  } else if (mode == "sizes" && argc >= 5) {
    std::vector<long> sizes;
    for (int i = 4; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    status = Sizes(client, number(3), sizes);
  } else if (mode == "idle" && argc >= 4) {
    std::printf("ready\n");
    std::fflush(stdout);
    // The service's watchdog asks every few seconds, and a query may keep a
    // second thread standing by for a moment while the first answers it.
    // So over the last 3 s the count is taken every 100 ms: the one seen
    // most often is the count at rest, and the highest is given beside it.
    const DWORD seconds = static_cast<DWORD>(std::max(6, number(3)));
    Sleep((seconds - 4) * 1000);
    std::map<int, int> seen;
    for (int i = 0; i < 30; ++i) {
      ++seen[vq::ThreadsOfThisProcess()];
      Sleep(100);
    }
    const auto typical = std::max_element(seen.begin(), seen.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    std::printf("client_unlinked_threads %d\nclient_idle_threads %d\nclient_idle_threads_most %d\n", threadsUnlinked,
                typical->first, seen.rbegin()->first);
    Sleep(1000);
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
