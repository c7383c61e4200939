// The breadcrumb stream reader over arbitrary streams: it either refuses
// with a reason or gives at most the announced slots, newest first, none of
// them empty.
#include <string>
#include <vector>

#include "crash/breadcrumb_stream.h"
#include "fuzz_check.h"
#include "vq/little_endian.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExactCopy stream(data, size);
  std::vector<crash::Breadcrumb> crumbs;
  std::string error;
  if (!crash::ReadBreadcrumbStream(stream.Data(), stream.Size(), &crumbs, &error)) {
    FUZZ_CHECK(!error.empty(), "a refusal says why");
    FUZZ_CHECK(crumbs.empty(), "a refused stream gives nothing");
    return 0;
  }
  FUZZ_CHECK(size >= 24, "a stream holds its header");
  FUZZ_CHECK(crumbs.size() <= vq::LoadLE32(stream.Data() + 16), "no more than the announced slots");
  for (size_t i = 0; i < crumbs.size(); ++i) {
    FUZZ_CHECK(crumbs[i].sequence != 0, "no empty slot");
    if (i) FUZZ_CHECK(crumbs[i - 1].sequence >= crumbs[i].sequence, "newest first");
  }
  return 0;
}
