#pragma once

#include "vq/callcenter.h"

// Executes one MSG_PLAYBACK message on the engine; runs on the delivery thread.
VqResult PlaybackDispatch(IMessage* message);
