// The dump file itself, written by the handler's pieces (under Wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crash_filter_win.h"
#include "crash_handler_win.h"
#include "dump_writer_win.h"
#include "win_test_support.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

EXCEPTION_POINTERS* AccessViolationHere() {
  static CONTEXT context = {};
  static EXCEPTION_RECORD record = {};
  static EXCEPTION_POINTERS info = {&record, &context};
  RtlCaptureContext(&context);
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Eip);
  return &info;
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

// A dump file that cannot be created: no dump, the uploader is still started
// with the argument cut from the dump's path, and the failure leaves one log
// line with the call, the path and the error, written by the dump writer
// once the rest of the crash has been handled.
TEST(HandleCrashTest, DumpFileThatCannotBeCreatedIsLoggedAndTheUploaderStillStarts) {
  const std::string logDir = vqtest::MakeTempDirectory("crash-log");
  const std::string standinDir = vqtest::MakeTempDirectory("crash-standin");
  SetEnvironmentVariableA("VQ_LOG_DIR", logDir.c_str());
  SetEnvironmentVariableA("VQ_STANDIN_DIR", standinDir.c_str());

  CCrashHandler handler;
  const std::string missing = logDir + "\\no-such-folder";
  std::strncpy(handler.DumpDirectory, missing.c_str(), MAX_PATH - 1);
  crash::HandleCrashOnWriter(handler, AccessViolationHere(), 30000);
  const std::string dumpPath = handler.DumpPath;
  ASSERT_EQ(dumpPath.compare(0, missing.size() + 1, missing + "\\"), 0) << dumpPath;

  std::vector<std::string> errors;
  for (const std::string& line : vqtest::ReadLines(logDir + "\\VqCoreService.log"))
    if (line.find(" level=4 ") != std::string::npos) errors.push_back(line.substr(line.find("] ") + 2));
  // The file's failure first, then the crash itself, with the name the dump
  // would have had.
  ASSERT_EQ(errors.size(), 2u);
  const std::string crashLine = "crash: exception 0xC0000005 EXCEPTION_ACCESS_VIOLATION at ";
  EXPECT_EQ(errors[1].substr(0, crashLine.size()), crashLine);
  const std::string dumpName = ", dump " + dumpPath.substr(dumpPath.find_last_of('\\') + 1);
  EXPECT_EQ(errors[1].substr(errors[1].size() - std::min(errors[1].size(), dumpName.size())), dumpName);
  // The log writes a backslash as two.
  std::string logged;
  for (char c : dumpPath) logged += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string expected = "CreateFile failed on " + logged + ": error 3: ";
  EXPECT_EQ(errors[0].substr(0, expected.size()), expected);
  EXPECT_GT(errors[0].size(), expected.size()) << "the system's text";

  // The uploader stand-in journals its start and finds no dump.
  const std::string journal = standinDir + "\\FaultSender.journal";
  vqtest::WaitUntil([&] { return vqtest::ReadLines(journal).size() >= 3; }, std::chrono::seconds(20));
  const std::vector<std::string> uploader = vqtest::ReadLines(journal);
  ASSERT_EQ(uploader.size(), 3u);
  EXPECT_EQ(uploader[1], "CommandLine FaultSender.exe " + dumpPath.substr(dumpPath.size() - 33, 25) +
                             " /hideui /logname SVCRASH /logarg1 VQSERVICE");
  EXPECT_EQ(uploader[2], "Dump none");
}

}  // namespace
