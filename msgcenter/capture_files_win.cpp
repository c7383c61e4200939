#include "capture_files_win.h"

#include <windows.h>

#include <cstdio>

#include "common/os_error_win.h"
#include "message_capture.h"

namespace capture {

namespace {

class WinFiles : public Files {
 public:
  explicit WinFiles(std::string directory) : directory_(std::move(directory)) {}
  ~WinFiles() override { Close(); }

  bool Create(std::string* name) override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char stem[96];
    std::snprintf(stem, sizeof stem, "capture-%04u%02u%02u-%02u%02u%02u-%lu", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond,
                  static_cast<unsigned long>(GetCurrentProcessId()));
    // A file started within the same second as the last one gets a number.
    for (int attempt = 1; attempt < 100; ++attempt) {
      const std::string path = directory_ + "\\" + stem +
                               (attempt == 1 ? std::string() : "-" + std::to_string(attempt)) + ".vqcap";
      // Readable by others while it is written: decode works on a live capture.
      file_ = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file_ != INVALID_HANDLE_VALUE) {
        *name = path;
        return true;
      }
      if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    // The recorder stops for good after this: say so once, with the reason.
    const DWORD error = GetLastError();
    LogOsError("CreateFile (capture)", (directory_ + "\\" + stem + ".vqcap").c_str(), error);
    file_ = INVALID_HANDLE_VALUE;
    return false;
  }

  bool Write(const uint8_t* data, size_t length) override {
    DWORD written = 0;
    return file_ != INVALID_HANDLE_VALUE &&
           WriteFile(file_, data, static_cast<DWORD>(length), &written, nullptr) && written == length;
  }

  void Close() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

  void Remove(const std::string& name) override { DeleteFileA(name.c_str()); }

 private:
  std::string directory_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

WinFiles* s_files = nullptr;

}  // namespace

std::string CaptureDirectory() {
  char value[MAX_PATH] = "";
  const DWORD length = GetEnvironmentVariableA("VQ_LOG_DIR", value, MAX_PATH);
  if (length > 0 && length < MAX_PATH) return value;
  char executable[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, executable, MAX_PATH);
  executable[MAX_PATH - 1] = '\0';
  std::string directory = executable;
  const size_t slash = directory.find_last_of('\\');
  directory = slash == std::string::npos ? std::string(".") : directory.substr(0, slash);
  return directory + "\\log";
}

void StartCapture(uint32_t fileLimit) {
  const std::string directory = CaptureDirectory();
  CreateDirectoryA(directory.c_str(), nullptr);
  s_files = new WinFiles(directory);
  g_pCapture = new Recorder(*s_files, fileLimit, GetCurrentProcessId());
}

void StopCapture() {
  delete g_pCapture.exchange(nullptr);
  delete s_files;
  s_files = nullptr;
}

}  // namespace capture
