// The protocol decoder over hostile payloads and replies. Byte 0 chooses
// what the rest is: bits 0-2 the message type (1, 2, 3, 4, 8, 0, 5, 9), bit 3
// the direction (set: toward the client), bit 4 a reply instead of a payload,
// to the message whose index in the tables is byte 1 (modulo their size).
// Checked: the decoder reads only the given bytes (the copy is exact, so
// ASan sees a read past it), it accounts for every byte, fields after a
// missing one are never present, the formatters write one line, and a
// message that decodes whole encodes back to exactly its bytes (or is
// refused for a value beyond what the encoder sends).
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "protocol/protocol.h"

namespace {

using namespace vq::protocol;

void CheckFields(const std::vector<Field>& fields, const std::string& missing) {
  bool gap = false;
  for (const Field& f : fields) {
    FUZZ_CHECK(f.desc != nullptr, "every field has its description");
    FUZZ_CHECK(!(gap && f.present), "no field is present after a missing one");
    gap = gap || !f.present;
  }
  FUZZ_CHECK(gap == !missing.empty(), "a missing field is named exactly when one is missing");
}

void CheckFormats(const Decoded& d) {
  const std::string text = FormatText(d);
  const std::string json = FormatJson(d);
  FUZZ_CHECK(text.find('\n') == std::string::npos && json.find('\n') == std::string::npos, "one line each");
  FUZZ_CHECK(json.size() >= 2 && json.front() == '{' && json.back() == '}', "one JSON object");
}

// Encodes decoded fields again as message (whose fields they are) and
// compares with the bytes they came from. The encoder may refuse only a
// value beyond what it sends (a flag above 1, a percentage above 100, a
// float that is not finite), which the decoder shows as it came.
void CheckReencodes(const MessageDesc& message, const std::vector<Field>& fields,
                    const std::vector<uint8_t>& original, bool reply = false) {
  Arguments arguments;
  for (const Field& f : fields) arguments.Set(f.desc->name, f.value);
  std::vector<uint8_t> bytes;
  std::string error;
  if (!(reply ? EncodeReply(message, arguments, &bytes, &error) : Encode(message, arguments, &bytes, &error))) {
    FUZZ_CHECK(error.find("must be at most") != std::string::npos ||
                   error.find("takes at most") != std::string::npos ||
                   error.find("must be a finite number") != std::string::npos,
               error.c_str());
    return;
  }
  FUZZ_CHECK(bytes == original, "a whole message encodes back to its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kTypes[] = {1, 2, 3, 4, 8, 0, 5, 9};
  const uint32_t type = kTypes[data[0] & 7];
  const Direction direction = data[0] & 8 ? Direction::kToClient : Direction::kToService;
  const bool reply = (data[0] & 16) != 0;
  const ExactCopy input(data + 2, size - 2);
  const std::vector<uint8_t> bytes(input.Data(), input.Data() + input.Size());

  if (reply) {
    const MessageDesc& message = Messages()[data[1] % Messages().size()];
    const Decoded d = DecodeReply(message, input.Data(), input.Size());
    FUZZ_CHECK(d.fields.size() == message.replyFieldCount, "every reply field is listed");
    FUZZ_CHECK(d.extra <= input.Size(), "extra bytes lie inside the reply");
    CheckFields(d.fields, d.missing);
    CheckFormats(d);
    if (d.Complete()) CheckReencodes(message, d.fields, bytes, true);
    return 0;
  }

  const Decoded d = Decode(type, direction, input.Data(), input.Size());
  FUZZ_CHECK(d.extra <= input.Size(), "extra bytes lie inside the payload");
  CheckFormats(d);
  if (!d.message) {
    FUZZ_CHECK(d.fields.empty(), "no fields without a description");
    return 0;
  }
  FUZZ_CHECK(d.fields.size() == d.message->fieldCount, "every field is listed");
  FUZZ_CHECK(d.hasCode == (d.message->kind != Kind::kControl), "commands and events have codes");
  CheckFields(d.fields, d.missing);
  if (d.Complete()) CheckReencodes(*d.message, d.fields, bytes);
  return 0;
}
