// The link capture's files on Win32, named as capture_names.h says, in the
// folder the logging library writes to.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "message_capture.h"

namespace capture {

// The file calls of the capture that tests make fail (a full disk): the
// system's own unless a test has put others in. Set them before a capture
// starts and put them back after it has stopped.
struct CaptureFileCalls {
  HANDLE(WINAPI* createFile)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
};
CaptureFileCalls& TheCaptureFileCalls();

// %VQ_LOG_DIR% when set, otherwise the "log" folder beside the executable.
std::string CaptureDirectory();

// The files of a capture that starts now, in `directory` (which must exist).
// A name that exists already is passed over for the next number. Failures
// are logged through LogOsError.
std::unique_ptr<Files> MakeCaptureFiles(const std::string& directory, uint32_t processId);

// Sets g_pCapture to a recorder that writes files of at most fileLimit bytes
// into CaptureDirectory() (created when missing). Main thread, before the
// link exists.
void StartCapture(uint32_t fileLimit);
// Clears g_pCapture and closes its file; main thread, once the message
// center is gone.
void StopCapture();

}  // namespace capture
