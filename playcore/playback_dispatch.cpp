#include "playback_dispatch.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/service_globals.h"
#include "media_record.h"
#include "msgcenter/command_message.h"
#include "msgcenter/message_payload.h"
#include "msgcenter/service_msg_center.h"
#include "play_core_stub.h"
#include "vq/little_endian.h"

namespace {

constexpr uint32_t kEventItemSubmitted = 20;

void* ZeroedBlock(size_t size) { return std::calloc(size, 1); }

// Hands a reply buffer of `length` bytes to the call-center library; false
// when there is no message center, no buffer or nowhere to store it.
bool Reply(MessageDescriptor* descriptor, const uint8_t* bytes, uint32_t length) {
  CServiceMsgCenter* center = g_pMsgCenter.load();
  return center && StoreReply(*center, *descriptor, bytes, length);
}

void ReplyResult(MessageDescriptor* descriptor, uint32_t result) {
  uint8_t bytes[4];
  vq::StoreLE32(bytes, result);
  Reply(descriptor, bytes, sizeof bytes);
}

uint32_t ReadUInt32Or(MessageReader& reader, uint32_t fallback) {
  uint32_t value = fallback;
  reader.ReadUInt32(value);
  return value;
}

float ReadFloatOr(MessageReader& reader, float fallback) {
  uint32_t bits = 0;
  if (!reader.ReadUInt32(bits)) return fallback;
  float value;
  static_assert(sizeof value == sizeof bits, "a float is 32 bits");
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Command 1: four bytes skipped, then the value, then a word that is read
// and ignored. The value stays 0 unless eight bytes follow the code.
uint32_t ReadCommand1Value(MessageReader& reader) {
  uint32_t value = 0;
  uint32_t ignored = 0;
  if (reader.Skip(4)) reader.ReadUInt32Pair(value, ignored);
  return value;
}

// Command 3: the item (all zero unless the whole image is present) and the
// tag that follows it; event 20 announces the item before the engine gets it.
void SubmitItem(IAudioEngine* engine, MessageReader& reader, MessageDescriptor* descriptor) {
  MediaItem item;
  ClearMediaItem(item);
  uint32_t tag = 0;
  if (ReadMediaItem(reader, item)) reader.ReadUInt32(tag);

  try {
    MessageWriter event;
    event.WriteUInt32(kEventItemSubmitted);
    event.WriteUInt32(tag);
    NotifyClient(MSG_PLAYBACK, event.Data(), event.Length());
  } catch (const std::bad_alloc&) {
    // The announcement is lost; the item still goes to the engine.
  }
  ReplyResult(descriptor, engine->SubmitItem(&item));
}

// Command 20: a u32 0 and the media information record, or no reply at all
// when the engine has no object to give.
void ReplyMediaInfo(IAudioEngine* engine, MessageDescriptor* descriptor) {
  IMediaInfo* info = nullptr;
  if (engine->QueryMediaInfo(&info) != 0 || !info) return;
  try {
    MessageWriter record;
    record.WriteUInt32(0);
    WriteMediaInfo(record, info);
    Reply(descriptor, record.Data(), record.Length());
  } catch (const std::bad_alloc&) {
    // No memory for the record: the message goes without a reply.
  }
}

// Command 4098: first, a signed length and that many data bytes. The block
// handed to the engine is always the stated length plus two zero bytes.
// Data bytes the payload does not hold are zeros, never stale memory; a
// block that cannot be allocated reaches no engine and replies E_FAIL.
void SubmitDataBlock(IAudioEngine* engine, MessageReader& reader, MessageDescriptor* descriptor) {
  const uint32_t first = ReadUInt32Or(reader, 0);
  const int32_t length = static_cast<int32_t>(ReadUInt32Or(reader, 0));
  if (length <= 0) {
    ReplyResult(descriptor, 0);
    return;
  }
  const size_t size = static_cast<size_t>(length) + 2;
  uint8_t* block = static_cast<uint8_t*>(g_allocateDataBlock(size));
  if (!block) {
    ReplyResult(descriptor, static_cast<uint32_t>(VQ_E_FAIL));
    return;
  }
  // Copied only when all of it arrived; otherwise the block stays zero.
  reader.ReadBytes(block, static_cast<uint32_t>(length));
  block[length] = 0;
  block[length + 1] = 0;
  const uint32_t result = engine->Request4098(first, block, length);
  std::free(block);
  ReplyResult(descriptor, result);
}

void Execute(IAudioEngine* engine, uint32_t code, MessageReader& reader, MessageDescriptor* descriptor) {
  switch (code) {
    case 1: ReplyResult(descriptor, engine->Request17(ReadCommand1Value(reader))); break;
    case 3: SubmitItem(engine, reader, descriptor); break;
    case 4: ReplyResult(descriptor, engine->Request4()); break;
    case 5: ReplyResult(descriptor, engine->Request5()); break;
    case 6: ReplyResult(descriptor, engine->Request6(ReadUInt32Or(reader, 0))); break;
    case 7: {
      uint32_t first = 0, second = 0;
      reader.ReadUInt32Pair(first, second);
      ReplyResult(descriptor, engine->Request7(first, second));
      break;
    }
    case 8: ReplyResult(descriptor, engine->Request8(ReadUInt32Or(reader, 0))); break;
    case 9: {
      uint8_t value = 0;
      reader.ReadByte(value);
      ReplyResult(descriptor, engine->Request9(value));
      break;
    }
    case 10: ReplyResult(descriptor, engine->Request10(ReadFloatOr(reader, 1.0f))); break;
    case 11: ReplyResult(descriptor, engine->Request11(ReadUInt32Or(reader, 0))); break;
    case 12: {
      uint32_t block[4] = {0, 0, 0, 0};
      reader.ReadQuad(block);
      engine->Request12(block);
      break;
    }
    case 13: engine->Request13(ReadUInt32Or(reader, 0)); break;
    case 14: engine->Request14(ReadUInt32Or(reader, 0)); break;
    case 15: {
      uint8_t block[56];
      std::memset(block, 0, sizeof block);
      reader.ReadBytes(block, sizeof block);
      engine->Request15(block);
      break;
    }
    case 16: ReplyResult(descriptor, engine->Request16(ReadUInt32Or(reader, 3))); break;
    case 17: ReplyResult(descriptor, engine->Request17(ReadUInt32Or(reader, 0))); break;
    case 18: engine->Request18(ReadUInt32Or(reader, 0)); break;
    case 19: ReplyResult(descriptor, engine->Request19()); break;
    case 20: ReplyMediaInfo(engine, descriptor); break;
    case 21: engine->Request21(); break;
    case 4096: ReplyResult(descriptor, engine->Request4096(ReadUInt32Or(reader, 0))); break;
    case 4097: ReplyResult(descriptor, engine->Request4097()); break;
    case 4098: SubmitDataBlock(engine, reader, descriptor); break;
    case 4099: {
      uint32_t first = 0, second = 0;
      reader.ReadUInt32Pair(first, second);
      ReplyResult(descriptor, engine->Request4099(first, second));
      break;
    }
    case 4100: ReplyResult(descriptor, engine->Request4100(ReadUInt32Or(reader, 0))); break;
    default:
      // Code 2 and every code not listed: nothing is called, nothing replied.
      break;
  }
}

}  // namespace

DataBlockAllocator g_allocateDataBlock = ZeroedBlock;

void NotifyClient(uint32_t type, const uint8_t* data, uint32_t length) {
  if (CServiceMsgCenter* center = g_pMsgCenter.load()) center->SendToClient(type, data, length, nullptr, nullptr);
}

VqResult PlaybackDispatch(IMessage* message) {
  IAudioEngine* engine = CPlayCoreStub::GetEngine();
  if (!engine) return VQ_E_FAIL;
  MessageDescriptor* descriptor = CommandDescriptor(message);
  if (!descriptor) return VQ_E_FAIL;

  MessageReader reader(descriptor->payload, descriptor->payloadLength);
  uint32_t code = 0;
  if (!reader.ReadUInt32(code)) return VQ_S_OK;
  Execute(engine, code, reader, descriptor);
  return VQ_S_OK;
}
