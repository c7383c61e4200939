// The process's one crash handler.
//
// It must be the last static object constructed: then everything it relies
// on exists when it installs, and the exit handler that removes it runs
// before the exit handlers of every other static object. The language orders
// dynamic initialisation only within one translation unit; across units the
// language leaves the order open (link order, function-local statics and the
// like give no "last"), and the ways to force it (init_priority, #pragma
// init_seg) belong to single compilers. What the language does guarantee is that constant
// initialisation of every static object completes before any dynamic
// initialisation begins. So this object is the only static object of the
// service's own code that has a dynamic initialiser: every other global is
// constant-initialised and trivially destructible (pointers, atomics, byte
// flags, character buffers). The test static_init_check verifies that no
// other object file of the service carries a dynamic initialiser.
//
// Its destructor is registered as an exit handler the moment its
// construction completes, which is what the language does for every static
// object with a destructor; exit handlers run in reverse order of
// registration.
#include "crash_handler_win.h"

CCrashHandler g_CrashHandler;
