// relayhub_peer: the other side of the call-center library for its tests.
//
//   relayhub_peer ROLE MODE DIRECTORY [SECONDS]
//
// ROLE is "service" (opens endpoint 4097) or "client" (opens 4098), on the
// channel "vqtu" with DIRECTORY as the library's directory argument. MODE is
// how every request is answered:
//   echo     the request's payload (an empty payload: no reply stored)
//   zero     the 4 bytes 00 00 00 00
//   nothing  no reply stored
//   hang     OnMessage never returns
//   die      the process ends (exit code 7) inside OnMessage
//   partial  (client only) no library: opens the pipe itself, writes a frame
//            header announcing 100 bytes and 10 of them, and ends (exit 0)
//   silent   (client only) no library: opens the pipe itself as soon as it
//            exists, prints "linked", reads everything and answers nothing
//   burst    (client only) a short-lived client: right after opening its
//            channel it sends 8 requests (type 2, one every 250 ms, 1 s
//            time-out each) and prints "status XXXXXXXX" for each; then it
//            waits to be linked (announcing itself as below), and exits
// In every mode but hang and die, a request of type 101 is answered with the
// number of one-way messages received so far (u32), for the benchmark. Each
// one-way message of type 2 with code 21 (its first u32), the service's
// start-up event, prints "start event".
// A client announces itself once linked by sending the one-way message type
// 100 with its process id, and prints "linked". The peer stops after SECONDS
// (default 30) and exits with 0; 2 for bad arguments, 3 when it never linked
// or could not open its channel.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "message_base.h"
#include "relay_frame.h"
#include "relay_rules.h"
#include "vq/callcenter.h"
#include "vq/little_endian.h"

namespace {

constexpr uint32_t kHelloType = 100;
constexpr uint32_t kCountType = 101;
constexpr uint32_t kStartEventCode = 21;
std::atomic<uint32_t> g_oneWay{0};

enum class Mode { Echo, Zero, Nothing, Hang, Die, Burst };

ICallCenter* g_center = nullptr;
Mode g_mode = Mode::Echo;

class Answerer : public TestCallBackBase {
 public:
  VqResult VQ_STDCALL OnMessage(IMessage* message) override {
    MessageDescriptor* d = nullptr;
    if (!message || message->GetDescriptor(&d) != VQ_S_OK || !d) return VQ_E_FAIL;
    if (d->libraryFields[1] == 3) {  // a one-way frame
      ++g_oneWay;
      if (d->type == 2 && d->payloadLength >= 4 && vq::LoadLE32(d->payload) == kStartEventCode) {
        std::printf("start event\n");
        std::fflush(stdout);
      }
    } else if (d->type == kCountType && g_mode != Mode::Hang && g_mode != Mode::Die) {
      const uint32_t n = g_oneWay.load();
      uint8_t count[4];
      vq::StoreLE32(count, n);
      Reply(d, count, 4);
      return VQ_S_OK;
    }
    switch (g_mode) {
      case Mode::Echo:
        if (d->payloadLength) Reply(d, d->payload, d->payloadLength);
        break;
      case Mode::Zero: {
        const uint8_t zero[4] = {0, 0, 0, 0};
        Reply(d, zero, 4);
        break;
      }
      case Mode::Nothing: break;
      case Mode::Hang: Sleep(INFINITE); break;
      case Mode::Die: ExitProcess(7);
      case Mode::Burst: break;
    }
    return VQ_S_OK;
  }

 private:
  static void Reply(MessageDescriptor* d, const uint8_t* bytes, uint32_t length) {
    uint8_t* buffer = g_center->AllocBuffer(length);
    if (!buffer) return;
    std::memcpy(buffer, bytes, length);
    *d->replyBuffer = buffer;
    *d->replyLength = length;
  }
};

HANDLE OpenRaw(const char* directory, DWORD seconds) {
  const std::string name = relayhub::PipeNameFor("vqtu", directory);
  const DWORD end = GetTickCount() + seconds * 1000;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  while (pipe == INVALID_HANDLE_VALUE && static_cast<int32_t>(GetTickCount() - end) < 0) {
    pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) Sleep(5);
  }
  return pipe;
}

int ReadSilently(const char* directory, DWORD seconds) {
  HANDLE pipe = OpenRaw(directory, seconds);
  if (pipe == INVALID_HANDLE_VALUE) return 3;
  std::printf("linked\n");
  std::fflush(stdout);
  uint8_t sink[4096];
  DWORD got = 0;
  while (ReadFile(pipe, sink, sizeof sink, &got, nullptr) && got) {
  }
  return 0;
}

int WritePartialFrame(const char* directory) {
  HANDLE pipe = OpenRaw(directory, 4);
  if (pipe == INVALID_HANDLE_VALUE) return 3;
  uint8_t frame[relayhub::kFrameHeaderSize + 10] = {};
  relayhub::EncodeFrameHeader({relayhub::FrameKind::Request, 1, 2, 100}, frame);
  DWORD written = 0;
  WriteFile(pipe, frame, sizeof frame, &written, nullptr);
  std::printf("linked\n");
  std::fflush(stdout);
  ExitProcess(0);  // with the frame half sent
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string role = argv[1], mode = argv[2];
  const char* directory = argv[3];
  const DWORD seconds = argc > 4 ? static_cast<DWORD>(std::atoi(argv[4])) : 30;
  const bool service = role == "service";
  if (!service && role != "client") return 2;
  if (mode == "partial") return service ? 2 : WritePartialFrame(directory);
  if (mode == "silent") return service ? 2 : ReadSilently(directory, seconds);
  if (mode == "echo") g_mode = Mode::Echo;
  else if (mode == "zero") g_mode = Mode::Zero;
  else if (mode == "nothing") g_mode = Mode::Nothing;
  else if (mode == "hang") g_mode = Mode::Hang;
  else if (mode == "die") g_mode = Mode::Die;
  else if (mode == "burst" && !service) g_mode = Mode::Burst;
  else return 2;

  g_center = RS_InitializeCallCenter("vqtu", directory, kCallCenterVersion);
  if (!g_center) return 3;
  static Answerer answerer;
  IChannel* channel = g_center->OpenChannel(service ? kEndpointService : kEndpointClient, 0, &answerer, 0);
  if (!channel) return 3;
  const DWORD end = GetTickCount() + seconds * 1000;
  if (g_mode == Mode::Burst) {
    for (uint8_t i = 1; i <= 8; ++i) {
      uint8_t* reply = nullptr;
      uint32_t length = 0;
      const VqResult status = channel->Send(kEndpointService, 0, 2, &i, 1, &reply, &length, 1000);
      if (reply) g_center->FreeBuffer(reply);
      std::printf("status %08lx\n", static_cast<unsigned long>(status));
      std::fflush(stdout);
      if (i < 8) Sleep(250);
    }
  }
  if (!service) {
    const uint32_t pid = GetCurrentProcessId();
    uint8_t hello[4];
    vq::StoreLE32(hello, pid);
    while (channel->Send(kEndpointService, 0, kHelloType, hello, 4, nullptr, nullptr, 0) != VQ_S_OK) {
      if (static_cast<int32_t>(GetTickCount() - end) >= 0) return 3;
      Sleep(20);
    }
    std::printf("linked\n");
    std::fflush(stdout);
  }
  while (g_mode != Mode::Burst && static_cast<int32_t>(GetTickCount() - end) < 0) Sleep(50);
  g_center->CloseChannel(channel);
  return 0;
}
