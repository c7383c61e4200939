#pragma once

#include <cstdint>

namespace vqctl {
// Sends WM_SET_LOG_LEVEL to the service's control window (the one of process
// pid when pid is not 0). Returns an exit code and prints what happened.
int SetServiceLogLevel(uint32_t level, uint32_t pid);
}  // namespace vqctl
