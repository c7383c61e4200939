// The link capture's files on Win32: capture-<yyyymmdd-hhmmss>-<pid>.vqcap in
// the folder the logging library writes to (local time; a file started within
// the same second as the last one gets -2, -3, ... before the extension).
#pragma once

#include <cstdint>
#include <string>

namespace capture {

// %VQ_LOG_DIR% when set, otherwise the "log" folder beside the executable.
std::string CaptureDirectory();

// Sets g_pCapture to a recorder that writes files of at most fileLimit bytes
// into CaptureDirectory() (created when missing). Main thread, before the
// link exists.
void StartCapture(uint32_t fileLimit);
// Clears g_pCapture and closes its file; main thread, once the message
// center is gone.
void StopCapture();

}  // namespace capture
