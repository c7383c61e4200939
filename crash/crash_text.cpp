/*
 * Turns a crash's numbers into text: a code is looked up in a fixed table, an offset is printed in
 * hex, and the log line joins the pieces. CrashLineText looks up the exception name itself but
 * takes the faulting place as ready text, so ModuleOffsetText has to run before it.
 */
#include "crash_text.h"

#include <cstdio>

namespace crash {

// The result is a string literal, never null, so callers neither free nor check it.
const char* ExceptionName(uint32_t code) {
  static const struct {
    uint32_t code;
    const char* name;
  } kNames[] = {
      {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
      {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
      {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
      {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
      {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
      {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
      {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
      {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
      {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
      {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
      {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
      {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
      {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
      {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
      {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
      {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
      {0xC0000374, "STATUS_HEAP_CORRUPTION"},
      {0x80000003, "EXCEPTION_BREAKPOINT"},
      {0x80000004, "EXCEPTION_SINGLE_STEP"},
      {0x80000001, "EXCEPTION_GUARD_PAGE"},
      {0xE06D7363, "C++ exception"},
  };
  for (const auto& entry : kNames)
    if (entry.code == code) return entry.name;
  return "unknown exception";
}

std::string ModuleOffsetText(const std::string& module, uint64_t offset) {
  char text[64];
  if (module.empty()) {
    // Eight digits is a minimum width: 0x2b35 gives 0x00002b35, while 0x140001000 keeps its nine
    // digits.
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(offset));
    return text;
  }
  std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(offset));
  return module + text;
}

std::string CrashLineText(uint32_t code, const std::string& faultingPlace, uint32_t threadId,
                          const std::string& dumpName) {
  char head[96];
  // The longest table name has 34 characters, which makes a head of 66, so 96 bytes hold it uncut.
  // The place and dump name can be longer and are therefore appended as strings.
  std::snprintf(head, sizeof head, "crash: exception 0x%08X %s at ", static_cast<unsigned>(code),
                ExceptionName(code));
  return head + faultingPlace + " on thread " + std::to_string(threadId) + ", dump " + dumpName;
}

}  // namespace crash
