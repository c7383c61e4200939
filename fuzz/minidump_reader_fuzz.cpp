// The minidump reader over arbitrary files: it opens them or says why not,
// never reads past the bytes, and judges the breadcrumbs it finds.
#include <string>
#include <vector>

#include "crash/minidump_reader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExactCopy file(data, size);
  crash::Minidump dump;
  std::string error;
  if (!dump.Open(file.Data(), file.Size(), &error)) {
    FUZZ_CHECK(error.compare(0, 14, "not a minidump") == 0 || error.compare(0, 9, "truncated") == 0,
               "a refusal says not a minidump or truncated");
    return 0;
  }
  for (const crash::MinidumpStream& stream : dump.Streams())
    FUZZ_CHECK(dump.At(stream.rva, stream.size) != nullptr, "every stream lies inside the file");
  crash::MinidumpException exception;
  std::string exceptionError;
  dump.Exception(&exception, &exceptionError);
  std::vector<crash::MinidumpThread> threads;
  std::string threadError;
  dump.Threads(&threads, &threadError);
  const crash::DumpBreadcrumbs crumbs = crash::ReadDumpBreadcrumbs(dump);
  FUZZ_CHECK((crumbs.state == crash::DumpBreadcrumbs::kDamaged) == !crumbs.error.empty(),
             "damage, and only damage, says what is wrong");
  return 0;
}
