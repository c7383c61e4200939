// Marks the stand-ins' faults-on-demand as never inlined, so that a backtrace
// or a minidump names the function that made the fault.
#pragma once

#if defined(_MSC_VER)
#define STANDIN_NOINLINE __declspec(noinline)
#else
#define STANDIN_NOINLINE __attribute__((noinline))
#endif
