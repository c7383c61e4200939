// The words for a crash, as plain text work shared by the crash handler's
// log line and the dump reader of vqctl: exception names, addresses as
// module+offset, and the crash's line in the service's log.
#pragma once

#include <cstdint>
#include <string>

namespace crash {

// "EXCEPTION_ACCESS_VIOLATION" and the like; "unknown exception" otherwise.
const char* ExceptionName(uint32_t code);

// "AudioEngine.dll+0x2b35"; the bare address ("0x00002b35") when module is empty.
std::string ModuleOffsetText(const std::string& module, uint64_t offset);

// "crash: exception 0xC0000005 EXCEPTION_ACCESS_VIOLATION at
// AudioEngine.dll+0x2b35 on thread 1816, dump <dump file name>".
// faultingPlace is a ModuleOffsetText.
std::string CrashLineText(uint32_t code, const std::string& faultingPlace, uint32_t threadId,
                          const std::string& dumpName);

}  // namespace crash
