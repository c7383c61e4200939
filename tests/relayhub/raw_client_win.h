// An end of the library's pipe that the test plays itself (synchronous,
// without the library): for frames the library would never send, and for
// peers that hold connections or misbehave on purpose.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "payload.h"
#include "relay_frame.h"

namespace relaytest {

// The library's hello as a client end sends it, with no flags.
void EncodeRawHello(uint8_t out[relayhub::kFrameHeaderSize]);

// Opens the pipe once; with `hello`, sends the library's hello first, as a
// client end does. INVALID_HANDLE_VALUE when either failed.
HANDLE OpenRawClient(const std::string& pipeName, bool hello = true);

// Reads from a synchronous end until `enough` says so (asked before each
// read), or a read fails or brings nothing; every whole frame that came
// goes to `each`, in order.
void ReadRawFrames(HANDLE pipe, const std::function<bool()>& enough,
                   const std::function<void(const relayhub::FrameHeader&, relayhub::Payload&)>& each);

}  // namespace relaytest
