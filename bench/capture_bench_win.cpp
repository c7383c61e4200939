// capture_bench [COUNT]: what the link capture costs per message. Off, the
// message center tests one pointer; on, each message is copied, encoded and
// written to the capture file under a lock. Prints microseconds per message
// for a few payload sizes, with capture off and on, into a temp folder:
//   scripts/wine-run build/win32/bin/capture_bench.exe 20000
// Compare with relayhub_bench's round trip (the cost of the message itself).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/breadcrumbs.h"
#include "msgcenter/capture_files_win.h"
#include "msgcenter/message_capture.h"

namespace {

double MicrosPer(std::chrono::steady_clock::time_point start, int count) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  char temp[MAX_PATH] = "";
  GetTempPathA(MAX_PATH, temp);
  const std::string dir = std::string(temp) + "vq-capture-bench-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  SetEnvironmentVariableA("VQ_LOG_DIR", dir.c_str());

  std::printf("%d messages per figure, files in %s\n", count, dir.c_str());
  for (const uint32_t size : {8u, 256u, 8752u}) {
    std::vector<uint8_t> payload(size, 0x5A);
    payload[0] = 10;
    volatile int sink = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
      if (capture::g_pCapture.load(std::memory_order_relaxed)) ++sink;  // what a message pays when off
    const double off = MicrosPer(start, count);

    capture::StartCapture(64u * 1024u * 1024u);
    capture::Recorder* recorder = capture::g_pCapture.load();
    const uint8_t reply[4] = {0, 0, 0, 0};
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
      recorder->Sent(2, payload.data(), size, true, 0, reply, sizeof reply, std::chrono::steady_clock::now(),
                     breadcrumbs::WallClockMicros());
    const double on = MicrosPer(start, count);
    capture::StopCapture();
    std::printf("payload %5u bytes: off %.3f us, on %.2f us per message\n", static_cast<unsigned>(size), off, on);
  }

  // The capture files of the run go again.
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((dir + "\\*.vqcap").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do DeleteFileA((dir + "\\" + entry.cFileName).c_str());
    while (FindNextFileA(search, &entry));
    FindClose(search);
  }
  RemoveDirectoryA(dir.c_str());
  return 0;
}
