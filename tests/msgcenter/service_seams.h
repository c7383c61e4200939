// Stand-ins for what the message center calls outside itself: two
// dispatchers that record what they are given (kRecordingDispatchers) and the
// link-seam definitions of the post to the control window and (natively) the
// utility library's GetVqPath. Each records its calls for the tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "service_msg_center.h"
#include "vq/callcenter.h"

struct PostedMessage {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

struct ServiceSeams {
  std::mutex lock;
  std::vector<IMessage*> downloadDispatched;
  std::vector<IMessage*> playbackDispatched;
  std::vector<PostedMessage> posted;
  void Reset();
};
extern ServiceSeams g_seams;

// Record each message in g_seams.playbackDispatched or downloadDispatched.
extern const CommandDispatchers kRecordingDispatchers;
