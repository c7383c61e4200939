// set-log-level: goes to the service's control window, not over the channel.
#include "log_level_win.h"

#include <windows.h>

#include <cstdio>

#include "command_group.h"
#include "common/find_service_window_win.h"
#include "vq/service_protocol.h"

namespace vqctl {

int SetServiceLogLevel(uint32_t level, uint32_t pid) {
  HWND window = FindServiceWindow(pid);
  if (!window) {
    if (pid) std::fprintf(stderr, "vqctl: no service window in process %u\n", pid);
    else std::fprintf(stderr, "vqctl: the service is not there: no control window (is VqCoreService.exe running?)\n");
    return kExitNoService;
  }
  // Bounded, so a hung service cannot hang vqctl.
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutA(window, WM_SET_LOG_LEVEL, level, 0, SMTO_ABORTIFHUNG, 5000, &result)) {
    std::fprintf(stderr, "vqctl: the service did not take the message (error %lu)\n",
                 GetLastError());
    return kExitNoService;
  }
  std::printf("log level set to %u\n", level);
  return kExitOk;
}

}  // namespace vqctl
