// The frame header, the pipe's name, the peer rules and the buffer registry.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  const uint8_t expected[kFrameHeaderSize] = {'V', 'Q', 'R', 'H', 2, 0, 0, 0, 4, 3, 2, 1, 7, 0, 0, 0, 0, 0, 0x10, 0};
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

std::vector<uint8_t> Frame(FrameKind kind, uint32_t id, uint32_t type, std::vector<uint8_t> payload) {
  std::vector<uint8_t> bytes(kFrameHeaderSize);
  EncodeFrameHeader({kind, id, type, static_cast<uint32_t>(payload.size())}, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Feeds bytes in pieces of at most `piece` and collects the frames; with
// `runs`, the one-way frames at the front are taken as runs first, as the
// connection's reader does.
struct Fed {
  std::vector<FrameHeader> headers;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<size_t> takes;  // frames per take: a run's count, or 0 for one frame from Next
  FrameReader::Result last = FrameReader::Result::NeedMore;
  FrameCheck why = FrameCheck::Ok;
  size_t largestCapacity = 0;
  bool spaceSizeKept = true;  // Space() took what SpaceSize() said it would
};

Fed Feed(FrameReader& reader, const std::vector<uint8_t>& bytes, size_t piece, bool runs = false) {
  Fed fed;
  size_t at = 0;
  while (at < bytes.size() && fed.last != FrameReader::Result::Malformed) {
    size_t room = 0;
    const size_t expected = reader.SpaceSize();
    uint8_t* space = reader.Space(room);
    fed.spaceSizeKept = fed.spaceSizeKept && reader.Capacity() == expected;
    const size_t n = std::min({room, piece, bytes.size() - at});
    std::memcpy(space, bytes.data() + at, n);
    reader.Commit(n);
    at += n;
    fed.largestCapacity = std::max(fed.largestCapacity, reader.Capacity());
    for (;;) {
      Payload run;
      if (const size_t frames = runs ? reader.TakeOneWayRun(run) : 0) {
        fed.takes.push_back(frames);
        ForEachFrame(run, [&](const FrameHeader& header, uint8_t* payload) {
          fed.headers.push_back(header);
          fed.payloads.emplace_back(payload, payload + header.length);
        });
        continue;
      }
      FrameHeader header{};
      Payload payload;
      if ((fed.last = reader.Next(header, payload, fed.why)) != FrameReader::Result::Frame) break;
      fed.takes.push_back(0);
      fed.headers.push_back(header);
      fed.payloads.push_back(payload.ToVector());
    }
  }
  return fed;
}

TEST(FrameReader, TakesEveryFrameHoweverTheBytesAreSplit) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t i = 0; i < 40; ++i) {
    std::vector<uint8_t> payload((i * 37) % 300);
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(i + k);
    sent.push_back(payload);
    const auto frame = Frame(i % 3 == 0 ? FrameKind::OneWay : FrameKind::Request, i % 3 == 0 ? 0 : i + 1, i,
                             payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (bool runs : {false, true})
    for (size_t piece : {size_t{1}, size_t{7}, kFrameHeaderSize, size_t{333}, stream.size()}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << (runs ? ", one-way runs" : ""));
      FrameReader reader(kMaxPayload, 64);  // a small chunk, so the buffer moves and grows
      const Fed fed = Feed(reader, stream, piece, runs);
      EXPECT_EQ(FrameReader::Result::NeedMore, fed.last);
      ASSERT_EQ(sent.size(), fed.payloads.size());
      EXPECT_EQ(sent, fed.payloads);
      for (uint32_t i = 0; i < fed.headers.size(); ++i) EXPECT_EQ(i, fed.headers[i].type);
      EXPECT_EQ(0u, reader.Held());
      EXPECT_TRUE(fed.spaceSizeKept);
    }
}

// A header may announce up to 16 MiB; the buffer grows only with the bytes
// that came, and gives the memory back once the frame is taken.
TEST(FrameReader, MemoryFollowsTheBytesThatArrived) {
  const std::vector<uint8_t> big = Frame(FrameKind::OneWay, 0, 2, std::vector<uint8_t>(3 * 1000 * 1000, 5));
  static const struct {
    const char* name;
    size_t arrived;
  } kCases[] = {{"header only", kFrameHeaderSize}, {"a tenth", 300000}, {"all but one byte", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t arrived = c.arrived ? c.arrived : big.size() - 1;
    FrameReader reader(kMaxPayload);
    const Fed fed = Feed(reader, std::vector<uint8_t>(big.begin(), big.begin() + arrived), 4096);
    EXPECT_TRUE(fed.payloads.empty());
    EXPECT_EQ(arrived, reader.Held());
    EXPECT_LE(fed.largestCapacity, std::max(FrameReader::kDefaultChunk, 2 * arrived));
    EXPECT_TRUE(fed.spaceSizeKept);
  }
  FrameReader reader(kMaxPayload);
  std::vector<uint8_t> both = big;
  const auto small = Frame(FrameKind::OneWay, 0, 3, {1, 2, 3});
  both.insert(both.end(), small.begin(), small.end());
  const Fed fed = Feed(reader, both, 65536);
  ASSERT_EQ(2u, fed.payloads.size());
  EXPECT_EQ(big.size() - kFrameHeaderSize, fed.payloads[0].size());
  size_t room = 0;
  reader.Space(room);
  EXPECT_EQ(FrameReader::kDefaultChunk, reader.Capacity()) << "back to one chunk once empty";
}

// The largest frame there can be takes a buffer of its own size, not the
// double that growing by doubling would give it.
TEST(FrameReader, TheLargestFrameTakesNoMoreThanItsSize) {
  std::vector<uint8_t> largest = Frame(FrameKind::OneWay, 0, 2, std::vector<uint8_t>(kMaxPayload, 1));
  largest.pop_back();  // all but its last byte
  FrameReader reader(kMaxPayload);
  const Fed fed = Feed(reader, largest, 1 << 20);
  EXPECT_EQ(largest.size(), reader.Held());
  EXPECT_LE(fed.largestCapacity, kFrameHeaderSize + kMaxPayload);
  EXPECT_TRUE(fed.spaceSizeKept);
  reader.Clear();
  EXPECT_EQ(0u, reader.Capacity());
  EXPECT_EQ(0u, reader.Held());
}

// The reads fill the room the reader gives them, after a first read of
// `first` bytes. A small frame's payload is copied out of the chunk once; a
// large one's bytes stay where the reads put them, and only those that came
// in a read with its header move (at most what fits beside it in a chunk).
TEST(FrameReader, ALargeFrameIsReadInPlaceAndOnlyItsFirstBytesMove) {
  constexpr size_t kChunk = FrameReader::kDefaultChunk;
  constexpr size_t kShare = FrameReader::kDirectPayloadDefault;
  static constexpr struct {
    const char* name;
    size_t payload, first, copied;
  } kCases[] = {
      {"small", 1000, kChunk, 1000},
      {"as long as fits in a chunk", kShare, kChunk, kShare},
      {"one byte longer", kShare + 1, kChunk, kShare},
      {"1 MiB, its header read alone", 1 << 20, kFrameHeaderSize, 0},
      {"1 MiB, a chunk with its header", 1 << 20, kChunk, kShare},
      {"8 MiB, its header read alone", 8 << 20, kFrameHeaderSize, 0},
      {"8 MiB, a chunk with its header", 8 << 20, kChunk, kShare},
      {"8 MiB, its header split", 8 << 20, 7, kShare},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> sent(c.payload);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    const std::vector<uint8_t> frame = Frame(FrameKind::OneWay, 0, 2, sent);
    CopyMeter meter;
    FrameReader reader(kMaxPayload, kChunk, &meter);
    std::vector<std::pair<uintptr_t, size_t>> reads;  // where each read went, and how much it brought
    FrameHeader header{};
    Payload payload;
    FrameCheck why = FrameCheck::Ok;
    FrameReader::Result result = FrameReader::Result::NeedMore;
    for (size_t at = 0; at < frame.size() && result == FrameReader::Result::NeedMore;) {
      size_t room = 0;
      uint8_t* space = reader.Space(room);
      const size_t n = std::min({room, at == 0 ? c.first : room, frame.size() - at});
      std::memcpy(space, frame.data() + at, n);
      reader.Commit(n);
      reads.emplace_back(reinterpret_cast<uintptr_t>(space), n);
      at += n;
      result = reader.Next(header, payload, why);
    }
    ASSERT_EQ(FrameReader::Result::Frame, result);
    EXPECT_TRUE(payload.ToVector() == sent);
    EXPECT_EQ(c.copied, meter.Bytes());
    const uintptr_t begin = reinterpret_cast<uintptr_t>(payload.data()), end = begin + payload.size();
    size_t inPlace = 0;
    for (const auto& read : reads)
      if (read.first >= begin && read.first + read.second <= end) inPlace += read.second;
    EXPECT_EQ(c.payload - c.copied, inPlace) << "the bytes read straight into the payload delivered";
  }
}

TEST(FrameReader, MalformedHeaderStopsItForGood) {
  std::vector<uint8_t> stream = Frame(FrameKind::Request, 1, 2, {9});
  const auto bad = Frame(FrameKind::OneWay, 7, 2, {});  // one-way with an id
  stream.insert(stream.end(), bad.begin(), bad.end());
  const auto good = Frame(FrameKind::OneWay, 0, 2, {});
  stream.insert(stream.end(), good.begin(), good.end());
  FrameReader reader(kMaxPayload);
  const Fed fed = Feed(reader, stream, stream.size());
  EXPECT_EQ(1u, fed.payloads.size()) << "the frame before it is taken";
  EXPECT_EQ(FrameReader::Result::Malformed, fed.last);
  EXPECT_EQ(FrameCheck::BadId, fed.why);
  FrameHeader header{};
  Payload payload;
  FrameCheck why = FrameCheck::Ok;
  EXPECT_EQ(FrameReader::Result::Malformed, reader.Next(header, payload, why));
  EXPECT_EQ(FrameCheck::BadId, why);
}

// A run is the whole one-way frames at the front, in one piece: it ends at a
// frame of another kind (which Next takes, with the small frames after it
// that it copies together), at one not whole yet (taken once the rest
// came), and before a malformed header (which Next reports). Its payloads
// are counted as copied once.
TEST(FrameReader, OneWayRunsTakeTheWholeOneWayFramesAtTheFront) {
  const auto oneWay = [](uint32_t type) { return Frame(FrameKind::OneWay, 0, type, std::vector<uint8_t>(type, 7)); };
  constexpr size_t kNone = 0;
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> frames;
    size_t piece;               // bytes a read brings (kNone: all at once)
    std::vector<size_t> takes;  // frames per take (0: one frame from Next)
    FrameReader::Result last;
  } kCases[] = {
      {"one-way frames only", {oneWay(1), oneWay(2), oneWay(3)}, kNone, {3}, FrameReader::Result::NeedMore},
      {"a request between",
       {oneWay(1), oneWay(2), Frame(FrameKind::Request, 9, 3, {1}), oneWay(4)},
       kNone,
       {2, 0, 0},
       FrameReader::Result::NeedMore},
      {"a read that ends inside a frame",
       {oneWay(1), oneWay(2), oneWay(30)},
       2 * kFrameHeaderSize + 3 + 10,
       {2, 1},
       FrameReader::Result::NeedMore},
      {"a malformed header after",
       {oneWay(1), oneWay(2), Frame(FrameKind::OneWay, 5, 3, {})},
       kNone,
       {2},
       FrameReader::Result::Malformed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> stream;
    size_t payloadBytes = 0;
    for (const auto& frame : c.frames) {
      stream.insert(stream.end(), frame.begin(), frame.end());
      if (c.last == FrameReader::Result::NeedMore || &frame != &c.frames.back())
        payloadBytes += frame.size() - kFrameHeaderSize;
    }
    CopyMeter meter;
    FrameReader reader(kMaxPayload, FrameReader::kDefaultChunk, &meter);
    const Fed fed = Feed(reader, stream, c.piece == kNone ? stream.size() : c.piece, true);
    EXPECT_EQ(c.takes, fed.takes);
    EXPECT_EQ(c.last, fed.last);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < fed.payloads.size() && i < c.frames.size(); ++i)
      sent.emplace_back(c.frames[i].begin() + kFrameHeaderSize, c.frames[i].end());
    EXPECT_EQ(sent, fed.payloads);
    for (size_t i = 0; i < fed.headers.size(); ++i)
      EXPECT_EQ(vq::LoadLE32(c.frames[i].data() + 12), fed.headers[i].type);
    EXPECT_EQ(payloadBytes, meter.Bytes()) << "each payload copied once";
  }
}

// The small payloads of one read are slices of shared blocks: each keeps its
// own bytes after the reader is gone and the others are freed, whatever the
// order (under ASan a block freed too early or never shows), each has an
// address of its own (empty ones too: the buffer registry keys on it), and
// each was copied once.
TEST(FrameReader, SmallPayloadsOfOneReadOutliveTheReaderAndEachOther) {
  constexpr size_t kGroup = FrameReader::kGroupBytes;
  static constexpr struct {
    const char* name;
    size_t sizes[6];
    size_t piece;  // bytes a read brings (0: the whole stream at once)
  } kCases[] = {
      {"one read of several", {0, 5, 0, 300, 1, 0}, 0},
      {"blocks filled to their end", {kGroup - 1, 1, kGroup, 0, kGroup / 2, kGroup / 2}, 0},
      {"each larger than a block", {kGroup + 1, 2 * kGroup, 0, kGroup + 7, 3, 9000}, 0},
      {"reads that end inside frames", {10, 200, 0, 3000, 77, 1}, 113},
  };
  enum class Order { First, Last, Middle };
  for (const auto& c : kCases) {
    for (Order order : {Order::First, Order::Last, Order::Middle}) {
      SCOPED_TRACE(testing::Message() << c.name << ", freed from the " << static_cast<int>(order));
      std::vector<uint8_t> stream;
      std::vector<std::vector<uint8_t>> sent;
      size_t total = 0;
      for (size_t i = 0; i < 6; ++i) {
        std::vector<uint8_t> payload(c.sizes[i]);
        for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(i * 31 + k);
        const auto frame = Frame(FrameKind::OneWay, 0, static_cast<uint32_t>(i), payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
        sent.push_back(payload);
        total += payload.size();
      }
      CopyMeter meter;
      std::vector<Payload> taken;
      {
        FrameReader reader(kMaxPayload, FrameReader::kDefaultChunk, &meter);
        const size_t piece = c.piece ? c.piece : stream.size();
        for (size_t at = 0; at < stream.size();) {
          size_t room = 0;
          uint8_t* space = reader.Space(room);
          const size_t n = std::min({room, piece, stream.size() - at});
          std::memcpy(space, stream.data() + at, n);
          reader.Commit(n);
          at += n;
          FrameHeader header{};
          Payload payload;
          FrameCheck why = FrameCheck::Ok;
          while (reader.Next(header, payload, why) == FrameReader::Result::Frame) {
            EXPECT_EQ(taken.size(), header.type);
            taken.push_back(std::move(payload));
          }
        }
        EXPECT_EQ(0u, reader.Held());
      }
      ASSERT_EQ(sent.size(), taken.size());
      EXPECT_EQ(total, meter.Bytes()) << "each payload copied once";
      std::vector<const uint8_t*> addresses;
      for (const Payload& payload : taken) {
        EXPECT_TRUE(payload.Held());
        addresses.push_back(payload.data());
      }
      std::sort(addresses.begin(), addresses.end());
      EXPECT_TRUE(std::adjacent_find(addresses.begin(), addresses.end()) == addresses.end())
          << "two payloads at one address";
      std::vector<size_t> left = {0, 1, 2, 3, 4, 5};
      while (!left.empty()) {
        const size_t pick = order == Order::First ? 0 : order == Order::Last ? left.size() - 1 : left.size() / 2;
        taken[left[pick]] = Payload();
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
        for (size_t i : left) EXPECT_EQ(sent[i], taken[i].ToVector()) << "payload " << i;
      }
    }
  }
}

// A slice keeps its block; slices out of range are empty.
TEST(Payload, SlicesKeepTheirSharedBlock) {
  Payload block = Payload::AllocateShared(10);
  ASSERT_TRUE(block.Held());
  for (uint8_t i = 0; i < 10; ++i) block.data()[i] = i;
  Payload tail = block.Slice(6, 4);
  Payload inner = tail.Slice(1, 2);
  block = Payload();
  tail = Payload();
  EXPECT_EQ((std::vector<uint8_t>{7, 8}), inner.ToVector());
  EXPECT_EQ(2u, inner.Committed()) << "counted as its own bytes";
  static constexpr struct { size_t offset, size; } kOutside[] = {{3, 0}, {0, 3}, {2, 1}, {size_t(-1), 2}};
  for (const auto& c : kOutside) {
    SCOPED_TRACE(c.offset);
    EXPECT_FALSE(inner.Slice(c.offset, c.size).Held());
  }
  EXPECT_TRUE(inner.Slice(2, 0).Held()) << "an empty one at its end";
  EXPECT_FALSE(Payload::Allocate(4).Slice(0, 1).Held()) << "plain memory is not shared";
}

TEST(RelayRules, DoorbellIsNamedAfterThePipe) {
  EXPECT_EQ("Local\\vq-callcenter-vqtu-0123456789abcdef-up",
            DoorbellNameFor("\\\\.\\pipe\\vq-callcenter-vqtu-0123456789abcdef"));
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
      {true, 1, 1, true}, {true, 0, 0, true}, {true, 0, 1, false}, {true, 2, 1, false}, {false, 1, 1, false},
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

// The last paged buffer freed serves the next large payload that fits in
// it, pages and all; what that payload counts as memory still follows the
// bytes it is given.
TEST(Payload, TheLastPagedBufferFreedServesTheNextThatFits) {
  constexpr size_t kLarge = 17u << 20;  // more than any frame, so that it is the one kept
  const uint8_t* first = nullptr;
  {
    Payload freed = Payload::Reserve(kLarge);
    ASSERT_TRUE(freed.Held());
    ASSERT_TRUE(freed.Commit(kLarge));
    first = freed.data();
  }
  EXPECT_EQ(kLarge, Payload::KeptPages());
  Payload next = Payload::Reserve(1u << 20);
  EXPECT_EQ(first, next.data()) << "the kept buffer";
  EXPECT_EQ(0u, next.Committed()) << "counted as its bytes come, whatever pages it has";
  EXPECT_EQ(1u << 20, next.Capacity());
  EXPECT_EQ(0u, Payload::KeptPages()) << "kept for one payload at a time";
  ASSERT_TRUE(next.Commit(4096));
  std::memset(next.data(), 1, 4096);
  Payload other = Payload::Reserve(1u << 20);
  EXPECT_NE(first, other.data()) << "a fresh buffer while the kept one is in use";
  next = Payload();
  EXPECT_EQ(kLarge, Payload::KeptPages()) << "back, with the pages it had";
}

// A reply of Send is the buffer its frame was read into; a handler's reply
// goes back to the library, unmoved, to be written.
TEST(BufferRegistry, AdoptsAPayloadAndGivesItBackOnce) {
  BufferRegistry buffers;
  constexpr size_t kSize = 100000;
  Payload paged = Payload::Reserve(kSize);
  ASSERT_TRUE(paged.Held());
  ASSERT_TRUE(paged.Commit(kSize));
  paged.SetSize(kSize);
  std::memset(paged.data(), 0x5A, kSize);
  const uint8_t* bytes = paged.data();
  uint8_t* adopted = buffers.Adopt(std::move(paged));
  EXPECT_EQ(bytes, adopted) << "the caller gets the payload's own memory";
  uint32_t size = 0;
  EXPECT_TRUE(buffers.SizeOf(adopted, size));
  EXPECT_EQ(kSize, size);
  Payload back;
  ASSERT_TRUE(buffers.Take(adopted, back));
  EXPECT_EQ(bytes, back.data());
  EXPECT_EQ(kSize, back.size());
  EXPECT_FALSE(buffers.Take(adopted, back)) << "taken once";
  EXPECT_EQ(bytes, back.data()) << "a failed take leaves the payload alone";
  buffers.Free(adopted);  // no longer the registry's: left alone (ASan would see a double free)
  EXPECT_EQ(nullptr, buffers.Adopt(Payload())) << "no memory, no buffer";
}

}  // namespace
}  // namespace relayhub
