/*
 * Pins the byte layout that WriteMediaInfo produces from a scripted engine object, and the
 * clearing and reading of a MediaItem. The record tests go through Record() and check fields at
 * fixed offsets: everything up to the list length at 93 has a fixed size, and only the list and
 * the four texts vary. A change to the field order or to a field's size therefore breaks several
 * tests at once. The MediaItem tests look at raw bytes, padding included.
 */
#include <cstring>
#include <gtest/gtest.h>

#include "playcore/media_record.h"
#include "playcore_fakes.h"

namespace {

// Returns a copy, since the local writer is gone once the function returns.
Bytes Record(ScriptedMediaInfo& info) {
  MessageWriter writer;
  WriteMediaInfo(writer, &info);
  return Bytes(writer.Data(), writer.Data() + writer.Length());
}

TEST(WriteMediaInfoTest, FieldsInRecordOrderWithEveryGetterCalledOnce) {
  ScriptedMediaInfo info;
  // Puts n in both the top and the bottom byte, so that a swapped field or a wrong byte order
  // shows: word 17 becomes 0x11000011.
  for (uint32_t n = 0; n < 22; ++n) info.words[n] = 0x01000000u * n + n;
  info.percent = 55;
  info.percentSecond = 0xBEEF;
  for (int i = 0; i < 56; ++i) info.block[i] = static_cast<uint8_t>(0x80 + i);
  info.flag = 0x7E;
  info.listSet = true;
  info.list = {0x11111111, 0x22222222};
  info.listCount = 2;
  // Only "nine" brings its own NUL; all four must still arrive with exactly one.
  info.texts = {{9, std::string("nine\0", 5)}, {7, "seven"}, {6, "six"}, {8, "eight"}};

  Payload expected;
  expected.U32(info.words[17]).U32(info.words[21]).U32(55).U32(0xBEEF);
  expected.U32(info.words[19]).U32(info.words[4]).U32(info.words[5]);
  expected.bytes.insert(expected.bytes.end(), info.block, info.block + 56);
  expected.Byte(0x7E).U32(info.words[1]).U32(info.words[15]);
  // The list is preceded by its length in bytes, not its item count: two items give 8.
  expected.U32(8).U32(0x11111111).U32(0x22222222);
  expected.U32(info.words[14]).U32(info.words[12]).U32(info.words[13]).U32(info.words[10]).U32(info.words[11]);
  for (const char* t : {"nine", "seven", "six", "eight"}) {
    expected.bytes.insert(expected.bytes.end(), t, t + std::strlen(t) + 1);
  }
  EXPECT_EQ(Hex(Record(info)), Hex(expected.bytes));

  // GetPercent20 stands here once although two values are written at its place. Comparing the
  // whole list also catches a getter that is called twice or left out.
  const std::vector<std::string> order = {"GetWord17", "GetWord21", "GetPercent20", "GetWord19", "GetWord4",
                                          "GetWord5",  "GetBlock3", "GetFlag2",     "GetWord1",  "GetWord15",
                                          "GetList16", "GetWord14", "GetWord12",    "GetWord13", "GetWord10",
                                          "GetWord11", "GetText9",  "GetText7",     "GetText6",  "GetText8"};
  EXPECT_EQ(info.order, order);
}

TEST(WriteMediaInfoTest, PercentAboveHundredIsSentAsZero) {
  static const struct {
    uint32_t percent;
    uint32_t sent;
  } kCases[] = {{0, 0}, {99, 99}, {100, 100}, {101, 0}, {0x80000000u, 0}, {0xFFFFFFFFu, 0}};
  // 100 is the last value that passes. 0x80000000 must become 0 as well, which a signed comparison
  // with 100 would miss because it sees a negative number.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.percent);
    ScriptedMediaInfo info;
    info.percent = c.percent;
    info.percentSecond = 0xFFFFFFFF;  // passed whatever the percentage
    const Bytes r = Record(info);
    // Offset 8 skips words 17 and 21; the eight bytes are the percentage and its second value.
    EXPECT_EQ(Hex(r.data() + 8, 8), Hex(Payload().U32(c.sent).U32(0xFFFFFFFF).bytes));
  }
}

TEST(WriteMediaInfoTest, ListLengthFollowsThePointer) {
  static const struct {
    const char* name;
    bool set;
    std::vector<uint32_t> items;
    // What the getter reports, independent of how many items really exist.
    uint32_t count;
    std::string lengthAndItems;
  } kCases[] = {
      {"no pointer, count 5", false, {}, 5, "00000000"},
      {"no pointer, count 0", false, {}, 0, "00000000"},
      {"pointer, count 3",
       true,
       {1, 2, 0xA0B0C0D0},
       3,
       "0c000000"
       "01000000"
       "02000000"
       "d0c0b0a0"},
      {"pointer, count 0", true, {7}, 0, "00000000"},
      // 4 * count does not fit the 32-bit length: sent as an empty list
      // rather than a wrapped length with the engine's memory behind it.
      {"pointer, count 2^30", true, {7}, 0x40000000u, "00000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedMediaInfo info;
    info.listSet = c.set;
    info.list = c.items;
    info.listCount = c.count;
    const Bytes r = Record(info);
    const size_t listBytes = c.lengthAndItems.size() / 2;
    // 117 is the empty record's 121 bytes less its list length, which listBytes already includes.
    // Three items make 4 + 12 = 16 bytes, so 133 in all.
    ASSERT_EQ(r.size(), 117u + listBytes);
    // Before offset 93 lie seven words (28 bytes), the 56-byte block, the flag byte and two more
    // words.
    EXPECT_EQ(Hex(r.data() + 93, listBytes), c.lengthAndItems);
  }
}

TEST(WriteMediaInfoTest, EmptyRecordIs121BytesEndingInFourNuls) {
  ScriptedMediaInfo info;
  info.words[11] = 0xFFFFFFFF;  // the last word before the texts
  const Bytes r = Record(info);
  ASSERT_EQ(r.size(), 121u);
  EXPECT_EQ(Hex(r.data() + 113, 8), "ffffffff00000000");
}

TEST(WriteMediaInfoTest, TextsStopAtTheirNulAndNeverPassTheBuffer) {
  static const struct {
    const char* name;
    std::string written;  // what GetText9 writes into its 1024-byte buffer
    std::string sent;     // what the record carries for it, NUL included
  } kCases[] = {
      {"nothing written", "", std::string(1, '\0')},
      {"text and NUL", std::string("abc\0", 4), std::string("abc\0", 4)},
      {"garbage after the NUL", std::string("abc\0xyz", 7), std::string("abc\0", 4)},
      {"no NUL: the buffer was cleared", "abc", std::string("abc\0", 4)},
      {"1023 bytes and NUL", std::string(1023, 'q') + '\0', std::string(1023, 'q') + '\0'},
      {"all 1024 bytes without NUL", std::string(1024, 'q'), std::string(1023, 'q') + '\0'},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedMediaInfo info;
    info.texts[9] = c.written;
    const Bytes r = Record(info);
    // 117 bytes precede the first text, and the three empty texts after it take one NUL each.
    ASSERT_EQ(r.size(), 117u + c.sent.size() + 3u);
    EXPECT_EQ(std::string(r.begin() + 117, r.end() - 3), c.sent);
  }
}

TEST(MediaItemTest, ClearedItemIsAllZeroThoughSignDefaultsToUnset) {
  MediaItem item;
  ASSERT_EQ(item.sign.first, uint32_t{Sign::kSignUnset}) << "the Sign constructor runs first";
  // Fills the item with a nonzero pattern first, so that any byte the clearing skips is found,
  // padding included.
  std::memset(static_cast<void*>(&item), 0xAB, sizeof item);
  ClearMediaItem(item);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&item);
  for (size_t i = 0; i < sizeof item; ++i) {
    ASSERT_EQ(raw[i], 0) << "byte " << i;
  }
}

TEST(MediaItemTest, ReadTakesTheWholeImageOrNothing) {
  // The four extra bytes show that a successful read stops at the end of the image and leaves the
  // rest to the reader's next call.
  Bytes image(8748 + 4, 0x5A);
  MessageReader shortReader(image.data(), 8747);
  MediaItem item;
  // Starts from zero so that a partial copy by the failed read would show in word0.
  ClearMediaItem(item);
  EXPECT_FALSE(ReadMediaItem(shortReader, item));
  EXPECT_EQ(shortReader.Offset(), 0u);
  EXPECT_EQ(item.word0, 0u);

  MessageReader reader(image.data(), static_cast<uint32_t>(image.size()));
  EXPECT_TRUE(ReadMediaItem(reader, item));
  EXPECT_EQ(reader.Offset(), 8748u);
  EXPECT_EQ(item.word8, 0x5A5A5A5Au);
  EXPECT_EQ(item.sign.second, 0x5A5A5A5Au);
  // The image holds 0x5A at this place too, so the zero can only be the one left by
  // ClearMediaItem.
  EXPECT_EQ(item.padding[0], 0) << "padding is not copied";
}

}  // namespace
