/*
 * Creates, writes, cuts back and closes the numbered files of a link capture, and starts and stops
 * the recorder that uses them. StartCapture resolves the directory, makes one Files object and
 * passes it to the recorder it publishes in g_pCapture. A failed create, write or cut stores its
 * call, object and error code and returns false; LogFailure reports the latest of these when
 * asked.
 */
#include "capture_files_win.h"

#include <cstdio>

#include "capture_names.h"
#include "common/os_error_win.h"

namespace capture {

namespace {

// Names tried for one file before the capture gives the file up: numbers
// that exist already are passed over.
constexpr int kNameAttempts = 1000;

class WinFiles : public Files {
 public:
  WinFiles(std::string directory, uint32_t processId) : directory_(std::move(directory)), processId_(processId) {
    // Taken once, so all files of this capture share one stamp and process id and differ by
    // number.
    SYSTEMTIME now;
    GetLocalTime(&now);
    started_ = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
  }
  ~WinFiles() override { Close(); }

  bool Create(std::string* name) override {
    // next_ goes up with each attempt and is not reset: if numbers 1 and 2 exist, this file gets 3
    // and the next Create starts at 4. file_ is overwritten here, so an open file must be closed
    // first.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string path = directory_ + "\\" + CaptureFileName(started_, processId_, next_++);
      // Readable by others while it is written: decode works on a live capture.
      file_ = TheCaptureFileCalls().createFile(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file_ != INVALID_HANDLE_VALUE) {
        path_ = path;
        *name = path;
        return true;
      }
      const DWORD error = GetLastError();
      // Only a taken name is worth another number; an error such as a missing directory would come
      // back for each one.
      if (error != ERROR_FILE_EXISTS) return Failed("CreateFile (capture)", path, error);
    }
    return Failed("CreateFile (capture)", directory_, ERROR_FILE_EXISTS);
  }

  bool Write(const uint8_t* data, size_t length) override {
    if (file_ == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    if (!TheCaptureFileCalls().writeFile(file_, data, static_cast<DWORD>(length), &written, nullptr))
      return Failed("WriteFile (capture)", path_, GetLastError());
    if (written == length) return true;
    // A write to a local file that takes less than it was given ran out of
    // room: it says nothing more itself.
    return Failed("WriteFile (capture, " + std::to_string(written) + " of " + std::to_string(length) +
                      " bytes written)",
                  path_, ERROR_DISK_FULL);
  }

  bool Truncate(uint64_t size) override {
    if (file_ == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts at the file pointer, so the seek has to come first; it also makes the next
    // Write continue at the new end.
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN))
      return Failed("SetFilePointerEx (capture)", path_, GetLastError());
    if (!SetEndOfFile(file_)) return Failed("SetEndOfFile (capture)", path_, GetLastError());
    return true;
  }

  void Close() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

  void Remove(const std::string& name) override { DeleteFileA(name.c_str()); }

  void LogFailure() override { LogOsError(failedCall_.c_str(), failedObject_.c_str(), failedCode_); }

 private:
  // The result is false every time, so a caller can record the failure and return in one
  // statement.
  bool Failed(const std::string& call, const std::string& object, DWORD code) {
    failedCall_ = call;
    failedObject_ = object;
    failedCode_ = code;
    return false;
  }

  const std::string directory_;
  const uint32_t processId_;
  LocalStamp started_;
  uint32_t next_ = 1;  // the number of the next file
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::string path_;
  // The last failed call, for LogFailure.
  std::string failedCall_;
  std::string failedObject_;
  DWORD failedCode_ = 0;
};

Files* s_files = nullptr;

}  // namespace

CaptureFileCalls& TheCaptureFileCalls() {
  static CaptureFileCalls calls = {CreateFileA, WriteFile};
  return calls;
}

std::string CaptureDirectory() {
  char value[MAX_PATH] = "";
  const DWORD length = GetEnvironmentVariableA("VQ_LOG_DIR", value, MAX_PATH);
  // A length of MAX_PATH or more means the value did not fit the buffer; it is then passed over
  // like an unset one.
  if (length > 0 && length < MAX_PATH) return value;
  char executable[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, executable, MAX_PATH);
  executable[MAX_PATH - 1] = '\0';
  std::string directory = executable;
  const size_t slash = directory.find_last_of('\\');
  // C:\app\svc.exe leads to C:\app\log; a path without a backslash leads to .\log.
  directory = slash == std::string::npos ? std::string(".") : directory.substr(0, slash);
  return directory + "\\log";
}

std::unique_ptr<Files> MakeCaptureFiles(const std::string& directory, uint32_t processId) {
  return std::make_unique<WinFiles>(directory, processId);
}

void StartCapture(uint32_t fileLimit) {
  const std::string directory = CaptureDirectory();
  CreateDirectoryA(directory.c_str(), nullptr);
  s_files = MakeCaptureFiles(directory, GetCurrentProcessId()).release();
  g_pCapture = new Recorder(*s_files, fileLimit, GetCurrentProcessId());
}

void StopCapture() {
  // The recorder was built on *s_files, so it is destroyed first; the exchange clears g_pCapture
  // before that destruction begins.
  delete g_pCapture.exchange(nullptr);
  delete s_files;
  s_files = nullptr;
}

}  // namespace capture
