// The call-center library's frame reader over what any same-session process
// may write to the pipe. Byte 0 picks how the bytes arrive: the low four bits
// the size of the pieces (1 to 16, or 0: as much as there is room for), the
// next three the reader's chunk (16 << n bytes), the top one whether the
// one-way frames at the front are taken as runs first (as the connection's
// reader does); the rest is the stream. The frames that come out are checked
// against a model that decodes the whole stream at once, and the buffer
// against the bytes it holds.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "relay_frame.h"

namespace {

constexpr uint32_t kFuzzMaxPayload = 4096;  // small, so that the limit is reached

struct Expected {
  std::vector<relayhub::FrameHeader> headers;
  std::vector<std::vector<uint8_t>> payloads;
  bool malformed = false;
  size_t left = 0;  // bytes of an unfinished frame at the end
};

Expected Model(const uint8_t* data, size_t size) {
  Expected e;
  size_t at = 0;
  while (size - at >= relayhub::kFrameHeaderSize) {
    relayhub::FrameHeader header{};
    if (relayhub::DecodeFrameHeader(data + at, kFuzzMaxPayload, header) != relayhub::FrameCheck::Ok) {
      e.malformed = true;
      return e;
    }
    if (size - at - relayhub::kFrameHeaderSize < header.length) break;
    const uint8_t* body = data + at + relayhub::kFrameHeaderSize;
    e.headers.push_back(header);
    e.payloads.emplace_back(body, body + header.length);
    at += relayhub::kFrameHeaderSize + header.length;
  }
  e.left = size - at;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] & 0x0F;
  const size_t chunk = size_t{16} << ((data[0] >> 4) & 7);
  const bool runs = (data[0] & 0x80) != 0;
  const ExactCopy stream(data + 1, size - 1);
  const Expected expected = Model(stream.Data(), stream.Size());

  relayhub::FrameReader reader(kFuzzMaxPayload, chunk);
  size_t at = 0, taken = 0;
  bool malformed = false;
  while (at < stream.Size() && !malformed) {
    size_t room = 0;
    const size_t promised = reader.SpaceSize();
    uint8_t* space = reader.Space(room);
    FUZZ_CHECK(room >= 1, "Space gives room");
    FUZZ_CHECK(reader.Capacity() == promised, "Space takes what SpaceSize said");
    const size_t held = reader.Held();
    FUZZ_CHECK(reader.Capacity() <= std::max({chunk, 2 * held, held + 1, relayhub::kFrameHeaderSize}),
               "the buffer follows the bytes held");
    const size_t n = std::min({room, piece ? piece : room, stream.Size() - at});
    std::copy(stream.Data() + at, stream.Data() + at + n, space);
    reader.Commit(n);
    at += n;
    relayhub::FrameHeader header{};
    relayhub::Payload payload;
    relayhub::FrameCheck why = relayhub::FrameCheck::Ok;
    // The frame the model decoded, as the reader gave it.
    const auto check = [&](const relayhub::FrameHeader& got, const uint8_t* body) {
      FUZZ_CHECK(taken < expected.headers.size(), "no frame beyond the model's");
      const relayhub::FrameHeader& want = expected.headers[taken];
      FUZZ_CHECK(got.kind == want.kind && got.id == want.id && got.type == want.type && got.length == want.length,
                 "the header the model decoded");
      FUZZ_CHECK(std::equal(body, body + got.length, expected.payloads[taken].begin()), "the payload the model cut");
      ++taken;
    };
    for (;;) {
      relayhub::Payload run;
      if (const size_t frames = runs ? reader.TakeOneWayRun(run) : 0) {
        const size_t before = taken;
        relayhub::ForEachFrame(run, [&](const relayhub::FrameHeader& got, uint8_t* body) {
          FUZZ_CHECK(got.kind == relayhub::FrameKind::OneWay, "a run holds one-way frames only");
          check(got, body);
        });
        FUZZ_CHECK(taken - before == frames, "a run holds the frames it says");
        continue;
      }
      const relayhub::FrameReader::Result result = reader.Next(header, payload, why);
      if (result == relayhub::FrameReader::Result::NeedMore) break;
      if (result == relayhub::FrameReader::Result::Malformed) {
        FUZZ_CHECK(why != relayhub::FrameCheck::Ok, "a reason for a malformed frame");
        malformed = true;
        break;
      }
      FUZZ_CHECK(payload.size() == header.length, "the payload as long as its header says");
      check(header, payload.data());
    }
  }
  FUZZ_CHECK(taken == expected.headers.size(), "every frame the model found");
  FUZZ_CHECK(malformed == expected.malformed, "malformed exactly when the model says");
  if (!malformed) FUZZ_CHECK(reader.Held() == expected.left, "what is left is the unfinished frame");
  return 0;
}
