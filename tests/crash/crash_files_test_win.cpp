// The dump file itself, written by the handler's pieces (under Wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "crash_filter_win.h"
#include "crash_handler_win.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A dump file that already exists under the same name is replaced.
TEST(WriteMiniDumpTest, ReplacesAnExistingFile) {
  char temp[MAX_PATH] = "";
  GetTempPathA(MAX_PATH, temp);
  const std::string path = std::string(temp) + "vq-crash-files-" + std::to_string(GetCurrentProcessId()) + ".dmp";
  // Larger than any dump of this process: a file that is written over but
  // not cut short would keep its tail.
  const std::string oldContent(16 << 20, 'x');
  {
    std::ofstream old(path, std::ios::binary);
    old << oldContent;
  }

  CCrashHandler handler;  // installs for this test only; the destructor removes it
  std::strncpy(handler.DumpPath, path.c_str(), MAX_PATH - 1);
  CONTEXT context = {};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Eip);
  EXCEPTION_POINTERS info = {&record, &context};
  WriteMiniDump(handler, &info, GetCurrentThreadId());

  const std::string written = ReadFile(path);
  DeleteFileA(path.c_str());
  EXPECT_LT(written.size(), oldContent.size());
  EXPECT_EQ(written.find(std::string(4096, 'x')), std::string::npos) << "old content left";
  if (handler.DumpFunction()) {
    EXPECT_EQ(written.substr(0, 4), "MDMP");
  } else {
    EXPECT_EQ(written, "");
  }
}

}  // namespace
