// The frame header, the pipe's name, the peer rules and the buffer registry.
#include <gtest/gtest.h>

#include <cstring>

#include "buffer_registry.h"
#include "relay_frame.h"
#include "relay_rules.h"
#include "relayhub.h"
#include "vq/little_endian.h"

namespace relayhub {
namespace {

TEST(RelayFrame, HeaderRoundTripsInLittleEndianOrder) {
  uint8_t raw[kFrameHeaderSize];
  EncodeFrameHeader({FrameKind::Reply, 0x01020304u, 7, 0x00100000u}, raw);
  const uint8_t expected[kFrameHeaderSize] = {'V', 'Q', 'R', 'H', 2, 0, 0, 0, 4, 3, 2, 1,
                                              7, 0, 0, 0, 0, 0, 0x10, 0};
  EXPECT_EQ(0, std::memcmp(raw, expected, kFrameHeaderSize));
  FrameHeader back{};
  ASSERT_EQ(FrameCheck::Ok, DecodeFrameHeader(raw, kMaxPayload, back));
  EXPECT_EQ(FrameKind::Reply, back.kind);
  EXPECT_EQ(0x01020304u, back.id);
  EXPECT_EQ(7u, back.type);
  EXPECT_EQ(0x00100000u, back.length);
}

TEST(RelayFrame, DecodeRefusesMalformedHeaders) {
  static const struct {
    const char* name;
    uint32_t magic, kind, id, length;
    FrameCheck expected;
  } kCases[] = {
      {"request", kFrameMagic, 1, 9, 0, FrameCheck::Ok},
      {"one-way at the limit", kFrameMagic, 3, 0, kMaxPayload, FrameCheck::Ok},
      {"bad magic", 0x48525157u, 1, 9, 0, FrameCheck::BadMagic},
      {"kind 0", kFrameMagic, 0, 9, 0, FrameCheck::BadKind},
      {"kind 4", kFrameMagic, 4, 9, 0, FrameCheck::BadKind},
      {"request without id", kFrameMagic, 1, 0, 0, FrameCheck::BadId},
      {"reply without id", kFrameMagic, 2, 0, 0, FrameCheck::BadId},
      {"one-way with id", kFrameMagic, 3, 5, 0, FrameCheck::BadId},
      {"one byte over the limit", kFrameMagic, 1, 9, kMaxPayload + 1, FrameCheck::TooLong},
      {"length 0xFFFFFFFF", kFrameMagic, 3, 0, 0xFFFFFFFFu, FrameCheck::TooLong},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    uint8_t raw[kFrameHeaderSize];
    const uint32_t words[5] = {c.magic, c.kind, c.id, 1, c.length};
    for (int w = 0; w < 5; ++w) vq::StoreLE32(raw + w * 4, words[w]);
    FrameHeader out{FrameKind::OneWay, 77, 77, 77};
    EXPECT_EQ(c.expected, DecodeFrameHeader(raw, kMaxPayload, out));
    if (c.expected != FrameCheck::Ok) {
      EXPECT_EQ(77u, out.id) << "a refused header leaves the output alone";
    }
  }
}

TEST(RelayRules, PipeNameSeparatesChannelsAndDirectories) {
  const std::string base = PipeNameFor("vqtu", "C:\\Users\\me\\data");
  EXPECT_EQ(0u, base.rfind("\\\\.\\pipe\\vq-callcenter-vqtu-", 0)) << base;
  EXPECT_EQ(base.size(), std::string("\\\\.\\pipe\\vq-callcenter-vqtu-").size() + 16);
  static const struct {
    const char* channel;
    const char* directory;
    bool same;
  } kCases[] = {
      {"vqtu", "C:\\Users\\me\\data", true},
      {"vqtu", "c:\\users\\ME\\DATA", true},
      {"vqtu", "C:/Users/me/data/", true},
      {"vqtu", "C:\\Users\\me\\data\\\\", true},
      {"vqtu", "C:\\Users\\me\\data2", false},
      {"vqtu", "", false},
      {"vqtu", nullptr, false},
      {"vqtv", "C:\\Users\\me\\data", false},
      {"VQTU", "C:\\Users\\me\\data", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.channel) + " " + (c.directory ? c.directory : "(null)"));
    EXPECT_EQ(c.same, PipeNameFor(c.channel, c.directory) == base);
  }
  // Characters a pipe name must not carry are shown as '_', but still kept
  // apart by the hash.
  const std::string odd = PipeNameFor("a\\b", "d");
  EXPECT_NE(std::string::npos, odd.find("vq-callcenter-a_b-"));
  EXPECT_NE(odd, PipeNameFor("a_b", "d"));
}

TEST(RelayRules, ServerImageCheck) {
  static const struct {
    const char* image;
    const char* expected;
    bool accepted;
  } kCases[] = {
      {"C:\\Program Files\\Vq\\VqCoreService.exe", "VqCoreService.exe", true},
      {"c:\\x\\VQCORESERVICE.EXE", "VqCoreService.exe", true},
      {"/opt/wine/VqCoreService.exe", "VqCoreService.exe", true},
      {"VqCoreService.exe", "VqCoreService.exe", true},
      {"C:\\x\\VqCoreService.exe.bak", "VqCoreService.exe", false},
      {"C:\\x\\NotVqCoreService.exe", "VqCoreService.exe", false},
      {"C:\\VqCoreService.exe\\other.exe", "VqCoreService.exe", false},
      {"C:\\x\\", "VqCoreService.exe", false},
      {"", "VqCoreService.exe", false},
      {"", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(c.accepted, ServerImageAccepted(c.image, c.expected));
  }
}

TEST(RelayRules, ClientSessionCheck) {
  static const struct {
    bool known;
    uint32_t client, own;
    bool accepted;
  } kCases[] = {
      {true, 1, 1, true},
      {true, 0, 0, true},
      {true, 0, 1, false},
      {true, 2, 1, false},
      {false, 1, 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.known) + " " + std::to_string(c.client) + " " + std::to_string(c.own));
    EXPECT_EQ(c.accepted, ClientSessionAccepted(c.known, c.client, c.own));
  }
}

TEST(BufferRegistry, KnowsItsOwnBuffersOnly) {
  BufferRegistry buffers;
  uint8_t* four = buffers.Alloc(4);
  uint8_t* empty = buffers.Alloc(0);
  ASSERT_NE(nullptr, four);
  ASSERT_NE(nullptr, empty);
  std::memset(four, 0xAB, 4);  // the whole buffer is writable (ASan checks)
  uint32_t size = 99;
  EXPECT_TRUE(buffers.SizeOf(four, size));
  EXPECT_EQ(4u, size);
  EXPECT_TRUE(buffers.SizeOf(empty, size));
  EXPECT_EQ(0u, size);
  uint8_t foreign[4];
  EXPECT_FALSE(buffers.SizeOf(foreign, size));
  buffers.Free(foreign);  // not ours: left alone
  buffers.Free(nullptr);
  buffers.Free(four);
  EXPECT_FALSE(buffers.SizeOf(four, size)) << "a freed buffer is forgotten";
  buffers.Free(four);  // a second free does nothing (ASan would see a double delete)
  buffers.Free(empty);
}

}  // namespace
}  // namespace relayhub
