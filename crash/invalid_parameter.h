#pragma once

#include <cstdint>

// Installed as the run-time library's invalid-parameter handler. Never
// returns: it faults on the spot, so that the report ends the process through
// the crash filter, with a dump, like any other crash.
void __cdecl InvalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                     unsigned int line, uintptr_t reserved);
