#include "dump_text.h"

#include <cstdio>
#include <ctime>

#include "common/breadcrumbs.h"

namespace vqctl {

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

std::string ModuleOffset(const std::vector<DumpModule>& modules, uint64_t address) {
  char text[64];
  for (const DumpModule& module : modules) {
    if (address >= module.base && address - module.base < module.size) {
      std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(address - module.base));
      return module.name + text;
    }
  }
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(address));
  return text;
}

std::string UtcMicrosText(uint64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  char date[32] = "?";
  if (const std::tm* utc = std::gmtime(&seconds)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%06u UTC", date, static_cast<unsigned>(micros % 1000000));
  return text;
}

std::vector<std::string> BreadcrumbLines(const std::vector<crash::Breadcrumb>& crumbs,
                                         uint32_t faultingThreadId) {
  std::vector<std::string> lines;
  for (const crash::Breadcrumb& crumb : crumbs) {
    const bool returned = (crumb.flags & breadcrumbs::kReturned) != 0;
    std::string state = returned ? "returned" : "running";
    if (!returned && crumb.threadId == faultingThreadId) state += " (faulting thread)";
    if (crumb.flags & breadcrumbs::kHung) state += " hung";
    const std::string code =
        (crumb.flags & breadcrumbs::kHasCode) ? std::to_string(crumb.code) : std::string("none");
    char text[256];
    std::snprintf(text, sizeof text, "#%u %s thread %u type %u code %s length %u %s",
                  static_cast<unsigned>(crumb.sequence), UtcMicrosText(crumb.beganMicros).c_str(),
                  static_cast<unsigned>(crumb.threadId), static_cast<unsigned>(crumb.type), code.c_str(),
                  static_cast<unsigned>(crumb.payloadLength), state.c_str());
    lines.push_back(text);
  }
  return lines;
}

}  // namespace vqctl
