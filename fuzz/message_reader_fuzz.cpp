// MessageReader over hostile payloads. The input is a script and a payload:
// byte 0 is the number of script bytes that follow, the rest is the payload.
// Each script byte picks a read (low three bits) and, for ReadBytes and
// Skip, a length (the high five bits: 0..28 as is, 29 one more than
// remains, 30 exactly what remains, 31 the largest u32). Every read is
// checked against a model that knows only the payload and the offset.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "msgcenter/message_payload.h"

namespace {

uint32_t LengthOf(uint8_t selector, uint32_t remaining) {
  switch (selector) {
    case 29: return remaining + 1;
    case 30: return remaining;
    case 31: return 0xFFFFFFFFu;
    default: return selector;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t scriptLength = data[0] < size - 1 ? data[0] : size - 1;
  const uint8_t* script = data + 1;
  const ExactCopy payload(data + 1 + scriptLength, size - 1 - scriptLength);
  const uint8_t* bytes = payload.Data();
  const uint32_t length = payload.Size();

  MessageReader reader(bytes, length);
  uint32_t offset = 0;  // where the model says the cursor is
  for (size_t i = 0; i < scriptLength; ++i) {
    const uint32_t remaining = length - offset;
    const uint8_t op = script[i] & 7;
    const uint8_t selector = script[i] >> 3;
    bool ok = false;
    switch (op) {
      case 0: {
        uint32_t value = 0xA5A5A5A5u;
        ok = reader.ReadUInt32(value);
        FUZZ_CHECK(ok == (remaining >= 4), "ReadUInt32 succeeds exactly when four bytes remain");
        FUZZ_CHECK(value == (ok ? vq::LoadLE32(bytes + offset) : 0xA5A5A5A5u), "ReadUInt32 value");
        if (ok) offset += 4;
        break;
      }
      case 1: {
        uint8_t value = 0x5A;
        ok = reader.ReadByte(value);
        FUZZ_CHECK(ok == (remaining >= 1), "ReadByte succeeds exactly when a byte remains");
        FUZZ_CHECK(value == (ok ? bytes[offset] : 0x5A), "ReadByte value");
        if (ok) offset += 1;
        break;
      }
      case 2: {
        std::string text = "untouched";
        ok = reader.ReadString(text);
        const void* nul = remaining ? std::memchr(bytes + offset, 0, remaining) : nullptr;
        FUZZ_CHECK(ok == (nul != nullptr), "ReadString succeeds exactly when a terminator remains");
        if (ok) {
          const uint32_t end = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - bytes);
          FUZZ_CHECK(text.find('\0') == std::string::npos, "a string read holds no NUL");
          FUZZ_CHECK(text.size() == end - offset, "the string ends at the first terminator");
          FUZZ_CHECK(text.compare(0, text.size(), reinterpret_cast<const char*>(bytes + offset), text.size()) == 0,
                     "the string holds the payload's bytes");
          offset = end + 1;
        } else {
          FUZZ_CHECK(text == "untouched", "a failed ReadString leaves its output");
        }
        break;
      }
      case 3: {
        uint32_t first = 0x11111111u, second = 0x22222222u;
        ok = reader.ReadUInt32Pair(first, second);
        FUZZ_CHECK(ok == (remaining >= 8), "ReadUInt32Pair succeeds exactly when eight bytes remain");
        if (remaining >= 4) {
          // The first value is read (and passed) even when the second is missing.
          FUZZ_CHECK(first == vq::LoadLE32(bytes + offset), "ReadUInt32Pair first value");
          offset += 4;
        } else {
          FUZZ_CHECK(first == 0x11111111u, "a missing first value stays untouched");
        }
        FUZZ_CHECK(second == (ok ? vq::LoadLE32(bytes + offset) : 0x22222222u), "ReadUInt32Pair second value");
        if (ok) offset += 4;
        // The one read whose failure may move the cursor; checked here.
        FUZZ_CHECK(reader.Offset() == offset, "ReadUInt32Pair offset");
        continue;
      }
      case 4: {
        uint32_t block[4] = {1, 2, 3, 4};
        ok = reader.ReadQuad(block);
        FUZZ_CHECK(ok == (remaining >= 16), "ReadQuad succeeds exactly when sixteen bytes remain");
        for (int k = 0; k < 4; ++k)
          FUZZ_CHECK(block[k] == (ok ? vq::LoadLE32(bytes + offset + 4 * k) : static_cast<uint32_t>(k + 1)),
                     "ReadQuad is all or nothing");
        if (ok) offset += 16;
        break;
      }
      case 5: {
        const uint32_t n = LengthOf(selector, remaining);
        std::vector<uint8_t> out(n <= remaining + 1 ? n : 1, 0xEE);
        // Only a length the payload can hold is given a buffer of that size;
        // a longer one must fail before anything is written.
        ok = reader.ReadBytes(out.data(), n);
        FUZZ_CHECK(ok == (n <= remaining), "ReadBytes succeeds exactly when that many bytes remain");
        if (ok) {
          FUZZ_CHECK(n == 0 || std::memcmp(out.data(), bytes + offset, n) == 0, "ReadBytes copies");
          offset += n;
        } else {
          for (uint8_t b : out) FUZZ_CHECK(b == 0xEE, "a failed ReadBytes writes nothing");
        }
        break;
      }
      case 6: {
        const uint32_t n = LengthOf(selector, remaining);
        ok = reader.Skip(n);
        FUZZ_CHECK(ok == (n <= remaining), "Skip succeeds exactly when that many bytes remain");
        if (ok) offset += n;
        break;
      }
      default: break;
    }
    FUZZ_CHECK(reader.Offset() == offset, ok ? "a read moves past what it read" : "a failed read leaves the offset");
    FUZZ_CHECK(reader.Offset() <= length, "the offset never passes the end");
    FUZZ_CHECK(reader.Remaining() == length - reader.Offset(), "Remaining matches Offset");
    FUZZ_CHECK(reader.Cursor() == bytes + reader.Offset(), "Cursor matches Offset");
  }
  return 0;
}
