// set-log-level: goes to the service's control window, not over the channel.
#include "log_level_win.h"

#include <windows.h>

#include <cstdio>

#include "command_group.h"
#include "common/find_service_window_win.h"
#include "link_watch_win.h"
#include "vq/service_protocol.h"

namespace vqctl {

int SetServiceLogLevel(uint32_t level, uint32_t pid) {
  // Without a process id: the service deployed beside vqctl, else any.
  if (!pid) pid = ServicePidBeside();
  HWND window = FindServiceWindow(pid);
  if (!window) {
    if (pid) std::fprintf(stderr, "vqctl: the service is not there: no service window in process %u\n", pid);
    else
      std::fprintf(stderr, "vqctl: the service is not there: no control window (is VqCoreService.exe running?)\n");
    return kExitNoService;
  }
  // Bounded, so a hung service cannot hang vqctl.
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutA(window, WM_SET_LOG_LEVEL, level, 0, SMTO_ABORTIFHUNG, 5000, &result)) {
    std::fprintf(stderr, "vqctl: the service did not take the message (error %lu)\n", GetLastError());
    return kExitNoService;
  }
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (TheSettings().json) PrintJson(Json{{"log_level", level}, {"service_pid", owner}});
  else std::printf("log level set to %u (service pid %lu)\n", level, owner);
  return kExitOk;
}

}  // namespace vqctl
