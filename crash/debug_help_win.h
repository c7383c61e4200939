// Loading the Debug Help Library, for the crash handler and for the dump
// reader of vqctl: the copy beside the executable wins, as the system's own
// search would have it; otherwise only the system directory's copy is taken,
// never one from the current directory or PATH.
#pragma once

#include <windows.h>

// The loaded library, or null when there is none to take.
HMODULE LoadDebugHelpLibrary();
