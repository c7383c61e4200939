#include "raw_client_win.h"

#include "relay_frame.h"

namespace relaytest {

HANDLE OpenRawClient(const std::string& pipeName, bool hello) {
  HANDLE h = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE || !hello) return h;
  uint8_t frame[relayhub::kFrameHeaderSize];
  relayhub::EncodeFrameHeader({relayhub::FrameKind::OneWay, 0, relayhub::kHelloFrameType, 0}, frame);
  DWORD written = 0;
  if (!WriteFile(h, frame, sizeof frame, &written, nullptr) || written != sizeof frame) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace relaytest
