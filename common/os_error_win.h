// The one way the service's Win32 glue reports a failed system call: one log
// line through YL_Log (module "CoreService", level 4) with what was
// attempted, the object it concerned, the error code and the system's text
// for it (FormatMessage). Callers pass GetLastError() (or the call's own
// result code) right after the failing call, before anything else can
// change it.
//
// Not for the crash filter: it formats, allocates and enters the logging
// library, none of which a faulting thread may rely on.
#pragma once

#include <cstdint>

void LogOsError(const char* operation, const char* object, uint32_t code);
