// Link-seam definitions of what the message center calls outside itself:
// the two dispatchers, the post to the control window and (natively) the
// utility library's GetVqPath. Each records its calls for the tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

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
