/*
 * Converts media data between structures and message payloads. Incoming records are fixed-size
 * images, decoded field by field at the offsets of MediaItem's own layout. Outgoing information is
 * gathered by calling one getter after another and appending each result at once, so the order of
 * the calls is the order on the wire. No state is kept here: the reader's position and the
 * writer's content carry everything from one step to the next.
 */
#include "media_record.h"

#include <cstddef>
#include <cstring>

#include "vq/little_endian.h"

namespace {

uint32_t LoadUInt32(const uint8_t* image, size_t offset) { return vq::LoadLE32(image + offset); }

// N comes from the field itself, so the copy always fills it exactly. The caller must already know
// that offset + N bytes are there.
template <size_t N>
void LoadArray(uint8_t (&field)[N], const uint8_t* image, size_t offset) {
  std::memcpy(field, image + offset, N);
}

// Appends at most 1023 bytes of a text getter's result: the buffer's last
// byte is forced to zero, so a getter that fills it without a NUL still ends.
template <typename Getter>
void AppendText(MessageWriter& writer, IMediaInfo* info, Getter getter) {
  char buffer[1024];
  // A getter that writes nothing therefore yields an empty string.
  std::memset(buffer, 0, sizeof buffer);
  (info->*getter)(buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  writer.WriteString(buffer);
}

}  // namespace

// Also zeroes padding, which ReadMediaItem never writes; a caller that needs those bytes defined
// must clear the item first.
void ClearMediaItem(MediaItem& item) {
  item.word0 = item.word1 = item.word2 = 0;
  item.sign.first = 0;
  item.sign.second = 0;
  item.word3 = item.word4 = item.word5 = item.word6 = item.word7 = 0;
  item.word8 = 0;
  std::memset(item.text0, 0, sizeof item.text0);
  std::memset(item.text1, 0, sizeof item.text1);
  std::memset(item.text2, 0, sizeof item.text2);
  std::memset(item.text3, 0, sizeof item.text3);
  std::memset(item.text4, 0, sizeof item.text4);
  std::memset(item.text5, 0, sizeof item.text5);
  std::memset(item.text6, 0, sizeof item.text6);
  std::memset(item.padding, 0, sizeof item.padding);
}

bool ReadMediaItem(MessageReader& reader, MediaItem& item) {
  // All or nothing: a short payload returns false before the item or the reader's position has
  // changed.
  if (reader.Remaining() < kMediaItemImageSize) return false;
  const uint8_t* image = reader.Cursor();
  item.word0 = LoadUInt32(image, offsetof(MediaItem, word0));
  item.word1 = LoadUInt32(image, offsetof(MediaItem, word1));
  item.word2 = LoadUInt32(image, offsetof(MediaItem, word2));
  LoadArray(item.text0, image, offsetof(MediaItem, text0));
  // Assigned as a whole, so Sign's own assignment decides what the item holds.
  Sign sign;
  sign.first = LoadUInt32(image, offsetof(MediaItem, sign) + offsetof(Sign, first));
  sign.second = LoadUInt32(image, offsetof(MediaItem, sign) + offsetof(Sign, second));
  item.sign = sign;
  LoadArray(item.text1, image, offsetof(MediaItem, text1));
  item.word3 = LoadUInt32(image, offsetof(MediaItem, word3));
  item.word4 = LoadUInt32(image, offsetof(MediaItem, word4));
  item.word5 = LoadUInt32(image, offsetof(MediaItem, word5));
  item.word6 = LoadUInt32(image, offsetof(MediaItem, word6));
  item.word7 = LoadUInt32(image, offsetof(MediaItem, word7));
  LoadArray(item.text2, image, offsetof(MediaItem, text2));
  LoadArray(item.text3, image, offsetof(MediaItem, text3));
  LoadArray(item.text4, image, offsetof(MediaItem, text4));
  LoadArray(item.text5, image, offsetof(MediaItem, text5));
  LoadArray(item.text6, image, offsetof(MediaItem, text6));
  item.word8 = LoadUInt32(image, offsetof(MediaItem, word8));
  // Reading through image did not move the reader; this puts the next read just after the record.
  reader.Skip(kMediaItemImageSize);
  return true;
}

void WriteMediaInfo(MessageWriter& writer, IMediaInfo* info) {
  writer.WriteUInt32(info->GetWord17());
  writer.WriteUInt32(info->GetWord21());

  uint32_t percent = 0;
  uint32_t second = 0;
  info->GetPercent20(&percent, &second);
  // Out-of-range values are replaced, not clamped: 100 is sent as 100, but 101 as 0.
  if (percent > 100) percent = 0;
  writer.WriteUInt32(percent);
  writer.WriteUInt32(second);

  writer.WriteUInt32(info->GetWord19());
  writer.WriteUInt32(info->GetWord4());
  writer.WriteUInt32(info->GetWord5());

  uint8_t block[56];
  // Bytes the getter leaves alone go out as zero rather than as stack contents.
  std::memset(block, 0, sizeof block);
  info->GetBlock3(block);
  writer.WriteBytes(block, sizeof block);

  writer.WriteByte(info->GetFlag2());
  writer.WriteUInt32(info->GetWord1());
  writer.WriteUInt32(info->GetWord15());

  const uint32_t* items = nullptr;
  uint32_t count = 0;
  info->GetList16(&items, &count);
  // A null list is sent as length 0, whatever count says.
  if (!items) {
    writer.WriteUInt32(0);
  } else {
    // The length field is 32 bits wide; a count that would not fit in it
    // cannot be sent faithfully, so it is sent as an empty list.
    const uint32_t length = count <= 0x3FFFFFFFu ? count * 4 : 0;
    // The field counts bytes, not items: 3 items give 12, and the loop's 12 / 4 turns that back
    // into 3. The largest accepted count, 0x3FFFFFFF, gives 0xFFFFFFFC; one more would wrap to 0.
    writer.WriteUInt32(length);
    writer.Reserve(length);
    for (uint32_t i = 0; i < length / 4; ++i) writer.WriteUInt32(items[i]);
  }

  writer.WriteUInt32(info->GetWord14());
  writer.WriteUInt32(info->GetWord12());
  writer.WriteUInt32(info->GetWord13());
  writer.WriteUInt32(info->GetWord10());
  writer.WriteUInt32(info->GetWord11());

  // The texts go out in the order 9, 7, 6, 8; sorting these calls would change the payload.
  AppendText(writer, info, &IMediaInfo::GetText9);
  AppendText(writer, info, &IMediaInfo::GetText7);
  AppendText(writer, info, &IMediaInfo::GetText6);
  AppendText(writer, info, &IMediaInfo::GetText8);
}
