// What the rest of the service may do with the control window from any
// thread: post to it (its message numbers are in vq/service_protocol.h). Its
// state changes only on the main thread.
#pragma once

#include <cstdint>

#include "vq/service_protocol.h"

// Posts (never sends) message to the control window. False when there is no
// window or the post fails. Implemented by the Win32 glue; native tests supply
// their own.
bool PostToControlWindow(uint32_t message, uintptr_t wParam, intptr_t lParam);
