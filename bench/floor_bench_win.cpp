// vq_floor_bench: what this machine and Wine give at best, the floors the
// service's figures are held against. Each mode prints "key value" lines.
//   vq_floor_bench pipe-rtt COUNT [SAMPLES]  round trips of 4 bytes over a
//                                            duplex named pipe to a second
//                                            process; SAMPLES gets one
//                                            latency (us) a line
//   vq_floor_bench pipe-paced COUNT INTERVAL_US [SAMPLES]
//                                            COUNT 12-byte messages from a
//                                            second process, one a write, one
//                                            every INTERVAL_US; latency from
//                                            the stamp taken before the write
//                                            to the read (us, p50/p99)
//   vq_floor_bench pipe-batched COUNT        one-way stream of COUNT 12-byte
//                                            messages from a second process:
//                                            one thread makes them one at a
//                                            time, as an engine calls back, and
//                                            the writer writes all that are
//                                            ready in one write; timed from the
//                                            first message's stamp to the last
//                                            read (also prints messages a write)
//   vq_floor_bench pipe-fanout COUNT STREAMS the same messages to STREAMS pipes
//                                            at once, each with a writer and a
//                                            reader of its own; the total rate
//   vq_floor_bench pipe-sizes COUNT SIZE...  round trips over a duplex named
//                                            pipe to a second process: a
//                                            request of SIZE bytes (and its
//                                            4-byte length), a 4-byte reply;
//                                            COUNT of them up to 64 KiB, fewer
//                                            above (bench::SweepCount)
//   vq_floor_bench shm-rtt COUNT             round trips through shared memory
//                                            and two events between two processes
//   vq_floor_bench start COUNT PROGRAM       start PROGRAM and wait for its exit,
//                                            COUNT times (median ms)
//   vq_floor_bench start-window COUNT        start a program that creates one
//                                            hidden window and then says it is
//                                            ready, COUNT times (median ms from
//                                            the start to "ready"); the desktop
//                                            is up, as in the main client's session
//   vq_floor_bench idle THREADS SECONDS      a hidden window with a timer and
//                                            THREADS more idle threads, for
//                                            SECONDS; prints "ready" first
// The second process of each pair is this program in a private mode.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_process_win.h"
#include "bench_stats.h"
#include "vq/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::ServePipe;
using bench::UniqueName;
using bench::WriteAll;

// Starts this program with the arguments; the process handle, or null.
HANDLE StartPeer(const std::string& arguments) {
  return bench::StartProcess("\"" + bench::SelfPath() + "\" " + arguments);
}

HANDLE OpenPipe(const std::string& name) {
  const std::string path = "\\\\.\\pipe\\" + name;
  for (int i = 0; i < 500; ++i) {
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    Sleep(10);
  }
  return INVALID_HANDLE_VALUE;
}

// A pipe of a new name and this program started with `mode NAME args`
// connected to it.
HANDLE ServePeer(const char* what, const std::string& mode, const std::string& args, HANDLE* peer) {
  return bench::ServePeer(bench::SelfPath(), what, mode, args, peer);
}

int PipeRoundTrips(int count, const char* samplesPath) {
  HANDLE peer = nullptr;
  HANDLE pipe = ServePeer("rtt", "pipe-echo", "", &peer);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  uint32_t word = 0;
  for (int i = 0; i < 200; ++i) {  // warm up
    WriteAll(pipe, &word, 4);
    bench::ReadAll(pipe, &word, 4);
  }
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    word = static_cast<uint32_t>(i);
    if (!WriteAll(pipe, &word, 4) || !bench::ReadAll(pipe, &word, 4)) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  CloseHandle(pipe);
  WaitForSingleObject(peer, 5000);
  bench::PrintLatencies("pipe_rtt", us);
  if (samplesPath) bench::WriteSamples(samplesPath, us);
  return 0;
}

int PipeEcho(const std::string& name) {
  HANDLE pipe = OpenPipe(name);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  uint32_t word;
  while (bench::ReadAll(pipe, &word, 4) && WriteAll(pipe, &word, 4)) {
  }
  return 0;
}

// Messages of the paced and batched streams: code, stamp, sequence number.
struct StampedMessage {
  uint32_t code;
  uint32_t stamp;
  uint32_t sequence;
};
static_assert(sizeof(StampedMessage) == 12, "12-byte messages, as the events");

int PipePaced(int count, int intervalUs, const char* samplesPath) {
  HANDLE peer = nullptr;
  HANDLE pipe = ServePeer("paced", "pipe-paced-send", std::to_string(count) + " " + std::to_string(intervalUs),
                          &peer);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  std::vector<double> us;
  us.reserve(count);
  StampedMessage message;
  while (static_cast<int>(us.size()) < count && bench::ReadAll(pipe, &message, sizeof message))
    us.push_back(bench::StampMicros(message.stamp, bench::Stamp()));
  WaitForSingleObject(peer, 5000);
  std::printf("pipe_paced_count %zu\n", us.size());
  bench::PrintLatencies("pipe_paced", us);
  if (samplesPath) bench::WriteSamples(samplesPath, us);
  return static_cast<int>(us.size()) == count ? 0 : 1;
}

int PipePacedSend(const std::string& name, int count, int intervalUs) {
  HANDLE pipe = OpenPipe(name);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(intervalUs);
    const StampedMessage message = {6, bench::Stamp(), static_cast<uint32_t>(i)};
    if (!WriteAll(pipe, &message, sizeof message)) return 1;
  }
  FlushFileBuffers(pipe);
  return 0;
}

int PipeBatched(int count) {
  HANDLE peer = nullptr;
  HANDLE pipe = ServePeer("batched", "pipe-batch-send", std::to_string(count), &peer);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  std::vector<StampedMessage> messages(4096);
  int received = 0;
  uint32_t first = 0;
  while (received < count) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(messages.size(), count - received) *
                                          sizeof(StampedMessage));
    if (!bench::ReadAll(pipe, messages.data(), want)) break;
    if (received == 0) first = messages[0].stamp;
    received += static_cast<int>(want / sizeof(StampedMessage));
  }
  const double seconds = bench::StampMicros(first, bench::Stamp()) / 1e6;
  uint32_t perWrite = 0;
  bench::ReadAll(pipe, &perWrite, 4);
  WaitForSingleObject(peer, 5000);
  std::printf("pipe_batched_count %d\n", received);
  std::printf("pipe_batched_per_write %u\n", perWrite);
  std::printf("pipe_batched_per_s %.1f\n", seconds > 0 ? received / seconds : 0.0);
  return received == count ? 0 : 1;
}

int PipeBatchSend(const std::string& name, int count) {
  HANDLE pipe = OpenPipe(name);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  vq::Mutex mutex;
  vq::CondVar ready;
  std::vector<StampedMessage> queued;
  bool done = false;
  // The producer: one message at a time, the first one stamped.
  std::thread producer([&] {
    for (int i = 0; i < count; ++i) {
      const StampedMessage message = {6, i == 0 ? bench::Stamp() : 0u, static_cast<uint32_t>(i)};
      std::lock_guard<vq::Mutex> lock(mutex);
      queued.push_back(message);
      ready.notify_one();
    }
    std::lock_guard<vq::Mutex> lock(mutex);
    done = true;
    ready.notify_one();
  });
  // The writer: whatever is queued goes out in one write.
  std::vector<StampedMessage> batch;
  int writes = 0;
  bool ok = true;
  for (;;) {
    {
      std::unique_lock<vq::Mutex> lock(mutex);
      ready.wait(lock, [&] { return done || !queued.empty(); });
      if (queued.empty()) break;
      batch.swap(queued);
    }
    ok = ok && WriteAll(pipe, batch.data(), static_cast<DWORD>(batch.size() * sizeof(StampedMessage)));
    ++writes;
    batch.clear();
  }
  producer.join();
  // The reader prints the figures; it learns the writes from the last word.
  const uint32_t perWrite = writes ? static_cast<uint32_t>(count / writes) : 0;
  ok = ok && WriteAll(pipe, &perWrite, 4);
  FlushFileBuffers(pipe);
  return ok ? 0 : 1;
}

// The batched stream to `streams` pipes at once (the service's fan-out to
// several clients), laid out as the one-pipe stream is for its first pipe:
// this process reads each further pipe on a thread of its own,
// and the figures run from the first message's stamp to the last read of
// any pipe.
int PipeFanOut(int count, int streams) {
  const std::string name = UniqueName("batched");
  std::vector<HANDLE> pipes;
  for (int i = 0; i < streams; ++i) {
    pipes.push_back(ServePipe(name + "-" + std::to_string(i)));
    if (pipes.back() == INVALID_HANDLE_VALUE) return 1;
  }
  HANDLE peer = StartPeer("pipe-fanout-send " + name + " " + std::to_string(count) + " " + std::to_string(streams));
  if (!peer) return 1;
  for (HANDLE pipe : pipes)
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  struct Stream {
    int received = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t perWrite = 0;
  };
  std::vector<Stream> results(pipes.size());
  const auto readIn = [&](size_t i) {
    Stream& stream = results[i];
    std::vector<StampedMessage> messages(4096);
    while (stream.received < count) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(messages.size(), count - stream.received) *
                                            sizeof(StampedMessage));
      if (!bench::ReadAll(pipes[i], messages.data(), want)) break;
      if (stream.received == 0) stream.first = messages[0].stamp;
      stream.received += static_cast<int>(want / sizeof(StampedMessage));
    }
    stream.last = bench::Stamp();
    bench::ReadAll(pipes[i], &stream.perWrite, 4);
  };
  // The first pipe's reader is this thread, which reads as soon as the
  // pipes are connected.
  std::vector<std::thread> readers;
  for (size_t i = 1; i < pipes.size(); ++i) readers.emplace_back(readIn, i);
  readIn(0);
  for (std::thread& reader : readers) reader.join();
  WaitForSingleObject(peer, 5000);
  int received = 0;
  uint32_t lastAfterFirst = 0;
  for (const Stream& stream : results) {
    received += stream.received;
    lastAfterFirst = std::max<uint32_t>(lastAfterFirst, stream.last - results[0].first);
  }
  for (HANDLE pipe : pipes) CloseHandle(pipe);
  const double seconds = bench::StampMicros(0, lastAfterFirst) / 1e6;
  std::printf("pipe_fanout_streams %d\n", streams);
  std::printf("pipe_fanout_count %d\n", received);
  std::printf("pipe_fanout_per_write %u\n", results[0].perWrite);
  std::printf("pipe_fanout_per_s %.1f\n", seconds > 0 ? received / seconds : 0.0);
  return received == count * streams ? 0 : 1;
}

// One producer thread makes the messages one at a time, as an engine calls
// back, and queues each for every pipe; each pipe's writer writes whatever is
// queued for it in one write. The first pipe's writer is this thread.
int PipeFanOutSend(const std::string& name, int count, int streams) {
  struct Out {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    vq::Mutex mutex;
    vq::CondVar ready;
    std::vector<StampedMessage> queued;
    bool done = false;
    int writes = 0;
    bool ok = true;
  };
  std::vector<Out> outs(static_cast<size_t>(streams));
  for (int i = 0; i < streams; ++i) {
    outs[i].pipe = OpenPipe(name + "-" + std::to_string(i));
    if (outs[i].pipe == INVALID_HANDLE_VALUE) return 1;
  }
  const auto writeOut = [](Out& out) {
    std::vector<StampedMessage> batch;
    for (;;) {
      {
        std::unique_lock<vq::Mutex> lock(out.mutex);
        out.ready.wait(lock, [&] { return out.done || !out.queued.empty(); });
        if (out.queued.empty()) break;
        batch.swap(out.queued);
      }
      out.ok = out.ok && WriteAll(out.pipe, batch.data(), static_cast<DWORD>(batch.size() * sizeof(StampedMessage)));
      ++out.writes;
      batch.clear();
    }
  };
  // The producer starts once every writer of its own waits for its first
  // message, as this thread's does.
  vq::Mutex startMutex;
  vq::CondVar startReady;
  int writersReady = 0;
  std::vector<std::thread> writers;
  for (size_t i = 1; i < outs.size(); ++i) {
    writers.emplace_back([&, i] {
      {
        std::lock_guard<vq::Mutex> lock(startMutex);
        ++writersReady;
        startReady.notify_one();
      }
      writeOut(outs[i]);
    });
  }
  std::thread producer([&] {
    {
      std::unique_lock<vq::Mutex> lock(startMutex);
      startReady.wait(lock, [&] { return writersReady == streams - 1; });
    }
    // The first message stamped.
    for (int i = 0; i < count; ++i) {
      const StampedMessage message = {6, i == 0 ? bench::Stamp() : 0u, static_cast<uint32_t>(i)};
      for (Out& out : outs) {
        std::lock_guard<vq::Mutex> lock(out.mutex);
        out.queued.push_back(message);
        out.ready.notify_one();
      }
    }
    for (Out& out : outs) {
      std::lock_guard<vq::Mutex> lock(out.mutex);
      out.done = true;
      out.ready.notify_one();
    }
  });
  writeOut(outs[0]);
  producer.join();
  for (std::thread& writer : writers) writer.join();
  bool ok = true;
  for (Out& out : outs) {
    // The reader prints the figures; it learns the writes from the last word.
    const uint32_t perWrite = out.writes ? static_cast<uint32_t>(count / out.writes) : 0;
    ok = ok && out.ok && WriteAll(out.pipe, &perWrite, 4);
    FlushFileBuffers(out.pipe);
  }
  return ok ? 0 : 1;
}

// The request: its length (u32) and that many bytes; the reply: 4 bytes.
int PipeSizes(int count, const std::vector<long>& sizes) {
  HANDLE peer = nullptr;
  HANDLE pipe = ServePeer("sizes", "pipe-size-echo", "", &peer);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  for (long size : sizes) {
    std::vector<uint8_t> request(4 + size, 0x5A);
    const uint32_t length = static_cast<uint32_t>(size);
    std::memcpy(request.data(), &length, 4);
    uint32_t reply = 0;
    auto once = [&] {
      return WriteAll(pipe, request.data(), static_cast<DWORD>(request.size())) && bench::ReadAll(pipe, &reply, 4);
    };
    for (int i = 0; i < 3; ++i) once();  // warm up
    std::vector<double> us;
    const int n = bench::SweepCount(count, size);
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      if (!once()) return 1;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    bench::PrintLatencies(("pipe_size_" + std::to_string(size)).c_str(), us);
  }
  CloseHandle(pipe);
  WaitForSingleObject(peer, 5000);
  return 0;
}

int PipeSizeEcho(const std::string& name) {
  HANDLE pipe = OpenPipe(name);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  std::vector<uint8_t> buffer;
  uint32_t length = 0;
  while (bench::ReadAll(pipe, &length, 4)) {
    buffer.resize(length);
    if (length && !bench::ReadAll(pipe, buffer.data(), length)) break;
    if (!WriteAll(pipe, &length, 4)) break;
  }
  return 0;
}

struct SharedWord {
  volatile LONG value;
};

int SharedMemoryRoundTrips(int count) {
  const std::string name = UniqueName("shm");
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, (name + "-m").c_str());
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, (name + "-a").c_str());
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, (name + "-b").c_str());
  auto* shared = static_cast<SharedWord*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
  HANDLE peer = StartPeer("shm-echo " + name);
  if (!shared || !ping || !pong || !peer) return 1;
  auto once = [&](LONG i) {
    shared->value = i;
    SignalObjectAndWait(ping, pong, INFINITE, FALSE);
    return shared->value == -i;
  };
  for (int i = 1; i <= 200; ++i) once(i);
  std::vector<double> us;
  us.reserve(count);
  for (int i = 1; i <= count; ++i) {
    const auto start = Clock::now();
    if (!once(i)) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  TerminateProcess(peer, 0);
  bench::PrintLatencies("shm_rtt", us);
  return 0;
}

int SharedMemoryEcho(const std::string& name) {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (name + "-m").c_str());
  HANDLE ping = OpenEventA(EVENT_ALL_ACCESS, FALSE, (name + "-a").c_str());
  HANDLE pong = OpenEventA(EVENT_ALL_ACCESS, FALSE, (name + "-b").c_str());
  auto* shared = static_cast<SharedWord*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
  if (!shared || !ping || !pong) return 1;
  WaitForSingleObject(ping, INFINITE);
  for (;;) {
    shared->value = -shared->value;
    SignalObjectAndWait(pong, ping, INFINITE, FALSE);
  }
}

int StartToExit(int count, const std::string& program) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::string command = "\"" + program + "\"";
    const auto start = Clock::now();
    HANDLE child = bench::StartProcess(command);
    if (!child) return 1;
    WaitForSingleObject(child, INFINITE);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    CloseHandle(child);
  }
  std::printf("start_ms %.2f\n", bench::Percentile(ms, 50));
  return 0;
}

// A class of its own and a window of it that is never shown, as the
// service's control window.
HWND HiddenWindow(const char* className, WNDPROC procedure) {
  WNDCLASSEXA wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = className;
  RegisterClassExA(&wc);
  return CreateWindowExA(0, className, className, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr,
                         nullptr, wc.hInstance, nullptr);
}

// The least a program with a window does before it can answer: the process
// start, the window system's start in the process, one class and one hidden
// window.
int WindowReady(const std::string& eventName) {
  if (!HiddenWindow("vq-floor-ready", DefWindowProcA)) return 1;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName.c_str());
  if (!ready) return 1;
  SetEvent(ready);
  CloseHandle(ready);
  return 0;
}

int StartToWindow(int count) {
  // This program's own window keeps the session's desktop up, so that no
  // start below pays for the desktop's start.
  HWND own = CreateWindowExA(0, "STATIC", "vq_floor_bench", 0, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
  if (!own) return 1;
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::string name = UniqueName("ready") + "-" + std::to_string(i);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    const auto start = Clock::now();
    HANDLE child = StartPeer("window-ready " + name);
    if (!ready || !child || WaitForSingleObject(ready, 30000) != WAIT_OBJECT_0) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    WaitForSingleObject(child, 30000);
    CloseHandle(child);
    CloseHandle(ready);
  }
  DestroyWindow(own);
  std::printf("window_start_ms %.2f\n", bench::Percentile(ms, 50));
  return 0;
}

LRESULT CALLBACK IdleProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, w, l);
}

int Idle(int threads, int seconds) {
  HWND window = HiddenWindow("vq-floor-idle", IdleProc);
  if (!window) return 1;
  SetTimer(window, 1, 3000, nullptr);
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> idle;
  for (int i = 0; i < threads; ++i) idle.emplace_back([never] { WaitForSingleObject(never, INFINITE); });
  std::printf("ready %lu\n", GetCurrentProcessId());
  std::fflush(stdout);
  const DWORD end = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  MSG msg;
  while (static_cast<LONG>(end - GetTickCount()) > 0) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, end - GetTickCount(), QS_ALLINPUT);
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  ExitProcess(0);  // the idle threads never end
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "pipe-rtt" && n > 0) return PipeRoundTrips(n, argc > 3 ? argv[3] : nullptr);
  if (mode == "pipe-echo" && argc > 2) return PipeEcho(argv[2]);
  if (mode == "pipe-paced" && n > 0 && argc > 3)
    return PipePaced(n, std::atoi(argv[3]), argc > 4 ? argv[4] : nullptr);
  if (mode == "pipe-paced-send" && argc > 4) return PipePacedSend(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "pipe-batched" && n > 0) return PipeBatched(n);
  if (mode == "pipe-batch-send" && argc > 3) return PipeBatchSend(argv[2], std::atoi(argv[3]));
  if (mode == "pipe-fanout" && n > 0 && argc > 3) return PipeFanOut(n, std::max(1, std::atoi(argv[3])));
  if (mode == "pipe-fanout-send" && argc > 4) return PipeFanOutSend(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "pipe-sizes" && n > 0 && argc > 3) {
    std::vector<long> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    return PipeSizes(n, sizes);
  }
  if (mode == "pipe-size-echo" && argc > 2) return PipeSizeEcho(argv[2]);
  if (mode == "shm-rtt" && n > 0) return SharedMemoryRoundTrips(n);
  if (mode == "shm-echo" && argc > 2) return SharedMemoryEcho(argv[2]);
  if (mode == "start" && n > 0 && argc > 3) return StartToExit(n, argv[3]);
  if (mode == "idle" && argc > 3) return Idle(n, std::atoi(argv[3]));
  if (mode == "start-window" && n > 0) return StartToWindow(n);
  if (mode == "window-ready" && argc > 2) return WindowReady(argv[2]);
  std::fprintf(stderr, "usage: see the top of floor_bench_win.cpp\n");
  return 2;
}
