// VqLog.dll: the product's logging library.
// Levels: 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 fatal. A line is
// written when its level is at or above the process's level, 2 by default;
// ResetLogLevel sets the process's level.
#pragma once

#include <string>

#include "vq/basic_types.h"

#if defined(_WIN32)
#if defined(VQLOG_BUILD)
#define VQLOG_API VQ_DLLEXPORT
#else
#define VQLOG_API VQ_DLLIMPORT
#endif
#else
#define VQLOG_API
#endif

VQLOG_API void YL_Log(const std::string& module, int level, const std::string& tag, const char* format, ...);
VQLOG_API void LogClientErrorMsg(const std::string& product, const std::string& event, const std::string& client,
                                 const std::string& detail);
VQLOG_API void ResetLogLevel(int level);
