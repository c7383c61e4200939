/*
 * Supplies the breadcrumbs with the Windows id of the calling thread.
 */
#include <windows.h>

#include "common/breadcrumbs.h"

namespace breadcrumbs {
uint32_t CurrentThreadId() { return GetCurrentThreadId(); }
}  // namespace breadcrumbs
