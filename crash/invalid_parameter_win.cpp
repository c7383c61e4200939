#include "invalid_parameter.h"

#include <cstdlib>

namespace {
// Read through a volatile so that the compiler cannot see the null and turn
// the write into a trap instruction: the report must be an access violation.
int* volatile s_nowhere = nullptr;
}  // namespace

void __cdecl InvalidParameterHandler(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
  *s_nowhere = 0;
  // Only reached when something resumed after the fault.
  std::abort();
}
