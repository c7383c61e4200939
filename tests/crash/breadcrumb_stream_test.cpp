// The breadcrumb ring as the dump carries it: its image read back newest
// first, the 64 newest kept, and the reader's refusals; and minidumps around
// it, cut, pointing past their end or with a bit flipped, each found damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "breadcrumb_stream.h"
#include "common/breadcrumbs.h"
#include "minidump_reader.h"
#include "vq/little_endian.h"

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
    size_t size;  // bytes kept
    size_t byte;  // set to value (size: none)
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

// A minidump of the service as the crash handler writes it, reduced to what
// the reader looks at: the header, the directory, a thread list, the process
// stream and the breadcrumb stream, in that order.
constexpr uint64_t kStartMicros = 1798106400ull * 1000000;  // 2026-12-24 10:00:00 UTC
constexpr uint32_t kDumpSeconds = 1798106400 + 60;
constexpr uint32_t kThreads[] = {40, 41};

struct SyntheticDump {
  std::vector<uint8_t> bytes;
  size_t directoryAt = 0;
  size_t crumbsAt = 0;  // the breadcrumb stream
};

SyntheticDump MakeDump(const Ring& ring) {
  SyntheticDump dump;
  std::vector<uint8_t>& b = dump.bytes;
  const auto u32 = [&](uint32_t v) { vq::AppendLE32(b, v); };
  u32(0x504D444D);  // "MDMP"
  u32(0xA793);
  u32(3);   // streams
  u32(32);  // directory right after the header
  u32(0);
  u32(kDumpSeconds);
  u32(0);
  u32(0);
  dump.directoryAt = b.size();
  const size_t threadsAt = 32 + 3 * 12;
  const size_t threadsSize = 4 + 48 * 2;
  const size_t processAt = threadsAt + threadsSize;
  dump.crumbsAt = processAt + crash::kProcessStreamSize;
  const uint32_t directory[3][3] = {
      {crash::kThreadListStream, static_cast<uint32_t>(threadsSize), static_cast<uint32_t>(threadsAt)},
      {crash::kProcessStreamType, crash::kProcessStreamSize, static_cast<uint32_t>(processAt)},
      {breadcrumbs::kStreamType, Ring::StreamSize(), static_cast<uint32_t>(dump.crumbsAt)},
  };
  for (const auto& entry : directory)
    for (uint32_t word : entry) u32(word);
  u32(2);
  for (uint32_t id : kThreads) {
    u32(id);
    for (int i = 0; i < 11; ++i) u32(0);
  }
  u32(crash::kProcessStreamMagic);
  u32(1);
  u32(static_cast<uint32_t>(kStartMicros));
  u32(static_cast<uint32_t>(kStartMicros >> 32));
  const std::vector<uint8_t> crumbs = Image(ring);
  b.insert(b.end(), crumbs.begin(), crumbs.end());
  return dump;
}

// Offsets of one slot's words within the breadcrumb stream.
size_t SlotWord(uint32_t slot, uint32_t word) {
  return breadcrumbs::kHeaderSize + slot * breadcrumbs::kSlotSize + 4 * word;
}

TEST(DamagedDumpTest, EveryDamageIsToldAndNothingIsReadPastTheEnd) {
  static Ring ring;
  const uint8_t code4[4] = {4, 0, 0, 0};
  // Two commands a second after the start; the second still runs on thread 41.
  ring.Returned(ring.Begin(2, code4, 4, 40, kStartMicros + 1000000, 100));
  ring.Begin(1, code4, 4, 41, kStartMicros + 2000000, 200);
  const SyntheticDump good = MakeDump(ring);

  enum Outcome { kIntact, kOpenFails, kDamaged };
  static const struct {
    const char* what;
    size_t cutAt;      // keep this many bytes (0: all)
    size_t flipAt;     // from the breadcrumb stream's start, or (with directory) the directory's
    uint8_t flipMask;  // 0: no flip
    bool inDirectory;
    Outcome outcome;
    const char* says;
  } kCases[] = {
      {"intact", 0, 0, 0, false, kIntact, ""},
      {"cut in the header", 20, 0, 0, false, kOpenFails, "truncated: 20 bytes"},
      {"cut in the directory", 40, 0, 0, false, kOpenFails, "truncated: the stream directory"},
      {"cut inside the breadcrumbs", 1, 0, 0, false, kOpenFails, "truncated: stream 0x56510001"},
      {"breadcrumbs pointing past the end", 0, 2 * 12 + 9, 0x40, true, kOpenFails, "runs past the file's end"},
      {"bit up in an empty slot's sequence", 0, SlotWord(9, 0), 0x01, false, kDamaged,
       "#1 cannot be true: sequence 1 does not belong in slot 9"},
      {"bit up high in an empty slot's sequence", 0, SlotWord(9, 0) + 3, 0x80, false, kDamaged,
       "sequence 2147483648 does not belong in slot 9"},
      {"a sequence a ring's turn ahead", 0, SlotWord(1, 0), 0x40, false, kDamaged,
       "sequence 66 outside the ring's last 128"},
      {"a sequence one ahead", 0, SlotWord(1, 0), 0x01, false, kDamaged, "sequence 3 does not belong in slot 1"},
      // Bit 50 of the time, set in 2026: 35 years earlier.
      {"a time from before the start", 0, SlotWord(0, 3) + 2, 0x04, false, kDamaged,
       "time before the process began"},
      {"a time after the dump", 0, SlotWord(0, 3), 0x01, false, kDamaged, "time after the dump was written"},
      {"an unknown type", 0, SlotWord(0, 6), 0x04, false, kDamaged, "unknown type 6"},
      {"unknown flags", 0, SlotWord(0, 1) + 2, 0x01, false, kDamaged, "unknown flags 0x10003"},
      {"running on a thread not in the dump", 0, SlotWord(1, 5), 0x08, false, kDamaged, "running on thread 33"},
      {"a count of more slots", 0, 16, 0x01, false, kDamaged, "announces"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good.bytes;
    if (c.flipMask) bytes[(c.inDirectory ? good.directoryAt : good.crumbsAt) + c.flipAt] ^= c.flipMask;
    if (c.cutAt) bytes.resize(c.cutAt == 1 ? good.crumbsAt + 100 : c.cutAt);
    // Exactly the bytes kept, so that the sanitizer sees any read past them.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    crash::Minidump dump;
    std::string error;
    const bool opened = dump.Open(exact.get(), bytes.size(), &error);
    ASSERT_EQ(opened, c.outcome != kOpenFails) << error;
    if (!opened) {
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      continue;
    }
    const crash::DumpBreadcrumbs crumbs = crash::ReadDumpBreadcrumbs(dump);
    EXPECT_EQ(crumbs.state,
              c.outcome == kIntact ? crash::DumpBreadcrumbs::kIntact : crash::DumpBreadcrumbs::kDamaged);
    EXPECT_NE(crumbs.error.find(c.says), std::string::npos) << crumbs.error;
    if (c.outcome == kIntact) {
      EXPECT_EQ(crumbs.crumbs.size(), 2u);
    }
  }
}

TEST(DamagedDumpTest, NoMinidumpAndNoBreadcrumbsAreNotDamage) {
  crash::Minidump dump;
  std::string error;
  const uint8_t text[] = "not a dump at all, just text";
  EXPECT_FALSE(dump.Open(text, sizeof text, &error));
  EXPECT_NE(error.find("not a minidump"), std::string::npos) << error;

  // A dump with a directory of no streams: nothing to read, nothing wrong.
  std::vector<uint8_t> empty;
  for (uint32_t word : {0x504D444Du, 0xA793u, 0u, 32u, 0u, kDumpSeconds, 0u, 0u}) vq::AppendLE32(empty, word);
  ASSERT_TRUE(dump.Open(empty.data(), empty.size(), &error)) << error;
  crash::MinidumpException exception;
  EXPECT_FALSE(dump.Exception(&exception, &error));
  EXPECT_EQ(crash::ReadDumpBreadcrumbs(dump).state, crash::DumpBreadcrumbs::kAbsent);
}

}  // namespace
