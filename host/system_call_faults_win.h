// The system calls of start-up that a test can make fail, in one small table
// in the manner of SQLite's aSyscall[]: start-up makes each of these calls
// through the functions below, and each fails as the system can fail it when
// its name is listed in the environment setting VQ_FAIL_SYSTEM_CALLS
// (comma-separated names). Only the calls that tests make fail are here;
// without the setting every call is the system's own. A deployment never
// sets it.
#pragma once

#include <windows.h>

// Reads VQ_FAIL_SYSTEM_CALLS; called once, at the start of WinMain.
void LoadSystemCallFaults();

// RegisterClassExA, or, when "RegisterClassExA" is listed, 0 with the last
// error ERROR_NOT_ENOUGH_MEMORY. Window creation then fails for real: there
// is no class to create the window from.
ATOM RegisterWindowClass(const WNDCLASSEXA* windowClass);
