/*
 * Asks Windows for the text of an error code and logs the line DescribeOsError makes of it.
 */
#include "common/os_error_win.h"

#include <windows.h>

#include <string>

#include "common/os_error.h"
#include "common/service_log.h"
#include "vq/vqlog.h"

void LogOsError(const char* operation, const char* object, uint32_t code) {
  char text[512] = "";
  // The length is 0 when the call fails, and the line then ends with the code.
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                      text, sizeof text, nullptr);
  const std::string line = DescribeOsError(operation, object, code, std::string(text, length));
  // The line is data, never the format.
  YL_Log(kLogModule, kLogError, kLogModule, "%s", line.c_str());
}
