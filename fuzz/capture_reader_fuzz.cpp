// The capture reader over arbitrary files. Every record it returns must be
// consistent with its flags and encode back to exactly the bytes it was read
// from, and so must the closing record; after kBad or kEnd it returns
// nothing more.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "vq/little_endian.h"
#include "msgcenter/capture_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExactCopy file(data, size);
  capture::Reader reader(file.Data(), file.Size());
  capture::Header header;
  std::string error;
  if (!reader.ReadHeader(&header, &error)) {
    FUZZ_CHECK(!error.empty(), "a refused header says why");
    return 0;
  }
  // The header's own size field says where the records begin.
  size_t offset = vq::LoadLE32(file.Data() + 8);
  capture::Record record;
  capture::Reader::Result result;
  while ((result = reader.Next(&record, &error)) == capture::Reader::kRecord) {
    FUZZ_CHECK(record.request || !record.hasReply, "a reply only for a request");
    FUZZ_CHECK(record.hasReply || record.reply.empty(), "no reply bytes without a reply");
    const std::vector<uint8_t> again = capture::EncodeRecord(record);
    FUZZ_CHECK(offset + again.size() <= size, "a record lies inside the file");
    FUZZ_CHECK(std::vector<uint8_t>(file.Data() + offset, file.Data() + offset + again.size()) == again,
               "a record encodes back to its bytes");
    offset += again.size();
  }
  if (result == capture::Reader::kBad) FUZZ_CHECK(!error.empty(), "a bad record says why");
  if (result == capture::Reader::kEnd) {
    // The file ends at its last record, or at a closing record that counts
    // them and encodes back to its bytes.
    if (const capture::Closing* closing = reader.Closed()) {
      FUZZ_CHECK(closing->records == reader.Count(), "the closing record counts the records");
      const std::vector<uint8_t> again = capture::EncodeClosing(*closing);
      FUZZ_CHECK(offset + again.size() == size, "the closing record ends the file");
      FUZZ_CHECK(std::vector<uint8_t>(file.Data() + offset, file.Data() + size) == again,
                 "the closing record encodes back to its bytes");
    } else {
      FUZZ_CHECK(offset == size, "without a closing record the records fill the file");
    }
  } else {
    FUZZ_CHECK(reader.Closed() == nullptr, "no closing record at a bad one");
  }
  FUZZ_CHECK(reader.Next(&record, &error) == capture::Reader::kEnd, "nothing after the end");
  return 0;
}
