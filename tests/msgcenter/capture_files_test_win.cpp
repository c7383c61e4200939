// The capture's files on Win32 in a real folder: a folder that fills up and
// frees again, through the capture's file calls, and names that exist
// already. The failure is logged once through the service's log (the
// logging stand-in's journal shows it).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture_files_win.h"
#include "capture_format.h"
#include "message_capture.h"
#include "win_test_support.h"

namespace {

// The folder the capture writes to holds at most this many bytes in all;
// a write that does not fit writes what fits and fails, as on a full disk.
std::string g_folder;
size_t g_capacity = 0;

size_t FolderBytes() {
  size_t used = 0;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((g_folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) used += found.nFileSizeLow;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return used;
}

BOOL WINAPI WriteToABoundedFolder(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED at) {
  const size_t used = FolderBytes();
  const DWORD fits = static_cast<DWORD>(std::min<size_t>(length, used < g_capacity ? g_capacity - used : 0));
  *written = 0;
  if (fits && !WriteFile(file, data, fits, written, at)) return FALSE;
  if (fits == length) return TRUE;
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

// A clock that moves a second each time it is read: every record may try
// a new file.
uint64_t SecondPerCall() {
  static uint64_t now = 0;
  return now += capture::Recorder::kRetryMicros;
}

capture::Record Tagged(int index) {
  capture::Record record;
  record.timeMicros = 1798106400000000ull + index;
  record.direction = capture::Direction::kSent;
  record.type = 2;
  record.payload.assign(100, static_cast<uint8_t>(index));
  return record;
}

struct Walked {
  std::vector<int> tags;
  std::string error;
  const char* end = "abrupt";  // "abrupt", "stopped", "full", "write failed"
};

Walked Walk(const std::string& path) {
  Walked walked;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    walked.error = "cannot open";
    return walked;
  }
  std::vector<uint8_t> bytes(GetFileSize(file, nullptr));
  DWORD read = 0;
  if (!bytes.empty()) ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(file);
  bytes.resize(read);
  capture::Reader reader(bytes.data(), bytes.size());
  capture::Header header;
  if (!reader.ReadHeader(&header, &walked.error)) return walked;
  capture::Record record;
  capture::Reader::Result result;
  while ((result = reader.Next(&record, &walked.error)) == capture::Reader::kRecord)
    walked.tags.push_back(record.payload.empty() ? -1 : record.payload[0]);
  if (result != capture::Reader::kEnd) return walked;
  walked.error.clear();
  if (const capture::Closing* closing = reader.Closed())
    walked.end = closing->reason == capture::CloseReason::kStopped       ? "stopped"
                 : closing->reason == capture::CloseReason::kRotated     ? "full"
                 : closing->reason == capture::CloseReason::kWriteFailed ? "write failed"
                                                                         : "other";
  return walked;
}

std::vector<std::string> Captures(const std::string& dir) {
  std::vector<std::string> names = vqtest::FileNames(dir, "capture-*.vqcap");
  std::sort(names.begin(), names.end());
  return names;
}

// The logging stand-in's journal: in a folder of this test program's own,
// set before its first line fixes the folder, in both copies of the
// environment (the C run time's, which the stand-in reads, and Win32's).
const std::string& JournalDirectory() {
  static const std::string dir = [] {
    const std::string made = vqtest::MakeTempDirectory("capture-files-journal");
    _putenv(("VQ_STANDIN_DIR=" + made).c_str());
    SetEnvironmentVariableA("VQ_STANDIN_DIR", made.c_str());
    return made;
  }();
  return dir;
}

// The service's error lines in the journal from `seen` on.
std::vector<std::string> ErrorLinesSince(size_t seen) {
  std::vector<std::string> errors;
  const std::vector<std::string> lines = vqtest::ReadLines(JournalDirectory() + "\\VqLog.journal");
  for (size_t i = seen; i < lines.size(); ++i)
    if (lines[i].compare(0, 21, "YL_Log CoreService 4 ") == 0) errors.push_back(lines[i]);
  return errors;
}

// The capture's file calls, put back when a test ends, and where the
// journal stood when it began.
class CaptureFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = capture::TheCaptureFileCalls();
    seen_ = vqtest::ReadLines(JournalDirectory() + "\\VqLog.journal").size();
    g_folder = vqtest::MakeTempDirectory("capture-files");
  }
  void TearDown() override { capture::TheCaptureFileCalls() = saved_; }
  std::vector<std::string> ErrorLines() const { return ErrorLinesSince(seen_); }

  capture::CaptureFileCalls saved_;
  size_t seen_ = 0;
};

// Full half-way through record 3, then room again from record 6 on: one
// error line; the first file cut back to records 0-2 and closed as cut; the
// files tried while the folder was full are gone; records 6-8 in a new file
// whose name sorts after the first.
TEST_F(CaptureFilesTest, AFolderThatFillsUpAndFreesAgain) {
  const size_t record = capture::EncodeRecord(Tagged(0)).size();
  g_capacity = capture::kHeaderSize + 3 * record + record / 2;
  capture::TheCaptureFileCalls().writeFile = WriteToABoundedFolder;
  {
    std::unique_ptr<capture::Files> files = capture::MakeCaptureFiles(g_folder, 77);
    capture::Recorder recorder(*files, capture::kDefaultFileLimit, 77, SecondPerCall);
    for (int i = 0; i < 6; ++i) recorder.Append(Tagged(i));
    g_capacity = 1u << 30;
    for (int i = 6; i < 9; ++i) recorder.Append(Tagged(i));
  }

  const std::vector<std::string> errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  const std::vector<std::string> names = Captures(g_folder);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  // The journal writes a backslash as two: the file's name is enough.
  EXPECT_NE(errors[0].find("WriteFile (capture) failed on "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("\\" + names[0] + ": error 112"), std::string::npos) << errors[0];

  const Walked first = Walk(g_folder + "\\" + names[0]);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.tags, (std::vector<int>{0, 1, 2}));
  EXPECT_STREQ(first.end, "write failed");
  const Walked second = Walk(g_folder + "\\" + names[1]);
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.tags, (std::vector<int>{6, 7, 8}));
  EXPECT_STREQ(second.end, "stopped");
  EXPECT_NE(names[0].find("-77-000001.vqcap"), std::string::npos) << names[0];
}

// A name that exists is passed over, and the file that holds it is left as it was.
HANDLE WINAPI CreateAfterAnotherWriter(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                       DWORD disposition, DWORD flags, HANDLE model) {
  static int calls = 0;
  if (calls++ == 0) {  // someone else took the first name a moment ago
    HANDLE other = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(other, "other", 5, &written, nullptr);
    CloseHandle(other);
  }
  return CreateFileA(path, access, share, security, disposition, flags, model);
}

TEST_F(CaptureFilesTest, ANameThatExistsIsPassedOver) {
  capture::TheCaptureFileCalls().createFile = CreateAfterAnotherWriter;
  {
    std::unique_ptr<capture::Files> files = capture::MakeCaptureFiles(g_folder, 78);
    capture::Recorder recorder(*files, capture::kDefaultFileLimit, 78);
    recorder.Append(Tagged(0));
  }
  const std::vector<std::string> names = Captures(g_folder);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_NE(names[0].find("-78-000001.vqcap"), std::string::npos) << names[0];
  EXPECT_NE(names[1].find("-78-000002.vqcap"), std::string::npos) << names[1];
  EXPECT_EQ(vqtest::ReadLines(g_folder + "\\" + names[0]), std::vector<std::string>{"other"});
  const Walked capture = Walk(g_folder + "\\" + names[1]);
  EXPECT_EQ(capture.tags, std::vector<int>{0});
  EXPECT_STREQ(capture.end, "stopped");
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{});
}

}  // namespace
