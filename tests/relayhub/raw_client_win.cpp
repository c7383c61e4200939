/*
 * Plays one end of a pipe with blocking calls: the handle OpenRawClient returns can go straight to
 * ReadRawFrames, which cuts the byte stream back into frames.
 */
#include "raw_client_win.h"

#include "relay_frame.h"
#include "relayhub.h"

namespace relaytest {

void EncodeRawHello(uint8_t out[relayhub::kFrameHeaderSize]) {
  relayhub::EncodeFrameHeader({relayhub::FrameKind::OneWay, 0, relayhub::kHelloFrameType, 0}, out);
}

HANDLE OpenRawClient(const std::string& pipeName, bool hello) {
  HANDLE h = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE || !hello) return h;
  uint8_t frame[relayhub::kFrameHeaderSize];
  EncodeRawHello(frame);
  DWORD written = 0;
  // A short write counts as failure too; the handle is closed here because the caller gets only
  // INVALID_HANDLE_VALUE.
  if (!WriteFile(h, frame, sizeof frame, &written, nullptr) || written != sizeof frame) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

void ReadRawFrames(HANDLE pipe, const std::function<bool()>& enough,
                   const std::function<void(const relayhub::FrameHeader&, relayhub::Payload&)>& each) {
  // Outlives the single reads, since a frame may arrive in pieces.
  relayhub::FrameReader reader(relayhub::kMaxPayload);
  while (!enough()) {
    size_t room = 0;
    uint8_t* space = reader.Space(room);
    DWORD got = 0;
    if (!ReadFile(pipe, space, static_cast<DWORD>(room), &got, nullptr) || got == 0) return;
    reader.Commit(got);
    relayhub::FrameHeader header{};
    relayhub::Payload payload;
    // Hands on all frames a read completed before `enough` is asked again, so a caller wanting one
    // may get two.
    relayhub::FrameCheck why = relayhub::FrameCheck::Ok;
    while (reader.Next(header, payload, why) == relayhub::FrameReader::Result::Frame) each(header, payload);
  }
}

}  // namespace relaytest
