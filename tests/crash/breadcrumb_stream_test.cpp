// The breadcrumb ring as the dump carries it: its image read back newest
// first, the 64 newest kept, and the reader's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "breadcrumb_stream.h"
#include "common/breadcrumbs.h"

namespace {

using breadcrumbs::Ring;

std::vector<uint8_t> Image(const Ring& ring) {
  std::vector<uint8_t> bytes(Ring::StreamSize());
  std::memcpy(bytes.data(), &ring, bytes.size());
  return bytes;
}

TEST(BreadcrumbStreamTest, GivesTheNewestCommandsFirstWithTheirState) {
  static Ring ring;  // 2.5 KB: kept off the stack
  const uint8_t playback4[4] = {4, 0, 0, 0};
  const uint8_t shortPayload[2] = {1, 2};
  const uint32_t a = ring.Begin(2, playback4, 4, 11, 1000001, 50);
  const uint32_t b = ring.Begin(1, shortPayload, 2, 12, 1000002, 60);
  const uint32_t c = ring.Begin(2, nullptr, 0, 13, 0x123456789ull, 70);
  ring.Returned(a);
  // A reading taken just before c began: c has not run at all yet.
  const std::vector<breadcrumbs::HungCall> early = ring.TakeNewlyHung(69);
  EXPECT_TRUE(early.empty());
  // a has returned; b and c hang, each reported once.
  const std::vector<breadcrumbs::HungCall> hung = ring.TakeNewlyHung(70 + breadcrumbs::kHungAfterMs);
  ASSERT_EQ(hung.size(), 2u);
  EXPECT_TRUE(ring.TakeNewlyHung(80 + breadcrumbs::kHungAfterMs).empty());

  std::vector<crash::Breadcrumb> crumbs;
  std::string error;
  const std::vector<uint8_t> bytes = Image(ring);
  ASSERT_TRUE(crash::ReadBreadcrumbStream(bytes.data(), bytes.size(), &crumbs, &error)) << error;
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0].sequence, c);
  EXPECT_EQ(crumbs[0].beganMicros, 0x123456789ull);
  EXPECT_EQ(crumbs[0].flags, breadcrumbs::kHung);
  EXPECT_EQ(crumbs[0].payloadLength, 0u);
  EXPECT_EQ(crumbs[1].sequence, b);
  EXPECT_EQ(crumbs[1].flags, breadcrumbs::kHung);  // no code in two bytes
  EXPECT_EQ(crumbs[1].threadId, 12u);
  EXPECT_EQ(crumbs[1].type, 1u);
  EXPECT_EQ(crumbs[2].sequence, a);
  EXPECT_EQ(crumbs[2].flags, breadcrumbs::kHasCode | breadcrumbs::kReturned);
  EXPECT_EQ(crumbs[2].code, 4u);
  EXPECT_EQ(crumbs[2].tick, 50u);
}

TEST(BreadcrumbStreamTest, KeepsTheLast64) {
  static Ring ring;
  for (uint32_t i = 1; i <= 100; ++i) {
    const uint8_t payload[4] = {static_cast<uint8_t>(i), 0, 0, 0};
    ring.Returned(ring.Begin(2, payload, 4, 1, i, i));
  }
  std::vector<crash::Breadcrumb> crumbs;
  std::string error;
  const std::vector<uint8_t> bytes = Image(ring);
  ASSERT_TRUE(crash::ReadBreadcrumbStream(bytes.data(), bytes.size(), &crumbs, &error)) << error;
  ASSERT_EQ(crumbs.size(), 64u);
  for (size_t i = 0; i < crumbs.size(); ++i) {
    EXPECT_EQ(crumbs[i].sequence, 100 - i);
    EXPECT_EQ(crumbs[i].code, 100 - i);
  }
  // A command pushed out of the ring is no longer marked when it returns.
  ring.Returned(1);
  EXPECT_EQ(Image(ring), bytes);
}

TEST(BreadcrumbStreamTest, RefusesWhatIsNoBreadcrumbStream) {
  static Ring ring;
  const std::vector<uint8_t> good = Image(ring);
  static const struct {
    const char* name;
    size_t size;   // bytes kept
    size_t byte;   // set to value (size: none)
    uint8_t value;
    const char* error;
  } kCases[] = {
      {"bad magic", good.size(), 0, 'X', "magic"},
      {"version 2", good.size(), 4, 2, "version 2"},
      {"slot too small", good.size(), 12, 8, "smaller"},
      {"more slots than bytes", good.size(), 16, 65, "announces"},
      {"cut in the slots", good.size() - 1, good.size(), 0, "announces"},
      {"cut in the header", 20, good.size(), 0, "header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(good.begin(), good.begin() + c.size);
    if (c.byte < bytes.size()) bytes[c.byte] = c.value;
    std::vector<crash::Breadcrumb> crumbs;
    std::string error;
    EXPECT_FALSE(crash::ReadBreadcrumbStream(bytes.data(), bytes.size(), &crumbs, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
