/*
 * Makes window-class registration fail on demand: LoadSystemCallFaults fills a table from the
 * environment, and RegisterWindowClass consults it before calling the system.
 */
#include "system_call_faults_win.h"

#include <string>

namespace {

enum FaultableCall { kRegisterClassEx, kFaultableCalls };

// Constant-initialised: the crash handler is the only static object of the
// service that is initialised dynamically.
struct SystemCallFault {
  const char* name;
  bool fail;
};
SystemCallFault s_faults[kFaultableCalls] = {
    {"RegisterClassExA", false},
};

}  // namespace

void LoadSystemCallFaults() {
  char list[256] = "";
  const DWORD length = GetEnvironmentVariableA("VQ_FAIL_SYSTEM_CALLS", list, sizeof list);
  // The result is 0 for an unset variable and the needed size for one too long; both leave the
  // table unchanged.
  if (length == 0 || length >= sizeof list) return;
  // Commas at both ends let only whole names match, including the first and last.
  const std::string names = std::string(",") + list + ",";
  for (SystemCallFault& fault : s_faults)
    fault.fail = names.find(std::string(",") + fault.name + ",") != std::string::npos;
}

ATOM RegisterWindowClass(const WNDCLASSEXA* windowClass) {
  if (s_faults[kRegisterClassEx].fail) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return RegisterClassExA(windowClass);
}
