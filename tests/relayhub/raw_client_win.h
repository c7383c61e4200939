// A client end of the library's pipe that the test plays itself
// (synchronous, without the library): for frames the library would never
// send, and for clients that hold connections or misbehave on purpose.
#pragma once

#include <windows.h>

#include <string>

namespace relaytest {

// Opens the pipe once; with `hello`, sends the library's hello first, as a
// client end does. INVALID_HANDLE_VALUE when either failed.
HANDLE OpenRawClient(const std::string& pipeName, bool hello = true);

}  // namespace relaytest
