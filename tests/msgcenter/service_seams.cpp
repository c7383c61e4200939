/*
 * Records what the message center hands to its dispatchers and posts to the control window, in
 * g_seams. Every recorder takes the same lock, and Reset empties the three lists between cases.
 */
#include "service_seams.h"

#include <string>

#include "common/control_window.h"
#include "vq/vqlib.h"

ServiceSeams g_seams;

void ServiceSeams::Reset() {
  std::lock_guard<std::mutex> guard(lock);
  downloadDispatched.clear();
  playbackDispatched.clear();
  posted.clear();
}

namespace {

// Both fail, to show that a dispatcher's result never reaches the library.
VqResult RecordDownloadDispatch(IMessage* message) {
  std::lock_guard<std::mutex> guard(g_seams.lock);
  g_seams.downloadDispatched.push_back(message);
  return VQ_E_FAIL;
}

VqResult RecordPlaybackDispatch(IMessage* message) {
  std::lock_guard<std::mutex> guard(g_seams.lock);
  g_seams.playbackDispatched.push_back(message);
  return VQ_E_FAIL;
}

}  // namespace

// The order matters: playback comes first, then download. Both have the same signature, so the
// compiler would accept them swapped.
const CommandDispatchers kRecordingDispatchers = {RecordPlaybackDispatch, RecordDownloadDispatch};

bool PostToControlWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::lock_guard<std::mutex> guard(g_seams.lock);
  g_seams.posted.push_back({message, wParam, lParam});
  // Reports success every time, so a failed post is not something these tests can produce.
  return true;
}

#if !defined(_WIN32)
// On Windows the real VqLib.dll answers.
std::string VqLib::Dir::GetVqPath(Path_Type type) {
  return "/scripted/vqpath/" + std::to_string(static_cast<int>(type));
}
#endif
