// A command message as the dispatchers see it: its descriptor, when it
// carries a payload, and the reply left through that descriptor. Inline, so
// code whose tests supply their own AllocReply needs no more of the message
// center than that.
#pragma once

#include <cstdint>
#include <cstring>

#include "msg_center.h"

// The message's descriptor; null without a message, a descriptor or a payload.
inline MessageDescriptor* CommandDescriptor(IMessage* message) {
  if (!message) return nullptr;
  MessageDescriptor* descriptor = nullptr;
  message->GetDescriptor(&descriptor);
  return descriptor && descriptor->payload ? descriptor : nullptr;
}

// Leaves bytes as the message's reply: a buffer from AllocReply, filled and
// stored through the descriptor's reply slots (buffer, then length). False,
// with nothing stored, when either slot is missing or no buffer could be
// had; the library then sends no reply.
inline bool StoreReply(CMsgCenter& center, const MessageDescriptor& descriptor, const void* bytes, uint32_t length) {
  if (!descriptor.replyBuffer || !descriptor.replyLength) return false;
  uint8_t* buffer = center.AllocReply(length);
  if (!buffer) return false;
  if (length) std::memcpy(buffer, bytes, length);
  *descriptor.replyBuffer = buffer;
  *descriptor.replyLength = length;
  return true;
}
