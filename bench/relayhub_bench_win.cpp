// relayhub_bench [REPETITIONS [COUNT [raw|s->c|c->s|lib16]]]: the call-center library between two
// processes against the raw named pipe in the same run. Each repetition
// measures, one after the other:
//   raw      a raw two-process pipe round trip (8-byte request, 4-byte reply)
//   s->c     a 4-byte request of the service end to an echoing client end
//   c->s     a 4-byte request of a client end to an echoing service end
//   lib16    16 client threads sending requests at once: round trips/s
//            against one raw pair's round trips/s
//   stream   12-byte one-way messages reaching the peer, per second, against
//            a raw one-way stream of 12-byte writes
// and prints per-repetition ratios to the raw figure with their median and
// spread (min-max), and the raw and library p50/p99 latencies. A third
// argument runs only COUNT round trips of that kind, for counting the Wine
// server's requests of each with a private "wineserver -f -d1 -p" over two
// counts. Run it from the bin folder:
//   scripts/wine-run build/win32/bin/relayhub_bench.exe 5 2000
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_process_win.h"
#include "bench_stats.h"
#include "relay_rules.h"
#include "vq/callback_base.h"
#include "vq/callcenter.h"
#include "vq/little_endian.h"

namespace {

using Clock = std::chrono::steady_clock;

class Quiet : public vq::CallBackBase {
 public:
  VqResult VQ_STDCALL OnMessage(IMessage*) override { return VQ_S_OK; }
};

std::string Folder() {
  const std::string self = bench::SelfPath();
  return self.substr(0, self.find_last_of("\\/"));
}

// The raw peer: echoes 4 bytes for every 8 (mode "echo"), or counts 12-byte
// messages and answers 4 bytes after `count` of them (mode "sink").
int RawPeer(const char* name, const char* mode, int count) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 500 && pipe == INVALID_HANDLE_VALUE; ++i) {
    pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) Sleep(10);
  }
  if (pipe == INVALID_HANDLE_VALUE) return 3;
  const bool sink = std::string(mode) == "sink";
  uint8_t buffer[12] = {};
  DWORD io = 0;
  for (;;) {
    if (sink) {
      for (int i = 0; i < count; ++i)
        if (!bench::ReadAll(pipe, buffer, 12)) return 0;
    } else if (!bench::ReadAll(pipe, buffer, 8)) {
      return 0;
    }
    if (!WriteFile(pipe, buffer, 4, &io, nullptr)) return 0;
  }
}

struct RawPair {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE child = nullptr;
  bool Open(const char* mode, int count) {
    const std::string name = "\\\\.\\pipe\\relayhub-bench-raw-" + std::to_string(GetCurrentProcessId()) + mode;
    pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                            nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    child = bench::StartProcess("\"" + bench::SelfPath() + "\" --raw \"" + name + "\" " + mode + " " +
                                std::to_string(count));
    return child && (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  }
  ~RawPair() {
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    if (child) {
      WaitForSingleObject(child, 2000);
      TerminateProcess(child, 0);
      CloseHandle(child);
    }
  }
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Latencies {
  std::vector<double> us;
  double Median() const { return bench::Percentile(us, 50); }
  double At(double q) const { return bench::Percentile(us, 100 * q); }
};

Latencies RawRoundTrips(RawPair& raw, int count) {
  Latencies l;
  uint8_t request[8] = {1}, reply[4];
  DWORD io = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    WriteFile(raw.pipe, request, 8, &io, nullptr);
    bench::ReadAll(raw.pipe, reply, 4);
    l.us.push_back(Micros(Clock::now() - start));
  }
  return l;
}

Latencies LibRoundTrips(ICallCenter* center, IChannel* channel, uint32_t to, int count) {
  Latencies l;
  const uint8_t word[4] = {1, 0, 0, 0};
  for (int i = 0; i < count; ++i) {
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    const auto start = Clock::now();
    channel->Send(to, 0, 2, word, 4, &reply, &length, kReplyTimeoutDefault);
    l.us.push_back(Micros(Clock::now() - start));
    if (reply) center->FreeBuffer(reply);
  }
  return l;
}

double LibThroughput(ICallCenter* center, IChannel* channel, uint32_t to, int threads, int each) {
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) workers.emplace_back([&] { LibRoundTrips(center, channel, to, each); });
  for (auto& w : workers) w.join();
  return threads * each / (Micros(Clock::now() - start) / 1e6);
}

// One-way messages per second from the first to the peer, until it has them all.
double LibStream(ICallCenter* center, IChannel* channel, uint32_t to, int count) {
  const uint8_t event[12] = {6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) channel->Send(to, 0, 2, event, 12, nullptr, nullptr, 0);
  static uint32_t total = 0;  // the peer counts every repetition's messages
  total += count;
  for (;;) {
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    channel->Send(to, 0, 101, nullptr, 0, &reply, &length, kReplyTimeoutDefault);
    uint32_t got = 0;
    if (reply && length == 4) got = vq::LoadLE32(reply);
    if (reply) center->FreeBuffer(reply);
    if (got >= total) break;
    Sleep(0);
  }
  return count / (Micros(Clock::now() - start) / 1e6);
}

double RawStream(RawPair& raw, int count) {
  const uint8_t event[12] = {6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  uint8_t done[4];
  DWORD io = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) WriteFile(raw.pipe, event, 12, &io, nullptr);
  bench::ReadAll(raw.pipe, done, 4);
  return count / (Micros(Clock::now() - start) / 1e6);
}

struct Series {
  const char* name;
  std::vector<double> ratios;
  void Print() const {
    std::vector<double> s = ratios;
    std::sort(s.begin(), s.end());
    std::printf("%-34s median %.2fx  (min %.2fx, max %.2fx, %zu repetitions)\n", name, s[s.size() / 2], s.front(),
                s.back(), s.size());
  }
};

IChannel* WaitLinked(ICallCenter* center, IChannel* channel, uint32_t to) {
  const uint8_t word[4] = {1, 0, 0, 0};
  for (int i = 0; i < 500; ++i) {
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    const VqResult status = channel->Send(to, 0, 2, word, 4, &reply, &length, 200);
    if (reply) center->FreeBuffer(reply);
    if (status == VQ_S_OK) return channel;
    Sleep(20);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "--raw") return RawPeer(argv[2], argv[3], std::atoi(argv[4]));
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int count = argc > 2 ? std::max(10, std::atoi(argv[2])) : 2000;
  const int streamCount = count * 10;
  char temp[MAX_PATH] = "";
  GetTempPathA(MAX_PATH, temp);
  const std::string base = std::string(temp) + "relayhub-bench-" + std::to_string(GetCurrentProcessId());
  const std::string serviceDir = base + "-s", clientDir = base + "-c";
  CreateDirectoryA(serviceDir.c_str(), nullptr);
  CreateDirectoryA(clientDir.c_str(), nullptr);

  // The service end here, an echoing client peer.
  static Quiet quiet;
  ICallCenter* service = RS_InitializeCallCenter("vqtu", serviceDir.c_str(), kCallCenterVersion);
  IChannel* serviceChannel = service ? service->OpenChannel(kEndpointService, 0, &quiet, 0) : nullptr;
  SetEnvironmentVariableA("VQ_RELAY_SERVER_IMAGE", relayhub::BaseName(bench::SelfPath()).c_str());
  const std::string peer = "\"" + Folder() + "\\relayhub_peer.exe\" ";
  HANDLE clientPeer = bench::StartProcess(peer + "client echo \"" + serviceDir + "\" 600");
  // A client end here, an echoing service peer.
  SetEnvironmentVariableA("VQ_RELAY_SERVER_IMAGE", "relayhub_peer.exe");
  HANDLE servicePeer = bench::StartProcess(peer + "service echo \"" + clientDir + "\" 600");
  ICallCenter* client = RS_InitializeCallCenter("vqtu", clientDir.c_str(), kCallCenterVersion);
  IChannel* clientChannel = client ? client->OpenChannel(kEndpointClient, 0, &quiet, 0) : nullptr;
  if (!serviceChannel || !clientChannel || !clientPeer || !servicePeer ||
      !WaitLinked(service, serviceChannel, kEndpointClient) ||
      !WaitLinked(client, clientChannel, kEndpointService)) {
    std::fprintf(stderr, "cannot link the library's ends\n");
    return 1;
  }
  RawPair echo, sink;
  if (!echo.Open("echo", 0) || !sink.Open("sink", streamCount)) {
    std::fprintf(stderr, "cannot open the raw pipes\n");
    return 1;
  }

  // "raw", "s->c", "c->s" or "lib16" as a third argument: only those round trips, for
  // counting the Wine server's requests of each (wineserver -f -d1 -p).
  if (argc > 3) {
    const std::string only = argv[3];
    if (only == "raw") RawRoundTrips(echo, count);
    if (only == "s->c") LibRoundTrips(service, serviceChannel, kEndpointClient, count);
    if (only == "c->s") LibRoundTrips(client, clientChannel, kEndpointService, count);
    if (only == "lib16")
      std::printf("16 threads %.0f/s\n", LibThroughput(client, clientChannel, kEndpointService, 16, count / 16 + 1));
    TerminateProcess(clientPeer, 0);
    TerminateProcess(servicePeer, 0);
    return 0;
  }
  Series serviceToClient{"round trip service->client / raw", {}},
      clientToService{"round trip client->service / raw", {}}, parallel{"16 client threads, trips/s / raw pair", {}},
      stream{"one-way 12 B, messages/s / raw", {}};
  Latencies rawAll, libAll;
  for (int r = 0; r < repetitions; ++r) {
    // Round trips in blocks of 50, taking turns, so that a change of the
    // machine's load falls on all three alike.
    Latencies raw, sc, cs;
    for (int done = 0; done < count; done += 50) {
      const int n = std::min(50, count - done);
      const Latencies a = RawRoundTrips(echo, n), b = LibRoundTrips(service, serviceChannel, kEndpointClient, n),
                      d = LibRoundTrips(client, clientChannel, kEndpointService, n);
      raw.us.insert(raw.us.end(), a.us.begin(), a.us.end());
      sc.us.insert(sc.us.end(), b.us.begin(), b.us.end());
      cs.us.insert(cs.us.end(), d.us.begin(), d.us.end());
    }
    const double rawRate = 1e6 / RawRoundTrips(echo, 200).Median();
    const double many = LibThroughput(client, clientChannel, kEndpointService, 16, count / 16 + 1);
    const double rawStream = RawStream(sink, streamCount);
    const double libStream = LibStream(service, serviceChannel, kEndpointClient, streamCount);
    serviceToClient.ratios.push_back(sc.Median() / raw.Median());
    clientToService.ratios.push_back(cs.Median() / raw.Median());
    parallel.ratios.push_back(many / rawRate);
    stream.ratios.push_back(libStream / rawStream);
    std::printf(
        "rep %d: raw p50 %.0f us, s->c p50 %.0f us, c->s p50 %.0f us, 16 threads %.0f/s, stream raw %.0f/s lib %.0f/s\n",
        r + 1, raw.Median(), sc.Median(), cs.Median(), many, rawStream, libStream);
    rawAll.us.insert(rawAll.us.end(), raw.us.begin(), raw.us.end());
    libAll.us.insert(libAll.us.end(), cs.us.begin(), cs.us.end());
  }
  serviceToClient.Print();
  clientToService.Print();
  parallel.Print();
  stream.Print();
  std::printf("latency raw p50 %.0f us p99 %.0f us; client->service p50 %.0f us p99 %.0f us\n", rawAll.Median(),
              rawAll.At(0.99), libAll.Median(), libAll.At(0.99));

  TerminateProcess(clientPeer, 0);
  TerminateProcess(servicePeer, 0);
  service->CloseChannel(serviceChannel);
  client->CloseChannel(clientChannel);
  return 0;
}
