#pragma once

#include <cstddef>
#include <cstdint>

#include "vq/callcenter.h"

// Executes one MSG_PLAYBACK message on the engine; runs on the delivery thread.
// E_FAIL without a message, an engine, a descriptor or a payload pointer;
// otherwise 0, whatever the command did.
VqResult PlaybackDispatch(IMessage* message);

// Sends data to the client as a message of the given type, asking for no
// reply; the result of the send is not looked at.
void NotifyClient(uint32_t type, const uint8_t* data, uint32_t length);

// The allocator of command 4098's data block: zero-filled, null when the
// block cannot be had. Tests replace it to make allocation fail.
using DataBlockAllocator = void* (*)(size_t size);
extern DataBlockAllocator g_allocateDataBlock;
