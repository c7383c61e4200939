// Leaving bytes as a message's reply: a buffer from the message center's
// AllocReply, filled and stored through the descriptor's reply slots (buffer,
// then length). Inline, so code whose tests supply their own AllocReply needs
// no more of the message center than that.
#pragma once

#include <cstdint>
#include <cstring>

#include "msg_center.h"

// False, with nothing stored, when either reply slot is missing or no
// buffer could be had; the library then sends no reply.
inline bool StoreReply(CMsgCenter& center, const MessageDescriptor& descriptor, const void* bytes,
                       uint32_t length) {
  if (!descriptor.replyBuffer || !descriptor.replyLength) return false;
  uint8_t* buffer = center.AllocReply(length);
  if (!buffer) return false;
  if (length) std::memcpy(buffer, bytes, length);
  *descriptor.replyBuffer = buffer;
  *descriptor.replyLength = length;
  return true;
}
