// relayhub_bench [COUNT]: round trips and one-way sends between this process
// (the service end) and relayhub_peer.exe (an echoing client end), over the
// real pipe. Prints microseconds per operation. Run it from the bin folder:
//   scripts/wine-run build/win32/bin/relayhub_bench.exe 2000
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "relay_rules.h"
#include "vq/callcenter.h"

namespace {

class Quiet : public IMessageCallBack {
 public:
  VqResult VQ_STDCALL QueryInterface(const VqGuid&, void** out) override {
    if (out) *out = nullptr;
    return VQ_E_FAIL;
  }
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL OnMessage(IMessage*) override { return VQ_S_OK; }
};

std::string Folder() {
  char path[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p = path;
  return p.substr(0, p.find_last_of("\\/"));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  char temp[MAX_PATH] = "";
  GetTempPathA(MAX_PATH, temp);
  const std::string dir = std::string(temp) + "relayhub-bench-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);

  ICallCenter* center = RS_InitializeCallCenter("vqtu", dir.c_str(), kCallCenterVersion);
  static Quiet quiet;
  IChannel* channel = center ? center->OpenChannel(kEndpointService, 0, &quiet, 0) : nullptr;
  if (!channel) {
    std::fprintf(stderr, "cannot open the service end\n");
    return 1;
  }
  // The peer checks that its server is this program.
  char own[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, own, MAX_PATH);
  const std::string self = relayhub::BaseName(own);
  SetEnvironmentVariableA("VQ_RELAY_SERVER_IMAGE", self.c_str());
  std::string command = "\"" + Folder() + "\\relayhub_peer.exe\" client echo \"" + dir + "\" 120";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "cannot start relayhub_peer.exe\n");
    return 1;
  }
  const uint8_t word[4] = {1, 0, 0, 0};
  uint8_t* reply = nullptr;
  uint32_t length = 0;
  for (int i = 0; i < 500 && channel->Send(kEndpointClient, 0, 2, word, 4, &reply, &length, 200) != VQ_S_OK; ++i)
    Sleep(20);
  if (reply) center->FreeBuffer(reply);

  using Clock = std::chrono::steady_clock;
  auto perOp = [&](Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
  };
  for (uint32_t size : {4u, 4096u, 262144u}) {
    std::vector<uint8_t> payload(size, 7);
    int failed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (channel->Send(kEndpointClient, 0, 2, payload.data(), size, &reply, &length, kReplyTimeoutDefault) != VQ_S_OK)
        ++failed;
      if (reply) center->FreeBuffer(reply);
    }
    std::printf("round trip, %u bytes: %.1f us (%d failed)\n", size, perOp(start), failed);
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) channel->Send(kEndpointClient, 0, 2, word, 4, nullptr, nullptr, 0);
  std::printf("one-way send, 4 bytes (queued): %.1f us\n", perOp(start));

  TerminateProcess(pi.hProcess, 0);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  center->CloseChannel(channel);
  return 0;
}
